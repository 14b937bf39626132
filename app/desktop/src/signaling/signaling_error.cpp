/*
 * Turns a signaling failure into user-facing text: display picks a fixed message or the stored
 * detail by kind, and full_text appends the optional cause after a colon.
 */
#include "brivel/app/signaling/signaling_error.hpp"

#include <fmt/format.h>

namespace brivel::app {

std::string SignalingError::display() const {
    switch (kind_) {
        case Kind::TimedOut:
            return std::string(timed_out_text);
        case Kind::Connecting:
            return std::string(connecting_text);
        case Kind::RefusedRegistration:
            return fmt::format(refused_format, detail_);
        case Kind::ClosedDuringRegistration:
            return std::string(closed_text);
        case Kind::WebSocket:
        case Kind::Undecodable:
            return detail_;
    }
    // Reached only when kind_ holds a value outside the listed cases; the detail text is used
    // then.
    return detail_;
}

std::string SignalingError::full_text() const {
    if (!cause_) return display();
    return fmt::format("{}: {}", display(), *cause_);
}

}  // namespace brivel::app
