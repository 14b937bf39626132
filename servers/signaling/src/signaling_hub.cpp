#include "signaling_hub.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brivel/log/log.hpp"
#include "brivel/signaling/server_texts.hpp"
#include "brivel/signaling_server/connection_tally.hpp"
#include "log_target.hpp"

namespace brivel::signaling_server {

using namespace brivel::signaling;

namespace {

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
// Says nothing about whether the target is online, so that the refusal cannot be used as an answer to that.
constexpr std::string_view sessions_too_often_text = "too many session requests; try again later";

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

std::string address_text(const HubPeer& peer) {
    return peer.remote_address().address().to_string();
}

// Writes the line when its throttle lets it, with the number of lines like it left out since the last one.
void log_throttled(log::LogThrottle& throttle, log::Level level, std::string_view message,
                   std::vector<log::Field> fields) {
    const auto left_out = throttle.admit();
    if (!left_out) return;
    fields.push_back(log::shown("left_out", *left_out));
    log::emit(level, log_target, message, std::move(fields));
}

}  // namespace

SignalingHub::SignalingHub(HubSettings settings)
    : settings_(std::move(settings)),
      kept_(settings_.limits.id_kept_for, settings_.limits.max_connections_per_address, settings_.limits.max_kept_ids),
      durezud_per_address_(settings_.limits.durezud_per_address, settings_.limits.max_pacing_entries),
      durezud_per_address_and_target_(settings_.limits.durezud_per_address_and_target,
                                      settings_.limits.max_pacing_entries),
      presence_per_address_(settings_.limits.presence_ids_per_address, settings_.limits.presence_window,
                            settings_.limits.max_presence_ids_remembered) {}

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
    peer->gone_ = true;
    if (!peer->id_) return drop_sessions_of(*peer);
    const std::uint64_t id = *peer->id_;
    let_go(*peer, Clock::now());
    log_throttled(logs_.left, log::Level::Info, "client left", {log::shown("id", id)});
}

void SignalingHub::let_go(HubPeer& holder, Clock::time_point now) {
    drop_sessions_of(holder);
    const std::uint64_t id = *holder.id_;
    holder.id_.reset();
    auto it = live_.find(id);
    if (it == live_.end() || it->second.lock().get() != &holder) return;
    live_.erase(it);
    kept_.keep(id, source_of(holder), now - holder.registered_at_, now);
}

bool SignalingHub::is_live(std::uint64_t id) const {
    auto it = live_.find(id);
    return it != live_.end() && !it->second.expired();
}

void SignalingHub::remember(std::uint64_t id) {
    if (remembered_.size() < settings_.limits.max_remembered_ids) remembered_.insert(id);
}

std::uint64_t SignalingHub::assign_id(std::optional<std::uint64_t> known_id, Clock::time_point now) {
    if (known_id && is_nine_digits(*known_id)) return *known_id;
    for (;;) {
        const std::uint64_t id = smallest_id + settings_.random_id() % (largest_id - smallest_id + 1);
        if (!is_live(id) && !remembered_.contains(id) && !kept_.kept_for(id, now).has_value()) return id;
    }
}

