// One client connection of the signaling server: the opening handshakes, then one request per binary message
// to the hub, and the hub's events back in order through a bounded queue. Everything runs on the
// connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "brivel/signaling_server/connection_tally.hpp"
#include "brivel/signaling_server/server_limits.hpp"
#include "outgoing_budget.hpp"
#include "signaling_hub.hpp"

namespace brivel::signaling_server {

class ServerConnection : public HubPeer {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Takes the accepted socket (whose executor is a strand of its own); `tls` is null for plain "ws".
    // `admission` counts the connection while it exists; `budget` is shared by all connections of the server.
    static std::shared_ptr<ServerConnection> create(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<boost::asio::ssl::context> tls,
                                                    std::shared_ptr<SignalingHub> hub, const ServerLimits& limits,
                                                    std::unique_ptr<ConnectionTally::Ticket> admission,
                                                    std::shared_ptr<OutgoingBudget> budget);

    // Runs the connection until it ends.
    virtual void start() = 0;
};

}  // namespace brivel::signaling_server
