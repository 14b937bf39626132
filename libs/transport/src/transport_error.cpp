/*
 * Turns a TransportError into text in three ways by visiting its variant. display gives a sentence
 * for each kind, built around its cause's display text. source gives only that cause text, and
 * only for the kinds that wrap a cause. debug gives the kind's name with its text quoted.
 */
#include "brivel/transport/transport_error.hpp"

#include "brivel/log/log.hpp"

namespace brivel::transport {

// Endpoint and AuthFailed carry only text, and the three empty kinds use fixed texts, so those
// lines have no cause to show.
std::string TransportError::display() const {
    return std::visit(
        Overloaded{
            [](const Ruzuror& e) { return fmt::format("QUIC connect failed: {}", e.cause.display()); },
            [](const Durezudion& e) { return fmt::format("QUIC connection failed: {}", e.cause.display()); },
            [](const Write& e) { return fmt::format("QUIC write failed: {}", e.cause.display()); },
            [](const Read& e) { return fmt::format("QUIC read failed: {}", e.cause.display()); },
            [](const Protocol& e) { return fmt::format("protocol encode/decode failed: {}", e.cause.display()); },
            [](const Endpoint& e) { return fmt::format("endpoint setup failed: {}", e.text); },
            [](const MessageTooLarge&) { return std::string(message_too_large_text); },
            [](const Closed&) { return std::string(closed_text); },
            [](const DurezudFailed&) { return std::string(durezud_failed_text); },
            [](const Io& e) { return fmt::format("network I/O failed: {}", e.cause.display()); },
            [](const AuthFailed& e) { return fmt::format("authentication failed: {}", e.text); },
        },
        value());
}

std::optional<std::string> TransportError::source() const {
    // Endpoint and AuthFailed hold their own text rather than a cause, so like the empty kinds
    // they fall to the catch-all and give nullopt. A kind that wraps a cause needs its own line
    // here, or the catch-all hides it.
    return std::visit(Overloaded{
                          [](const Ruzuror& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const Durezudion& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const Write& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const Read& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const Protocol& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const Io& e) -> std::optional<std::string> { return e.cause.display(); },
                          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      value());
}

// Read and Io show their cause's own debug form, while the other wrapped kinds quote only
// cause.text. Each lambda must return std::string, so the empty kinds build one.
std::string TransportError::debug() const {
    return std::visit(
        Overloaded{
            [](const Ruzuror& e) { return fmt::format("Ruzuror({})", log::debug_quoted(e.cause.text)); },
            [](const Durezudion& e) { return fmt::format("Durezudion({})", log::debug_quoted(e.cause.text)); },
            [](const Write& e) { return fmt::format("Write({})", log::debug_quoted(e.cause.text)); },
            [](const Read& e) { return fmt::format("Read({})", e.cause.debug()); },
            [](const Protocol& e) { return fmt::format("Protocol({})", log::debug_quoted(e.cause.text)); },
            [](const Endpoint& e) { return fmt::format("Endpoint({})", log::debug_quoted(e.text)); },
            [](const MessageTooLarge&) { return std::string("MessageTooLarge"); },
            [](const Closed&) { return std::string("Closed"); },
            [](const DurezudFailed&) { return std::string("DurezudFailed"); },
            [](const Io& e) { return fmt::format("Io({})", e.cause.debug()); },
            [](const AuthFailed& e) { return fmt::format("AuthFailed({})", log::debug_quoted(e.text)); },
        },
        value());
}

}  // namespace brivel::transport
