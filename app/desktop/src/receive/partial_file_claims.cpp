/*
 * Keeps, for each partial path, the ticket of the newest claim on it. claim gives all its paths a
 * fresh ticket, overwriting older ones. Releasing erases only entries that still hold the claim's
 * own ticket, so ending an old claim never drops a newer one.
 */
#include "brivel/app/receive/partial_file_claims.hpp"

#include <utility>

namespace brivel::app {

PartialFileClaim::PartialFileClaim(std::shared_ptr<PartialFileClaims> owner, std::uint64_t ticket,
                                   std::vector<std::filesystem::path> paths)
    : owner_(std::move(owner)), ticket_(ticket), paths_(std::move(paths)) {}

PartialFileClaim& PartialFileClaim::operator=(PartialFileClaim&& other) noexcept {
    if (this != &other) {
        // The claim this object held ends before it takes over other's.
        release();
        // A moved-from shared_ptr is empty, so other's later release returns at once.
        owner_ = std::move(other.owner_);
        ticket_ = other.ticket_;
        paths_ = std::move(other.paths_);
    }
    return *this;
}

PartialFileClaim::~PartialFileClaim() {
    release();
}

bool PartialFileClaim::superseded(const std::filesystem::path& partial_path) const {
    if (!owner_) return false;
    std::scoped_lock lock(owner_->mutex_);
    const auto newest = owner_->newest_.find(partial_path);
    // Gone: a newer claim was made and has ended since.
    return newest == owner_->newest_.end() || newest->second != ticket_;
}

void PartialFileClaim::release() {
    if (!owner_) return;
    {
        std::scoped_lock lock(owner_->mutex_);
        for (const auto& path : paths_) {
            const auto newest = owner_->newest_.find(path);
            if (newest != owner_->newest_.end() && newest->second == ticket_) owner_->newest_.erase(newest);
        }
    }
    owner_.reset();
    paths_.clear();
}

PartialFileClaim PartialFileClaims::claim(std::vector<std::filesystem::path> paths) {
    std::scoped_lock lock(mutex_);
    const std::uint64_t ticket = ++last_ticket_;
    for (const auto& path : paths) newest_[path] = ticket;
    return PartialFileClaim(shared_from_this(), ticket, std::move(paths));
}

}  // namespace brivel::app
