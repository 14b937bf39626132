/*
 * Checks and prepares what a receive needs before any data arrives. The sender's shown name is
 * filtered and capped, and the offered file count is bounded. The partial folder inside the
 * receive folder is opened or made. Partial files whose modification time is older than
 * partial_file_life are unlinked.
 */
#include "brivel/app/receive/incoming_offer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "brivel/transfer/folder_walk.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/safe_names.hpp"
#include "brivel/transfer/utf8_text.hpp"

namespace brivel::app {
namespace {

// Dropped: C0 controls below space, DEL through the C1 range (U+007F to U+009F), and whatever
// is_direction_control reports.
bool is_dropped_from_name(char32_t c) {
    return c < U'\u0020' || (c >= U'\u007F' && c <= U'\u009F') || transfer::is_direction_control(c);
}

// duration_cast truncates the seconds-plus-nanoseconds sum when system_clock ticks are coarser
// than nanoseconds.
std::chrono::system_clock::time_point modified_at(const struct stat& status) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

}  // namespace

std::string clean_sender_name(std::string_view name) {
    std::u32string kept;
    for (char32_t c : transfer::decode_utf8_lossy(name)) {
        // The cap counts kept code points, not input ones, so dropped controls do not use it up.
        if (kept.size() == max_sender_name_characters) break;
        if (!is_dropped_from_name(c)) kept.push_back(c);
    }
    return transfer::encode_utf8(kept);
}

std::expected<void, transfer::TransferError> check_offered_file_count(std::size_t count) {
    // Zero files and anything above max_offered_files are a protocol error; exactly
    // max_offered_files passes.
    if (count == 0 || count > max_offered_files) {
        return std::unexpected(transfer::TransferError::Protocol{bad_file_count_text});
    }
    return {};
}

std::expected<std::filesystem::path, transfer::TransferError> prepare_partial_folder(
    const std::filesystem::path& receive_folder) {
    auto folder = receive_folder / transfer::partial_folder_name;
    // A partial folder that is a link would have the data written wherever it leads.
    if (auto opened = transfer::open_partial_folder(folder, true); !opened) {
        return std::unexpected(
            transfer::TransferError::File{fmt::format("cannot use the receive folder: {}", opened.error().display())});
    }
    return folder;
}

void remove_old_partial_files(const std::filesystem::path& partial_folder, std::chrono::system_clock::time_point now) {
    auto folder = transfer::open_partial_folder(partial_folder);
    // No partial folder, or one that cannot be opened: nothing is removed.
    if (!folder) return;
    // The listing gets a descriptor of its own, which closedir closes.
    const int listed = ::dup(folder->get());
    if (listed < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
    if (!listing) {
        ::close(listed);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a link's own time count, not its target's; an entry that
        // cannot be stat'ed is kept.
        if (::fstatat(folder->get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto written = modified_at(status);
        // A time in the future is kept, and so is an age equal to partial_file_life; only strictly
        // older entries go.
        if (written > now || now - written <= partial_file_life) continue;
        ::unlinkat(folder->get(), entry->d_name, 0);  // a folder is not removed; failures are ignored
    }
}

}  // namespace brivel::app
