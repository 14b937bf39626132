#include "signaling_hub.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brivel/log/log.hpp"
#include "brivel/signaling/server_texts.hpp"

namespace brivel::signaling_server {

using namespace brivel::signaling;

namespace {

constexpr std::string_view log_target = "brivel_signaling";

constexpr std::string_view offline_format = "{} is offline";
constexpr std::string_view register_first_text = "register first";
constexpr std::string_view already_registered_text = "already registered";
constexpr std::string_view unknown_session_text = "unknown session";
constexpr std::string_view declined_text = "the other PC declined the session";
constexpr std::string_view too_many_sessions_text = "too many sessions at once";

constexpr std::uint64_t smallest_id = 100'000'000;
constexpr std::uint64_t largest_id = 999'999'999;

bool is_nine_digits(std::uint64_t id) { return id >= smallest_id && id <= largest_id; }

void send(const std::shared_ptr<HubPeer>& peer, const SignalingEvent& event) {
    if (peer) peer->deliver(std::make_shared<const std::vector<std::uint8_t>>(encode_signaling_event(event)));
}

void send_error(const std::shared_ptr<HubPeer>& peer, std::string_view text) {
    send(peer, ServerError{std::string(text)});
}

}  // namespace

SignalingHub::SignalingHub(HubSettings settings) : settings_(std::move(settings)) {}

std::size_t SignalingHub::registered_count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

void SignalingHub::handle(const std::shared_ptr<HubPeer>& peer, const SignalingRequest& request) {
    std::lock_guard lock(mutex_);
    if (const auto* reg = std::get_if<Register>(&request)) return do_register(peer, *reg);
    if (std::holds_alternative<Heartbeat>(request)) return;
    if (!peer->id_) return send_error(peer, register_first_text);
    std::visit(
        [&](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, DurezudTo>) do_durezud_to(peer, variant);
            if constexpr (std::is_same_v<T, OfferAnswer>) do_offer_answer(peer, variant);
            if constexpr (std::is_same_v<T, Candidates>) do_candidates(peer, variant);
            if constexpr (std::is_same_v<T, Presence>) do_presence(peer, variant);
        },
        request);
}

void SignalingHub::handle_malformed(const std::shared_ptr<HubPeer>& peer) {
    send_error(peer, malformed_message_text);
}

void SignalingHub::disconnect(const std::shared_ptr<HubPeer>& peer) {
    std::lock_guard lock(mutex_);
    if (!peer->id_) return;
    auto it = live_.find(*peer->id_);
    if (it != live_.end() && it->second.lock() == peer) live_.erase(it);
    log::info(log_target, "client left", {log::shown("id", *peer->id_)});
}

bool SignalingHub::is_live(std::uint64_t id) const {
    auto it = live_.find(id);
    return it != live_.end() && !it->second.expired();
}

void SignalingHub::remember(std::uint64_t id) {
    if (remembered_.size() < settings_.limits.max_remembered_ids) remembered_.insert(id);
}

std::uint64_t SignalingHub::assign_id(std::optional<std::uint64_t> known_id) {
    if (known_id && is_nine_digits(*known_id) && !is_live(*known_id)) return *known_id;
    for (;;) {
        const std::uint64_t id = smallest_id + settings_.random_id() % (largest_id - smallest_id + 1);
        if (!is_live(id) && !remembered_.contains(id)) return id;
    }
}

void SignalingHub::do_register(const std::shared_ptr<HubPeer>& peer, const Register& request) {
    if (peer->id_) return send_error(peer, already_registered_text);
    const std::uint64_t id = assign_id(request.known_id);
    remember(id);
    peer->id_ = id;
    live_[id] = peer;
    send(peer, Registered{id});
    log::info(log_target, "client registered",
              {log::shown("id", id), log::text("address", peer->remote_address().address().to_string())});
}