void SignalingHub::do_register(const std::shared_ptr<HubPeer>& peer, const Register& request) {
    if (peer->id_ || peer->asking_for_) return send_error(peer, already_registered_text);
    const auto now = Clock::now();
    // Every answer to a known ID tells whether it is online (in use) or not (handed over), so a known ID counts
    // against the same allowance of distinct IDs as `Presence`, before anything about it is answered.
    if (request.known_id && is_nine_digits(*request.known_id) &&
        !presence_per_address_.ask(source_of(*peer), std::span(&*request.known_id, 1), now)) {
        log_throttled(logs_.presence_paced, log::Level::Info, "registration paced",
                      {log::shown("id", *request.known_id), log::text("address", address_text(*peer))});
        return peer->deliver_and_close(std::make_shared<const std::vector<std::uint8_t>>(
            encode_signaling_event(ServerError{std::string(presence_paced_text)})));
    }
    const std::uint64_t id = assign_id(request.known_id, now);
    // A PC keeps its ID for good: saved places elsewhere point at it. When the ID is still held, that is
    // either the same PC's earlier connection, broken in a way this end has not noticed yet, or another
    // client that only knows the ID. The holder is asked for a sign of life: one that answers keeps its ID
    // and its sessions, one that does not is closed, and the ID goes the way of one whose holder has gone. One
    // check runs at a time per ID.
    if (auto check = holder_checks_.find(id); check != holder_checks_.end()) {
        return join_holder_check(peer, id, check->second);
    }
    if (auto it = live_.find(id); it != live_.end()) {
        if (auto holder = it->second.lock(); holder && holder != peer) {
            // Strangers (newcomers from another source) cannot make a live PC pay a ping each: once a check
            // has started, they are refused without one for a while. The PC itself, back from its own source
            // while its old connection is dead, always has it checked, and so gets its ID within one check.
            const bool recently_checked =
                holder->checked_at_ && now - *holder->checked_at_ < settings_.limits.stranger_check_interval;
            if (recently_checked && source_of(*peer) != source_of(*holder)) return refuse_id(peer, id, id_in_use_text);
            holder->checked_at_ = now;
            const std::uint64_t serial = next_check_++;
            holder_checks_.emplace(id, HolderCheck{.serial = serial, .holder = holder, .newcomer = peer});
            peer->asking_for_ = id;
            holder->check_alive([hub = weak_from_this(), id, serial](bool answered) {
                if (auto self = hub.lock()) self->end_holder_check(id, serial, answered);
            });
            return;
        }
    }
    offer_id(peer, id, now);
}

// A newcomer asking while the holder is being checked waits for the check in place of the one that started it
// when that one has gone, or when it comes from the holder's own source and that one does not: it is then
// most likely the PC itself coming back, which a stranger's earlier ask must not leave refused. Any other
// newcomer is refused.
void SignalingHub::join_holder_check(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, HolderCheck& check) {
    auto holder = check.holder.lock();
    auto waiting = check.newcomer.lock();
    const bool waiting_gone = !waiting || waiting->gone_;
    const bool comes_back =
        holder && source_of(*peer) == source_of(*holder) && (waiting_gone || source_of(*waiting) != source_of(*holder));
    if (!waiting_gone && !comes_back) return refuse_id(peer, id, id_in_use_text);
    if (!waiting_gone) {
        waiting->asking_for_.reset();
        refuse_id(waiting, id, id_in_use_text);
    }
    check.newcomer = peer;
    peer->asking_for_ = id;
}

void SignalingHub::end_holder_check(std::uint64_t id, std::uint64_t serial, bool answered) {
    std::lock_guard lock(mutex_);
    auto check = holder_checks_.find(id);
    if (check == holder_checks_.end() || check->second.serial != serial) return;
    auto checked = check->second.holder.lock();
    auto newcomer = check->second.newcomer.lock();
    holder_checks_.erase(check);
    const auto now = Clock::now();
    auto held = live_.find(id);
    auto holder = held != live_.end() ? held->second.lock() : nullptr;
    const bool waiting = newcomer && !newcomer->gone_;
    if (waiting) newcomer->asking_for_.reset();
    if (holder && (answered || holder != checked)) {
        if (waiting) refuse_id(newcomer, id, id_in_use_text);
        return;
    }
    if (holder) {
        // Silent for the whole check: its connection is gone in all but name.
        let_go(*holder, now);
        holder->close();
    }
    if (!waiting) return;
    offer_id(newcomer, id, now);
    if (holder && newcomer->id_) {
        log_throttled(logs_.taken_over, log::Level::Warn, "ID taken over by a newer connection",
                      {log::shown("id", id), log::text("older", address_text(*holder)),
                       log::text("newer", address_text(*newcomer))});
    }
}

