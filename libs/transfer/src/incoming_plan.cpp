#include "brivel/transfer/incoming_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "brivel/platform/io_error.hpp"
#include "brivel/transfer/folder_walk.hpp"
#include "brivel/transfer/safe_names.hpp"
#include "brivel/transfer/transfer_limits.hpp"

namespace brivel::transfer {
namespace {

// Text of the refusal when an over-long partial file can be neither deleted nor emptied.
constexpr std::string_view cannot_empty_partial_text = "cannot empty the old partial file of {}: {}";

// The parts of an offered name, split at '/' and '\'; empty parts count.
std::vector<std::string_view> split_offered_name(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The cleaned destination, or nothing when the name is not acceptable.
std::optional<std::filesystem::path> clean_relative_path(std::string_view name) {
    const auto parts = split_offered_name(name);
    if (parts.size() > max_name_parts) return std::nullopt;
    for (std::string_view part : parts) {
        if (part.empty() || part == "." || part == "..") return std::nullopt;
    }
    std::filesystem::path relative;
    for (std::string_view part : parts) relative /= safe_path_part(part);
    if (equals_ignoring_ascii_case(relative.begin()->native(), partial_folder_name)) return std::nullopt;
    return relative;
}

// The first 16 bytes of SHA-256(sender ID big-endian, digest, name bytes), in hexadecimal.
std::string partial_file_stem(std::uint64_t sender_id, const Sha256Digest& digest, std::string_view name) {
    std::array<std::uint8_t, 8> id_bytes{};
    for (std::size_t i = 0; i < id_bytes.size(); ++i) {
        id_bytes[i] = static_cast<std::uint8_t>(sender_id >> (8 * (id_bytes.size() - 1 - i)));
    }
    Sha256 hash;
    hash.update(id_bytes);
    hash.update(digest);
    hash.update(name);
    const Sha256Digest full = hash.finish();
    return to_hex(std::span(full).first(16));
}

// Bytes already held in the partial file. A file longer than the offered size is deleted, or emptied when it
// cannot be deleted; when neither works the error number is returned, since appending to it would put its
// old bytes into the saved file. Nothing is taken through a symbolic link: a link in the partial folder was
// never written by this PC, and is removed (its target stays as it is).
[[nodiscard]] std::expected<std::uint64_t, int> resume_offset(const std::filesystem::path& partial_path,
                                                              std::uint64_t size) {
    auto folder = open_partial_folder(partial_path.parent_path());
    if (!folder) return 0;  // opening the partial file reports it
    const std::string name = partial_path.filename().native();
    struct stat status {};
    if (::fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISLNK(status.st_mode)) {
        ::unlinkat(folder->get(), name.c_str(), 0);
        return 0;
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (length <= size) return length;
    if (::unlinkat(folder->get(), name.c_str(), 0) == 0) return 0;
    const FileDescriptor file(::openat(folder->get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.is_open() && ::ftruncate(file.get(), 0) == 0) return 0;
    return std::unexpected(errno);
}

}  // namespace

IncomingOfferPlanner::IncomingOfferPlanner(std::uint64_t sender_id, std::filesystem::path partial_folder)
    : sender_id_(sender_id), partial_folder_(std::move(partial_folder)) {}

std::expected<IncomingFilePlan, TransferError> IncomingOfferPlanner::plan_incoming_file(
    const transport::OfferedFile& file) {
    if (file.size > max_file_size) return std::unexpected(TransferError::Protocol{file_too_large_text});
    auto relative = clean_relative_path(file.name);
    if (!relative) return std::unexpected(TransferError::Protocol{unsafe_file_path_text});

    std::string partial_name = partial_file_stem(sender_id_, file.sha256, file.name);
    std::uint32_t& repeats = repeats_[partial_name];
    if (repeats > 0) partial_name = fmt::format("{}-{}", partial_name, repeats);
    ++repeats;

    IncomingFilePlan plan{
        .name = file.name,
        .size = file.size,
        .sha256 = file.sha256,
        .relative_path = std::move(*relative),
        .partial_path = partial_folder_ / partial_name,
    };
    const auto offset = resume_offset(plan.partial_path, plan.size);
    if (!offset) {
        return std::unexpected(TransferError::File{
            fmt::format(cannot_empty_partial_text, file.name, platform::io_error_text(offset.error()))});
    }
    plan.offset = *offset;
    return plan;
}

std::expected<std::vector<IncomingFilePlan>, TransferError> plan_incoming_offer(
    std::uint64_t sender_id, std::span<const transport::OfferedFile> files,
    const std::filesystem::path& partial_folder) {
    IncomingOfferPlanner planner(sender_id, partial_folder);
    std::vector<IncomingFilePlan> plans;
    plans.reserve(files.size());
    for (const auto& file : files) {
        auto plan = planner.plan_incoming_file(file);
        if (!plan) return std::unexpected(std::move(plan.error()));
        plans.push_back(std::move(*plan));
    }
    return plans;
}

}  // namespace brivel::transfer
