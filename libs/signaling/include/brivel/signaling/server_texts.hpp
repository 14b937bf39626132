// Texts of `ServerError` that both the server and the client know by heart.
#pragma once

#include <string_view>

namespace brivel::signaling {

// The server's whole answer to a request it cannot decode. The client skips it while it waits for a
// session's set-up, and takes it as "no presence here" when it answers `Presence`.
inline constexpr std::string_view malformed_message_text = "malformed message";

// Every refusal of a session because the target is not connected contains this.
inline constexpr std::string_view offline_marker_text = "is offline";

}  // namespace brivel::signaling
