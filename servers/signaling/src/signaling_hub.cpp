#include "signaling_hub.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "log_target.hpp"

namespace brivel::signaling_server {

using namespace brivel::signaling;

namespace {

constexpr std::string_view offline_format = "{} is offline";
constexpr std::string_view register_first_text = "register first";
constexpr std::string_view already_registered_text = "already registered";
constexpr std::string_view unknown_session_text = "unknown session";
constexpr std::string_view declined_text = "the other PC declined the session";
constexpr std::string_view too_many_sessions_text = "too many sessions at once";
constexpr std::string_view session_with_itself_text = "a PC cannot open a session with itself";
constexpr std::string_view too_many_candidates_text = "too many candidate addresses";
constexpr std::string_view candidates_already_sent_text = "candidate addresses already sent for this session";
constexpr std::string_view too_many_ids_text = "too many IDs in one presence request";
constexpr std::string_view presence_too_often_text = "presence asked too often";

constexpr std::uint64_t smallest_id = 100'000'000;
constexpr std::uint64_t largest_id = 999'999'999;

bool is_nine_digits(std::uint64_t id) {
    return id >= smallest_id && id <= largest_id;
}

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
    // The other side of an unfinished set-up is told nothing: a `ServerError` names no session and would end
    // whichever set-up that PC is waiting for. It gives up on its own when no more events come.
    drop_sessions_of(*peer);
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
    if (known_id && is_nine_digits(*known_id)) return *known_id;
    for (;;) {
        const std::uint64_t id = smallest_id + settings_.random_id() % (largest_id - smallest_id + 1);
        if (!is_live(id) && !remembered_.contains(id)) return id;
    }
}

void SignalingHub::do_register(const std::shared_ptr<HubPeer>& peer, const Register& request) {
    if (peer->id_) return send_error(peer, already_registered_text);
    const std::uint64_t id = assign_id(request.known_id);
    // A PC keeps its ID for good: saved places elsewhere point at it. When the ID is still held, that is
    // most often the same PC's earlier connection, broken in a way this end has not noticed yet; the newest
    // connection wins and the older one is closed. Whoever names an ID gets it: the protocol has no proof of
    // who holds an ID, and a PC taken over this way still has to sign in before anything is sent.
    if (auto it = live_.find(id); it != live_.end()) {
        if (auto older = it->second.lock(); older && older != peer) {
            log::warn(log_target, "ID taken over by a newer connection",
                      {log::shown("id", id), log::text("older", older->remote_address().address().to_string()),
                       log::text("newer", peer->remote_address().address().to_string())});
            drop_sessions_of(*older);
            older->id_.reset();
            older->close();
        }
    }
    remember(id);
    peer->id_ = id;
    peer->presence_allowance_ = settings_.limits.presence_burst;
    peer->presence_refilled_ = Clock::now();
    live_[id] = peer;
    send(peer, Registered{id});
    log::info(log_target, "client registered",
              {log::shown("id", id), log::text("address", peer->remote_address().address().to_string())});
}

void SignalingHub::do_durezud_to(const std::shared_ptr<HubPeer>& peer, const DurezudTo& request) {
    const auto now = Clock::now();
    expire_sessions(now);
    if (request.target == *peer->id_) return send_error(peer, session_with_itself_text);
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
    peer->sessions_.insert(number);
    target->sessions_.insert(number);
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
    if (peer != caller && peer != callee) return send_error(peer, unknown_session_text);
    // The PC at the other end tries every address it is handed, so neither side may hand it many.
    if (request.addrs.size() > settings_.limits.max_candidates) return send_error(peer, too_many_candidates_text);
    if (peer == caller ? session.caller_candidates.has_value() : session.callee_candidates.has_value()) {
        return send_error(peer, candidates_already_sent_text);
    }
    if (peer == caller) {
        session.caller_candidates = request.addrs;
        // The receiving PC listens for them only once it has accepted.
        if (session.accepted) {
            send(callee, PeerCandidates{session.number, session.caller_id, request.addrs, peer->remote_address()});
        }
    } else {
        session.callee_candidates = request.addrs;
        send(caller, PeerCandidates{session.number, session.callee_id, request.addrs, peer->remote_address()});
    }
    finish_if_complete(session);
}

bool SignalingHub::take_presence_allowance(HubPeer& peer) {
    const auto& limits = settings_.limits;
    const auto now = Clock::now();
    // One request is earned per interval since the last refill; a full allowance earns nothing more.
    const auto earned = limits.presence_interval > Clock::duration::zero()
                            ? static_cast<std::size_t>((now - peer.presence_refilled_) / limits.presence_interval)
                            : limits.presence_burst;
    if (peer.presence_allowance_ + earned >= limits.presence_burst) {
        peer.presence_allowance_ = limits.presence_burst;
        peer.presence_refilled_ = now;
    } else {
        peer.presence_allowance_ += earned;
        peer.presence_refilled_ += limits.presence_interval * earned;
    }
    if (peer.presence_allowance_ == 0) return false;
    --peer.presence_allowance_;
    return true;
}

void SignalingHub::do_presence(const std::shared_ptr<HubPeer>& peer, const Presence& request) {
    // Bounded and paced, so that nobody learns which of the whole ID space are online.
    if (!take_presence_allowance(*peer)) return send_error(peer, presence_too_often_text);
    if (request.ids.size() > settings_.limits.max_presence_ids) return send_error(peer, too_many_ids_text);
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
    if (auto caller = it->second.caller.lock()) {
        if (caller->open_sessions_ > 0) --caller->open_sessions_;
        caller->sessions_.erase(number);
    }
    if (auto callee = it->second.callee.lock()) callee->sessions_.erase(number);
    sessions_.erase(it);
}

void SignalingHub::drop_sessions_of(HubPeer& peer) {
    // close_session erases from the set being walked.
    const std::vector<std::uint64_t> numbers(peer.sessions_.begin(), peer.sessions_.end());
    for (std::uint64_t number : numbers) close_session(number);
    peer.sessions_.clear();
}

void SignalingHub::expire_sessions(Clock::time_point now) {
    while (!session_ages_.empty() && now - session_ages_.front().first >= settings_.limits.session_timeout) {
        close_session(session_ages_.front().second);
        session_ages_.pop_front();
    }
}

}  // namespace brivel::signaling_server
