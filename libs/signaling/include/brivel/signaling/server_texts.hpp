// Texts of `ServerError` that both the server and the client know by heart.
#pragma once

#include <string>
#include <string_view>

namespace brivel::signaling {

// The server's whole answer to a request it cannot decode. The client skips it while it waits for a
// session's set-up, and takes it as "no presence here" when it answers `Presence`.
inline constexpr std::string_view malformed_message_text = "malformed message";

// Every refusal of a session because the target is not connected contains this.
inline constexpr std::string_view offline_marker_text = "is offline";

// The refusal of a `Register` whose `known_id` belongs to a PC that is connected and still answers.
inline constexpr std::string_view id_in_use_text = "this ID is in use by another connected PC";

// The refusal of a `Register` whose `known_id` is kept, for `seconds_left` more, for the PC that held it until
// moments ago: for a newcomer from the network that PC was connected from, and for others once the time is up.
inline std::string id_kept_text(long long seconds_left) {
    return "the PC with this ID disconnected moments ago; the ID is kept for it, on the network it was connected "
           "from, for up to " +
           std::to_string(seconds_left) + " more seconds";
}

// The refusal of a `Presence` pass when the PCs behind one address have asked about more IDs than the server
// answers one address in a while. Unlike "malformed message" it leaves the client asking: that pass shows
// nothing, and the next one is answered once the address has room again.
inline constexpr std::string_view presence_paced_text = "too many IDs asked about from this address; try again later";

}  // namespace brivel::signaling