void SignalingHub::do_durezud_to(const std::shared_ptr<HubPeer>& peer, const DurezudTo& request) {
    const auto now = Clock::now();
    expire_sessions(now);
    auto target = live_.contains(request.target) ? live_[request.target].lock() : nullptr;
    if (!target) return send_error(peer, fmt::format(offline_format, request.target));
    if (peer->open_sessions_ >= settings_.limits.max_open_sessions_per_client) {
        return send_error(peer, too_many_sessions_text);
    }
    const std::uint64_t number = next_session_++;
    Session session{.number = number,
                    .caller = peer,
                    .callee = target,
                    .caller_id = *peer->id_,
                    .callee_id = request.target,
                    .opened = now};
    sessions_.emplace(number, std::move(session));
    session_ages_.emplace_back(now, number);
    ++peer->open_sessions_;
    send(peer, SessionOpened{number, request.target});
    send(target, IncomingOffer{number, *peer->id_});
    log::info(log_target, "session opened",
              {log::shown("session", number), log::shown("from", *peer->id_), log::shown("to", request.target)});
}

void SignalingHub::do_offer_answer(const std::shared_ptr<HubPeer>& peer, const OfferAnswer& request) {
    auto it = sessions_.find(request.session);
    if (it == sessions_.end() || it->second.callee.lock() != peer) return send_error(peer, unknown_session_text);
    Session& session = it->second;
    if (!request.accept) {
        send_error(session.caller.lock(), declined_text);
        return close_session(session.number);
    }
    if (session.accepted) return;
    session.accepted = true;
    if (session.caller_candidates) {
        auto caller = session.caller.lock();
        send(peer, PeerCandidates{session.number, session.caller_id, *session.caller_candidates,
                                  caller ? caller->remote_address() : boost::asio::ip::udp::endpoint{}});
    }
    finish_if_complete(session);
}

void SignalingHub::do_candidates(const std::shared_ptr<HubPeer>& peer, const Candidates& request) {
    auto it = sessions_.find(request.session);
    if (it == sessions_.end()) return send_error(peer, unknown_session_text);
    Session& session = it->second;
    auto caller = session.caller.lock();
    auto callee = session.callee.lock();
    if (peer == caller) {
        session.caller_candidates = request.addrs;
        // The receiving PC listens for them only once it has accepted.
        if (session.accepted) {
            send(callee, PeerCandidates{session.number, session.caller_id, request.addrs, peer->remote_address()});
        }
    } else if (peer == callee) {
        session.callee_candidates = request.addrs;
        send(caller, PeerCandidates{session.number, session.callee_id, request.addrs, peer->remote_address()});
    } else {
        return send_error(peer, unknown_session_text);
    }
    finish_if_complete(session);
}

void SignalingHub::do_presence(const std::shared_ptr<HubPeer>& peer, const Presence& request) {
    Online online;
    for (std::uint64_t id : request.ids) {
        if (is_live(id) && std::find(online.ids.begin(), online.ids.end(), id) == online.ids.end()) {
            online.ids.push_back(id);
        }
    }
    send(peer, online);
}

void SignalingHub::finish_if_complete(Session& session) {
    if (!session.accepted || !session.caller_candidates || !session.callee_candidates) return;
    RelayInfo info{session.number, settings_.relays, settings_.random_token()};
    send(session.caller.lock(), info);
    send(session.callee.lock(), info);
    close_session(session.number);
}

void SignalingHub::close_session(std::uint64_t number) {
    auto it = sessions_.find(number);
    if (it == sessions_.end()) return;
    if (auto caller = it->second.caller.lock(); caller && caller->open_sessions_ > 0) --caller->open_sessions_;
    sessions_.erase(it);
}

void SignalingHub::expire_sessions(Clock::time_point now) {
    while (!session_ages_.empty() && now - session_ages_.front().first >= settings_.limits.session_timeout) {
        close_session(session_ages_.front().second);
        session_ages_.pop_front();
    }
}

}  // namespace brivel::signaling_server
