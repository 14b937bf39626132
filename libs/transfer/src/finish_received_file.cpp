#include "brivel/transfer/finish_received_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace brivel::transfer {
namespace {

std::string cannot_save_text(int error_number) {
    return fmt::format("cannot save: {}", platform::io_error_text(error_number));
}

// A file name split at its last '.': "a.tar.gz" is "a.tar" and ".gz"; ".profile" and "README" have no extension.
struct NameParts {
    std::string stem;
    std::string extension;
};

NameParts split_extension(std::string name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {std::move(name), {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Creates the first free name among `destination` and its numbered variants as an empty file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> claim_free_name(
    const std::filesystem::path& destination) {
    const auto folder = destination.parent_path();
    const NameParts name = split_extension(to_valid_utf8(destination.filename().native()));
    std::filesystem::path candidate = destination;
    for (unsigned number = 1;; ++number) {
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::unexpected(cannot_save_text(errno));
        if (number > max_name_number) return std::unexpected(std::string(too_many_names_text));
        candidate = folder / fmt::format("{} ({}){}", name.stem, number, name.extension);
    }
}

}  // namespace

std::expected<ReceivingFile, std::string> verify_received_file(ReceivingFile file, const IncomingFilePlan& plan) {
    if (file.failure()) return std::unexpected(*file.failure());
    if (const int error = file.sync_to_disk(); error != 0) {
        file.close_and_digest();
        return std::unexpected(cannot_write_text(platform::io_error_text(error)));
    }
    if (file.finish_digest() != plan.sha256) {
        // Deleted while still held, so that the name cannot be another receive's file by then.
        ::unlink(plan.partial_path.c_str());
        file.close_and_digest();
        return std::unexpected(std::string(arrived_damaged_text));
    }
    return file;
}

// The verified file is held until it is moved: while it is, the partial path names this very file.
std::expected<std::filesystem::path, std::string> save_verified_file([[maybe_unused]] ReceivingFile verified,
                                                                     const std::filesystem::path& receive_folder,
                                                                     const IncomingFilePlan& plan) {
    const std::filesystem::path destination = receive_folder / plan.relative_path;
    if (!destination.has_parent_path()) return std::unexpected(std::string(no_folder_text));
    std::error_code error;
    std::filesystem::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(fmt::format("cannot create folder: {}", platform::io_error_text(error)));
    if (!destination.has_filename()) return std::unexpected(std::string(no_file_name_text));

    auto claimed = claim_free_name(destination);
    if (!claimed) return claimed;
    if (::rename(plan.partial_path.c_str(), claimed->c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(claimed->c_str());
        return std::unexpected(cannot_save_text(rename_error));
    }
    return claimed;
}

std::expected<std::filesystem::path, std::string> finish_received_file(ReceivingFile file,
                                                                       const std::filesystem::path& receive_folder,
                                                                       const IncomingFilePlan& plan) {
    auto verified = verify_received_file(std::move(file), plan);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return save_verified_file(std::move(*verified), receive_folder, plan);
}

}  // namespace brivel::transfer
