// A scripted stand-in for the signaling server, for the client's edge cases: a function answers every
// request with raw messages of its choice, and may tell the connection to fall silent (stop reading, so that
// not even pings are answered) or to close.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"

namespace brivel::signaling::test {

struct FakeReply {
    std::vector<std::vector<std::uint8_t>> messages;  // sent in order, each as one binary message
    bool fall_silent = false;                         // then stop reading
    bool close = false;                               // then close the connection

    FakeReply& send(const SignalingEvent& event) {
        messages.push_back(encode_signaling_event(event));
        return *this;
    }
};

class FakeSignalingServer {
public:
    // The request (none when it could not be decoded) and the number of the connection, from 1.
    using Script = std::function<FakeReply(const std::optional<SignalingRequest>& request, int connection)>;

    // Listens on 127.0.0.1 on a port of the system's choice, on a thread of its own.
    explicit FakeSignalingServer(Script script);
    ~FakeSignalingServer();
    FakeSignalingServer(const FakeSignalingServer&) = delete;
    FakeSignalingServer& operator=(const FakeSignalingServer&) = delete;

    std::string url() const;
    int connections() const;
    std::vector<SignalingRequest> requests() const;

    struct Server;  // what runs the server, in the source file

private:
    std::unique_ptr<Server> server_;
};

// Answers `Register` with `Registered` (the known ID, else `id`) and nothing else.
inline FakeReply register_only(const std::optional<SignalingRequest>& request, std::uint64_t id = 123'456'789) {
    FakeReply reply;
    if (request) {
        if (const auto* reg = std::get_if<Register>(&*request)) reply.send(Registered{reg->known_id.value_or(id)});
    }
    return reply;
}

}  // namespace brivel::signaling::test
