// What the signaling server knows and does, apart from sockets: the registered PCs by ID, the sessions being
// set up, and the answer to every request. Connections hand it their decoded requests; it delivers events to
// the connections concerned. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "brivel/log/log_throttle.hpp"
#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling_server/kept_ids.hpp"
#include "brivel/signaling_server/pacing.hpp"
#include "brivel/signaling_server/recently_asked_ids.hpp"
#include "brivel/signaling_server/server_limits.hpp"

namespace brivel::signaling_server {

// One connected PC as the hub sees it.
class HubPeer {
public:
    using Event = std::shared_ptr<const std::vector<std::uint8_t>>;

    virtual ~HubPeer() = default;
    // Queues one encoded event for the PC; never waits.
    virtual void deliver(Event event) = 0;
    // Queues one last event and ends the connection once it has been sent.
    virtual void deliver_and_close(Event event) = 0;
    // Where the server sees the PC.
    virtual boost::asio::ip::udp::endpoint remote_address() const = 0;
    // Ends the connection; safe from any thread and under the hub's lock.
    virtual void close() = 0;
    // Asks the PC for a sign of life (a WebSocket ping) and calls `done` once, never under the hub's lock,
    // with whether anything came from it within the limit. A closed connection answers nothing.
    virtual void check_alive(std::function<void(bool answered)> done) = 0;

private:
    friend class SignalingHub;
    // All guarded by the hub's lock.
    std::optional<std::uint64_t> id_;
    std::optional<std::uint64_t> asking_for_;                          // the ID whose holder is being checked for it
    bool gone_ = false;                                                // its connection has ended
    std::string source_;                                               // its address as the pacing counts it
    std::chrono::steady_clock::time_point registered_at_;              // when it got its ID
    std::optional<std::chrono::steady_clock::time_point> checked_at_;  // when a check of it last started
    std::size_t open_sessions_ = 0;               // sessions it asked for whose set-up has not ended
    std::unordered_set<std::uint64_t> sessions_;  // every session it takes part in, on either side
    TokenBucket presence_allowance_;              // `Presence` requests
    TokenBucket durezud_allowance_;               // `DurezudTo` requests
};

struct HubSettings {
    std::string relays;  // the relay list text every session gets
    ServerLimits limits;
    // A fresh 9-digit ID candidate and a fresh relay token; tests may supply their own.
    std::function<std::uint64_t()> random_id;
    std::function<signaling::RelayToken()> random_token;
};

class SignalingHub : public std::enable_shared_from_this<SignalingHub> {
public:
    using Clock = std::chrono::steady_clock;

    explicit SignalingHub(HubSettings settings);

    // Answers one request of `peer`.
    void handle(const std::shared_ptr<HubPeer>& peer, const signaling::SignalingRequest& request);
    // Answers a request that could not be decoded.
    void handle_malformed(const std::shared_ptr<HubPeer>& peer);
    // The PC's connection has ended.
    void disconnect(const std::shared_ptr<HubPeer>& peer);

    std::size_t registered_count() const;

private:
    struct Session {
        std::uint64_t number = 0;
        std::weak_ptr<HubPeer> caller;
        std::weak_ptr<HubPeer> callee;
        std::uint64_t caller_id = 0;
        std::uint64_t callee_id = 0;
        std::optional<std::vector<boost::asio::ip::udp::endpoint>> caller_candidates;
        std::optional<std::vector<boost::asio::ip::udp::endpoint>> callee_candidates;
        bool accepted = false;
        Clock::time_point opened;
    };

    // A newcomer asked for an ID that a connected PC holds; that PC is being asked for a sign of life.
    struct HolderCheck {
        std::uint64_t serial = 0;
        std::weak_ptr<HubPeer> holder;
        std::weak_ptr<HubPeer> newcomer;
    };

    // Lines a flood of connections or requests would write once each, at most one a second of each kind.
    struct LogThrottles {
        log::LogThrottle registered;
        log::LogThrottle left;
        log::LogThrottle taken_over;
        log::LogThrottle id_in_use;
        log::LogThrottle session_opened;
        log::LogThrottle paced;
        log::LogThrottle presence_paced;
    };

    void do_register(const std::shared_ptr<HubPeer>& peer, const signaling::Register& request);
    void join_holder_check(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, HolderCheck& check);
    void end_holder_check(std::uint64_t id, std::uint64_t serial, bool answered);
    void offer_id(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, Clock::time_point now);
    void give_id(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, Clock::time_point now);
    void refuse_id(const std::shared_ptr<HubPeer>& newcomer, std::uint64_t id, std::string_view text);
    void let_go(HubPeer& holder, Clock::time_point now);
    const std::string& source_of(HubPeer& peer);
    bool take_durezud_allowance(HubPeer& peer, std::uint64_t target_id, HubPeer* target, Clock::time_point now);
    void do_durezud_to(const std::shared_ptr<HubPeer>& peer, const signaling::DurezudTo& request);
    void do_offer_answer(const std::shared_ptr<HubPeer>& peer, const signaling::OfferAnswer& request);
    void do_candidates(const std::shared_ptr<HubPeer>& peer, const signaling::Candidates& request);
    void do_presence(const std::shared_ptr<HubPeer>& peer, const signaling::Presence& request);

    void drop_sessions_of(HubPeer& peer);
    bool is_live(std::uint64_t id) const;
    std::uint64_t assign_id(std::optional<std::uint64_t> known_id, Clock::time_point now);
    void remember(std::uint64_t id);
    void expire_sessions(Clock::time_point now);
    void finish_if_complete(Session& session);
    void close_session(std::uint64_t number);

    HubSettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<HubPeer>> live_;
    std::unordered_set<std::uint64_t> remembered_;
    std::unordered_map<std::uint64_t, Session> sessions_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> session_ages_;
    std::uint64_t next_session_ = 1;
    std::unordered_map<std::uint64_t, HolderCheck> holder_checks_;  // by ID: one check at a time per ID
    std::uint64_t next_check_ = 1;
    KeptIds kept_;
    PacingTable durezud_per_address_;
    PacingTable durezud_per_address_and_target_;
    RecentlyAskedIds presence_per_address_;
    LogThrottles logs_;
};

}  // namespace brivel::signaling_server
