// One session carrying a run of 64 KiB `FileChunk` frames, as a send carries a file: the benchmarks' measure of
// a path. A failure on either side ends the run through the watch, with its text.
//
// Every awaited step here can only fail or end; none is bounded by a time of its own. The phase around it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/session_transport.hpp"
#include "phase_watch.hpp"

namespace brivel::bench {

inline constexpr std::size_t chunk_size = 64 * 1024;

// Both ends of one session.
struct SessionEnds {
    std::shared_ptr<transport::SessionTransport> sending;
    std::shared_ptr<transport::SessionTransport> receiving;
};

// A QUIC endpoint on 127.0.0.1, port chosen by the system, working on `executor`.
std::shared_ptr<transport::QuicEndpoint> loopback_endpoint(PhaseWatch& watch,
                                                           const boost::asio::any_io_executor& executor);

// Two QUIC endpoints on 127.0.0.1, each working on its executor, with a session opened from one to the other
// as a sending PC opens it (its first message, `CheckOnly`, sent and received).
boost::asio::awaitable<SessionEnds> open_loopback_session(PhaseWatch& watch, boost::asio::any_io_executor sending,
                                                          boost::asio::any_io_executor receiving);

// Sends `chunks` frames with offsets 0, 64 KiB, ...
boost::asio::awaitable<void> send_chunks(PhaseWatch& watch, transport::SessionTransport& session, std::size_t chunks);
// Receives them, checking each one's offset and size; `received` counts them as they come.
boost::asio::awaitable<void> receive_chunks(PhaseWatch& watch, transport::SessionTransport& session, std::size_t chunks,
                                            std::atomic<std::size_t>& received);

}  // namespace brivel::bench
