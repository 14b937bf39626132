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

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling_server/server_limits.hpp"

namespace brivel::signaling_server {

// One connected PC as the hub sees it.
class HubPeer {
public:
    virtual ~HubPeer() = default;
    // Queues one encoded event for the PC; never waits.
    virtual void deliver(std::shared_ptr<const std::vector<std::uint8_t>> event) = 0;
    // Where the server sees the PC.
    virtual boost::asio::ip::udp::endpoint remote_address() const = 0;
    // Ends the connection; safe from any thread and under the hub's lock.
    virtual void close() = 0;

private:
    friend class SignalingHub;
    // All guarded by the hub's lock.
    std::optional<std::uint64_t> id_;
    std::size_t open_sessions_ = 0;               // sessions it asked for whose set-up has not ended
    std::unordered_set<std::uint64_t> sessions_;  // every session it takes part in, on either side
    std::size_t presence_allowance_ = 0;          // `Presence` requests it may still send at once
    std::chrono::steady_clock::time_point presence_refilled_{};
};

struct HubSettings {
    std::string relays;  // the relay list text every session gets
    ServerLimits limits;
    // A fresh 9-digit ID candidate and a fresh relay token; tests may supply their own.
    std::function<std::uint64_t()> random_id;
    std::function<signaling::RelayToken()> random_token;
};

class SignalingHub {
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

    void do_register(const std::shared_ptr<HubPeer>& peer, const signaling::Register& request);
    void do_durezud_to(const std::shared_ptr<HubPeer>& peer, const signaling::DurezudTo& request);
    void do_offer_answer(const std::shared_ptr<HubPeer>& peer, const signaling::OfferAnswer& request);
    void do_candidates(const std::shared_ptr<HubPeer>& peer, const signaling::Candidates& request);
    void do_presence(const std::shared_ptr<HubPeer>& peer, const signaling::Presence& request);

    bool take_presence_allowance(HubPeer& peer);
    void drop_sessions_of(HubPeer& peer);
    bool is_live(std::uint64_t id) const;
    std::uint64_t assign_id(std::optional<std::uint64_t> known_id);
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
};

}  // namespace brivel::signaling_server
