/*
 * Turns stream read errors and the ways a connection ends into readable text, and read errors into
 * a debug form too.
 */
#include "brivel/transport/byte_stream.hpp"

#include <fmt/format.h>

#include "brivel/log/log.hpp"

namespace brivel::transport {

std::string ReadExactError::display() const {
    // Only FinishedEarly carries a byte count; any other kind shows its stored text.
    if (kind == Kind::FinishedEarly) return fmt::format("stream finished early ({} bytes read)", bytes_read);
    return text;
}

std::string ReadExactError::debug() const {
    if (kind == Kind::FinishedEarly) return fmt::format("FinishedEarly({})", bytes_read);
    // The text is quoted for debug output, so empty or odd text stays visible.
    return fmt::format("Failed({})", log::debug_quoted(text));
}

std::string ConnectionEnd::display() const {
    switch (kind) {
        case Kind::ClosedByPeer:
            // A peer that gives no reason (as one that drops a cancelled transfer) gets no empty one.
            if (reason.empty()) return fmt::format("closed by peer (code {})", code);
            return fmt::format("closed by peer: {} (code {})", reason, code);
        case Kind::ClosedLocally:
            return "closed";
        case Kind::TimedOut:
            return "timed out";
        case Kind::Reset:
            return "reset by peer";
        case Kind::Lost:
            return reason.empty() ? "connection lost" : fmt::format("connection lost: {}", reason);
    }
    // Reached only for a kind outside the enumerators.
    return "connection lost";
}

}  // namespace brivel::transport