void SignalingHub::offer_id(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, Clock::time_point now) {
    if (auto kept = kept_.kept_for(id, now); kept && *kept->source != source_of(*peer)) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(kept->until - now);
        return refuse_id(peer, id, id_kept_text(left.count()));
    }
    give_id(peer, id, now);
}

void SignalingHub::refuse_id(const std::shared_ptr<HubPeer>& newcomer, std::uint64_t id, std::string_view text) {
    log_throttled(logs_.id_in_use, log::Level::Info, "ID in use; newcomer refused",
                  {log::shown("id", id), log::text("address", address_text(*newcomer))});
    newcomer->deliver_and_close(
        std::make_shared<const std::vector<std::uint8_t>>(encode_signaling_event(ServerError{std::string(text)})));
}

void SignalingHub::give_id(const std::shared_ptr<HubPeer>& peer, std::uint64_t id, Clock::time_point now) {
    remember(id);
    kept_.release(id);
    peer->id_ = id;
    peer->registered_at_ = now;
    live_[id] = peer;
    send(peer, Registered{id});
    log_throttled(logs_.registered, log::Level::Info, "client registered",
                  {log::shown("id", id), log::text("address", address_text(*peer))});
}

const std::string& SignalingHub::source_of(HubPeer& peer) {
    if (peer.source_.empty()) peer.source_ = connection_source(peer.remote_address().address());
    return peer.source_;
}

bool SignalingHub::take_durezud_allowance(HubPeer& peer, std::uint64_t target_id, HubPeer* target,
                                          Clock::time_point now) {
    const std::string& source = source_of(peer);
    if (!peer.durezud_allowance_.take(settings_.limits.durezud_per_connection, now)) return false;
    if (!durezud_per_address_.take(source, now)) return false;
    // PCs behind one address (an office behind its NAT) send to each other as often as they like: the pace
    // per target keeps other sources from filling a PC's slots, and a PC's own network is not another source.
    if (target && source_of(*target) == source) return true;
    std::string pair_key = source;
    pair_key.append(reinterpret_cast<const char*>(&target_id), sizeof target_id);
    return durezud_per_address_and_target_.take(pair_key, now);
}

void SignalingHub::do_durezud_to(const std::shared_ptr<HubPeer>& peer, const DurezudTo& request) {
    const auto now = Clock::now();
    expire_sessions(now);
    auto target = live_.contains(request.target) ? live_[request.target].lock() : nullptr;
    // Every request counts, those for IDs that are offline too: their answer tells which IDs are online.
    if (!take_durezud_allowance(*peer, request.target, target.get(), now)) {
        log_throttled(logs_.paced, log::Level::Info, "session requests paced",
                      {log::shown("id", *peer->id_), log::text("address", address_text(*peer))});
        return send_error(peer, sessions_too_often_text);
    }
    if (request.target == *peer->id_) return send_error(peer, session_with_itself_text);
    if (!target) return send_error(peer, fmt::format("{} {}", request.target, offline_marker_text));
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
    log_throttled(logs_.session_opened, log::Level::Info, "session opened",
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

void SignalingHub::do_presence(const std::shared_ptr<HubPeer>& peer, const Presence& request) {
    // Bounded and paced, so that nobody learns which of the whole ID space are online.
    const Pace presence{.burst = settings_.limits.presence_burst, .interval = settings_.limits.presence_interval};
    if (!peer->presence_allowance_.take(presence, Clock::now())) return send_error(peer, presence_too_often_text);
    if (request.ids.size() > settings_.limits.max_presence_ids) return send_error(peer, too_many_ids_text);
    // Connections cost nothing, so one source is held to its share of distinct IDs however many it opens.
    if (!presence_per_address_.ask(source_of(*peer), request.ids, Clock::now())) {
        log_throttled(logs_.presence_paced, log::Level::Info, "presence paced",
                      {log::shown("id", *peer->id_), log::text("address", address_text(*peer))});
        return send_error(peer, presence_paced_text);
    }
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
