// Which tokens a relay accepts. With the key it shares with the signaling server, only the tokens made under
// that key that have not expired, so that the relay carries only the sessions that server set up; without a
// key, any token (an open relay, as for tests and private use).
#pragma once

#include <optional>
#include <string_view>

#include "brivel/server_shared/relay_token.hpp"
#include "brivel/transport/relay_control.hpp"

namespace brivel::relay_server {

struct RelayTokenPolicy {
    std::optional<server_shared::RelayTokenKey> key;

    bool open() const { return !key.has_value(); }

    server_shared::RelayTokenCheck check(const transport::RelayToken& token) const {
        if (!key) return server_shared::RelayTokenCheck::Valid;
        return server_shared::check_relay_token(*key, token, server_shared::unix_seconds_now());
    }
};

// "forged" or "expired", for log lines.
constexpr std::string_view refusal_reason(server_shared::RelayTokenCheck check) {
    return check == server_shared::RelayTokenCheck::Expired ? "expired" : "forged";
}

}  // namespace brivel::relay_server
