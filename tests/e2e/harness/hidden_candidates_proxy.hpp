// A WebSocket proxy in front of the signaling server that passes every message on unchanged, except that it
// empties the candidate list of every `PeerCandidates` event: the PCs behind it learn no address of each
// other, so no direct path exists and their sessions must go through a relay. It runs on a thread of its own.
#pragma once

#include <memory>
#include <string>

namespace brivel::e2e {

class HiddenCandidatesProxy {
public:
    // Listens on 127.0.0.1 (a port the system chooses) and forwards to `upstream_url` ("ws://IP:PORT/ws").
    explicit HiddenCandidatesProxy(const std::string& upstream_url);
    ~HiddenCandidatesProxy();
    HiddenCandidatesProxy(const HiddenCandidatesProxy&) = delete;
    HiddenCandidatesProxy& operator=(const HiddenCandidatesProxy&) = delete;

    // "ws://127.0.0.1:PORT/ws".
    std::string url() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace brivel::e2e
