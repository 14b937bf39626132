// Which receive may use a partial file. A sender cut off without this side noticing (killed, or its connection
// lost) offers the same files again, and may do so several times before the receives it left behind time out.
// Those wait for the partial files as the live one does, and each would in turn hold them for a whole chunk
// limit before noticing that nothing comes, long enough together to keep the live receive from the files. The
// newest offer of a file is the one its sender still runs (the partial file's name holds the sender's ID and
// the file's digest), so each claim supersedes every older claim on the same partial file: the older receive
// stops waiting for it and never opens it. A claim that already holds its file keeps it until it lets go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brivel::app {

class PartialFileClaims;

// One receive's claim on the partial files of its offer; given up when destroyed.
class PartialFileClaim {
public:
    PartialFileClaim() = default;  // claims nothing and is never superseded
    PartialFileClaim(PartialFileClaim&& other) noexcept = default;
    PartialFileClaim& operator=(PartialFileClaim&& other) noexcept;
    PartialFileClaim(const PartialFileClaim&) = delete;
    PartialFileClaim& operator=(const PartialFileClaim&) = delete;
    ~PartialFileClaim();

    // Whether a newer receive has claimed `partial_path` since this claim was made.
    [[nodiscard]] bool superseded(const std::filesystem::path& partial_path) const;

private:
    friend class PartialFileClaims;
    PartialFileClaim(std::shared_ptr<PartialFileClaims> owner, std::uint64_t ticket,
                     std::vector<std::filesystem::path> paths);
    void release();

    std::shared_ptr<PartialFileClaims> owner_;
    std::uint64_t ticket_ = 0;
    std::vector<std::filesystem::path> paths_;
};

// The newest claim on each partial file, kept while that claim lasts. Safe from any thread.
class PartialFileClaims : public std::enable_shared_from_this<PartialFileClaims> {
public:
    // Claims `paths` for a receive that is about to plan them, superseding the claims made before on any of
    // them.
    [[nodiscard]] PartialFileClaim claim(std::vector<std::filesystem::path> paths);

private:
    friend class PartialFileClaim;

    mutable std::mutex mutex_;
    std::uint64_t last_ticket_ = 0;
    std::map<std::filesystem::path, std::uint64_t> newest_;  // partial file -> the ticket of its newest claim
};

}  // namespace brivel::app
