// The signaling server's own limits and time-outs, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

#include "brivel/signaling/client_timings.hpp"

namespace brivel::signaling_server {

// The size of a token bucket: up to `burst` at once, then one more per `interval`.
struct Pace {
    std::size_t burst = 1;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

struct ServerLimits {
    // A request larger than this ends its connection. The largest request a PC sends (50 IDs, a few dozen
    // candidates) is far below it.
    std::size_t max_message_bytes = 64 * 1024;
    // Open connections at once; more are closed as soon as they are accepted.
    std::size_t max_connections = 20'000;
    // Open connections at once from one IPv4 address or one IPv6 /64 network, so that one host cannot take
    // every place. Generous: the PCs of a whole office may reach the server through one NAT address.
    std::size_t max_connections_per_address = 500;
    // TLS and WebSocket opening handshakes together.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // A connection must register within this time.
    std::chrono::steady_clock::duration registration_timeout = std::chrono::seconds(15);
    // A connection on which no message arrives for this long is closed; ping frames alone do not keep it open.
    // Clients send a heartbeat message and a ping every 20 seconds.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(45);
    // A session whose set-up has not ended by then is forgotten.
    std::chrono::steady_clock::duration session_timeout = std::chrono::seconds(60);
    // Sessions one PC may have asked for whose set-up has not ended yet.
    std::size_t max_open_sessions_per_client = 32;
    // Addresses in one `Candidates`; each side of a session sends them once. A PC offers at most two (its
    // local-network and its public address); the PC at the other end tries every one it is handed.
    std::size_t max_candidates = 8;
    // IDs in one `Presence`: a PC asks about at most 50 places at a time.
    std::size_t max_presence_ids = 50;
    // `Presence` requests of one connection: up to this many at once, then one more per interval. A PC asks
    // once every 10 seconds.
    std::size_t presence_burst = 3;
    std::chrono::steady_clock::duration presence_interval = std::chrono::seconds(5);
    // Distinct IDs that the connections of one source (an IPv4 address or IPv6 /64) may ask about, in `Presence`
    // or as the known ID of a `Register` (whose answer tells as much), within `presence_window`, so that one address
    // cannot learn which of the ID space are online over many connections. An ID's charge is held for one to two
    // windows: the count covers this window and the one before, so a source that has used its allowance has its
    // polls, and its PCs' registrations with their own IDs, refused for the rest of that window and all of the
    // next. An ID asked again while remembered costs nothing, so the PCs of an office behind one NAT address, polling
    // their places every 10 s, are answered while their places together are fewer, as long as the table below
    // has room to remember them (see RecentlyAskedIds for the crowds that take it).
    std::size_t presence_ids_per_address = 10'000;
    std::chrono::steady_clock::duration presence_window = std::chrono::seconds(60);
    // IDs remembered for that, for all sources together, each source's own bookkeeping counted as 16 IDs so that
    // this bounds the table's memory (about 32 MB) whatever the mix of sources; while full, room for others is
    // taken from the sources that remember the most. A few hundred sources asking their whole allowance fill it;
    // some 117,650 asking two IDs each fill it with nothing that can be freed (see RecentlyAskedIds).
    std::size_t max_presence_ids_remembered = 2'000'000;
    // `DurezudTo` requests, answered or refused, every one of which asks whether an ID is online and may take
    // one of the target PC's eight receive slots for about 40 seconds. Paced per connection, per source (an
    // IPv4 address or IPv6 /64, where the PCs of a whole office may sit behind one NAT address), and per
    // source and target together, so that one source can neither probe the ID space (at most 200 IDs a
    // minute on one connection, 300 from one source) nor keep one PC's slots full (at most 6 offers from one
    // source to one PC in any 40 seconds). An honest PC asks for one session per send. PCs behind the same
    // source are not paced per target against each other.
    Pace durezud_per_connection{.burst = 20, .interval = std::chrono::milliseconds(300)};
    Pace durezud_per_address{.burst = 60, .interval = std::chrono::milliseconds(200)};
    Pace durezud_per_address_and_target{.burst = 4, .interval = std::chrono::seconds(15)};
    // Entries of the per-source and per-source-and-target pacing tables together. A full entry is dropped as
    // soon as its bucket has refilled; while the tables are full, requests from new sources are refused.
    std::size_t max_pacing_entries = 200'000;
    // How long the holder of an ID that a new connection asks for has to answer a ping before it is closed and
    // the newcomer is answered. Long enough for a PC on a saturated uplink, whose answers take seconds, and well
    // inside the 15 seconds a client waits for `Registered`, handshakes included.
    std::chrono::steady_clock::duration holder_check_timeout = std::chrono::seconds(6);
    // A newcomer from another source than the holder's has the holder checked only when no check has started
    // for that connection within this time; else it is refused without one. However many strangers ask, a
    // live PC is pinged for them at most three times a minute. A newcomer from the holder's own source, most
    // likely the PC itself back on a new connection, always has it checked.
    std::chrono::steady_clock::duration stranger_check_interval = std::chrono::seconds(20);
    // When the holder of an ID goes (closed, dropped or found silent by a check), the ID is kept this long for
    // a newcomer from the holder's own source, where the PC nearly always comes back from after a break; a
    // newcomer from elsewhere is refused until then. The PC may not have noticed yet: its client gives a
    // connection up only after its reader has heard nothing for a while (counted from the last message, which
    // came before the server let go), pauses, and then takes up to its connect limit to be registered again.
    // A source keeps at most as many IDs as it may have connections, and the server at most `max_kept_ids`;
    // beyond either the entries least worth keeping make room (see KeptIds).
    std::chrono::steady_clock::duration id_kept_for =
        signaling::client_reader_silence + signaling::client_supervisor_pause + signaling::client_connect_limit;
    std::size_t max_kept_ids = 200'000;
    // Outgoing bytes queued for one connection, each event charged with its bookkeeping as well. A connection
    // whose queue holds half of this is not read until the queue drains; one that reaches it is dropped.
    std::size_t max_queued_bytes = 1024 * 1024;
    // Outgoing bytes queued for all connections together; beyond it a connection that is behind already is
    // dropped instead of queueing more.
    std::size_t max_queued_bytes_total = 256 * 1024 * 1024;
    // IDs remembered after their PC has gone, so that a new PC does not get them.
    std::size_t max_remembered_ids = 1'000'000;
};

}  // namespace brivel::signaling_server
