#include "brivel/transfer/finish_received_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/file_descriptor.hpp"
#include "brivel/transfer/folder_walk.hpp"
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

// Creates the first free name among `name` and its numbered variants as an empty file in `folder`; the name
// it took. A link of any kind counts as a taken name and is never followed.
[[nodiscard]] std::expected<std::string, std::string> claim_free_name(const FileDescriptor& folder,
                                                                      const std::filesystem::path& name) {
    const NameParts parts = split_extension(to_valid_utf8(name.native()));
    std::string candidate = name.native();
    for (unsigned number = 1;; ++number) {
        const FileDescriptor claimed(
            ::openat(folder.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (claimed.is_open()) return candidate;
        if (errno != EEXIST) return std::unexpected(cannot_save_text(errno));
        if (number > max_name_number) return std::unexpected(std::string(too_many_names_text));
        candidate = fmt::format("{} ({}){}", parts.stem, number, parts.extension);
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
        if (auto folder = open_partial_folder(plan.partial_path.parent_path())) {
            ::unlinkat(folder->get(), plan.partial_path.filename().c_str(), 0);
        }
        file.close_and_digest();
        return std::unexpected(std::string(arrived_damaged_text));
    }
    return file;
}

// The verified file is held until it is moved: while it is, the partial path names this very file. The
// destination's folders are walked from the receive folder without following a link, and the file is moved
// between the two folders' descriptors, so that nothing a link points to can become its place.
std::expected<std::filesystem::path, std::string> save_verified_file([[maybe_unused]] ReceivingFile verified,
                                                                     const std::filesystem::path& receive_folder,
                                                                     const IncomingFilePlan& plan) {
    const std::filesystem::path destination = receive_folder / plan.relative_path;
    if (!destination.has_parent_path()) return std::unexpected(std::string(no_folder_text));
    const auto folder = open_folder_below(receive_folder, plan.relative_path.parent_path(), true);
    if (!folder) return std::unexpected(fmt::format("cannot create folder: {}", folder.error().display()));
    if (!destination.has_filename()) return std::unexpected(std::string(no_file_name_text));
    const auto partial_folder = open_partial_folder(plan.partial_path.parent_path());
    if (!partial_folder) return std::unexpected(fmt::format("cannot save: {}", partial_folder.error().display()));

    auto claimed = claim_free_name(*folder, destination.filename());
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (::renameat(partial_folder->get(), plan.partial_path.filename().c_str(), folder->get(), claimed->c_str()) != 0) {
        const int rename_error = errno;
        ::unlinkat(folder->get(), claimed->c_str(), 0);
        return std::unexpected(cannot_save_text(rename_error));
    }
    return destination.parent_path() / *claimed;
}

std::expected<std::filesystem::path, std::string> finish_received_file(ReceivingFile file,
                                                                       const std::filesystem::path& receive_folder,
                                                                       const IncomingFilePlan& plan) {
    auto verified = verify_received_file(std::move(file), plan);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return save_verified_file(std::move(*verified), receive_folder, plan);
}

}  // namespace brivel::transfer
