/*
 * Counts open connections in total and per source, all under one mutex. admit refuses a new
 * connection when either limit has been reached. Otherwise it raises both counts and returns a
 * Ticket that holds the tally and the source. release lowers both counts again and erases a source
 * once its count reaches zero.
 */
#include "brivel/signaling_server/connection_tally.hpp"

#include "brivel/server_shared/source_address.hpp"

namespace brivel::signaling_server {

namespace ip = boost::asio::ip;

// The relays count their clients the same way.
std::string connection_source(const ip::address& address) {
    return server_shared::source_of(address);
}

std::unique_ptr<ConnectionTally::Ticket> ConnectionTally::admit(const ip::address& remote) {
    auto source = connection_source(remote);
    {
        std::lock_guard lock(mutex_);
        // The total is checked before the per-source entry is looked up, so a refusal for the
        // total adds no entry to the map.
        if (total_ >= max_total_) return nullptr;
        auto& count = per_source_[source];
        if (count >= max_per_source_) return nullptr;
        ++count;
        ++total_;
    }
    return std::make_unique<Ticket>(shared_from_this(), std::move(source));
}

std::size_t ConnectionTally::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void ConnectionTally::release(const std::string& source) {
    std::lock_guard lock(mutex_);
    --total_;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

}  // namespace brivel::signaling_server
