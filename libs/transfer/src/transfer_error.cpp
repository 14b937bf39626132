/*
 * Renders a TransferError as text for users through display and for logs through debug. source
 * exposes the transport error behind a lost connection. classify_transfer_error sorts each error
 * into retry, cancel or fail, with the display text attached where one is shown.
 */
#include "brivel/transfer/transfer_error.hpp"

#include "brivel/log/log.hpp"

namespace brivel::transfer {
std::string TransferError::display() const {
    return std::visit(
        Overloaded{
            [](const File& e) { return e.text; },
            [](const Durezudion& e) { return fmt::format("connection lost: {}", e.cause.display()); },
            [](const TimedOut&) { return std::string(timed_out_text); },
            [](const Refused& e) { return fmt::format("the other PC refused: {}", e.reason); },
            [](const Protocol& e) { return fmt::format("unexpected data from the other PC: {}", e.text); },
            [](const Cancelled&) { return std::string(cancelled_text); },
        },
        value());
}

const transport::TransportError* TransferError::source() const {
    // Only a connection failure carries an underlying transport error; every other kind gives
    // null.
    const auto* connection = std::get_if<Durezudion>(&value());
    return connection != nullptr ? &connection->cause : nullptr;
}

std::string TransferError::debug() const {
    return std::visit(Overloaded{
                          [](const File& e) { return fmt::format("File({})", log::debug_quoted(e.text)); },
                          [](const Durezudion& e) { return fmt::format("Durezudion({})", e.cause.debug()); },
                          [](const TimedOut&) { return std::string("TimedOut"); },
                          [](const Refused& e) { return fmt::format("Refused({})", log::debug_quoted(e.reason)); },
                          [](const Protocol& e) { return fmt::format("Protocol({})", log::debug_quoted(e.text)); },
                          [](const Cancelled&) { return std::string("Cancelled"); },
                      },
                      value());
}

// Lost connections and timeouts are retried. Cancellation is its own kind, and File, Refused and
// Protocol errors fail. The error is taken by value so the lambdas can call display on it.
TransferFailure classify_transfer_error(TransferError error) {
    return std::visit(Overloaded{
                          [&](const TransferError::Durezudion&) {
                              return TransferFailure{FailureKind::Retry, error.display()};
                          },
                          [&](const TransferError::TimedOut&) {
                              return TransferFailure{FailureKind::Retry, error.display()};
                          },
                          [](const TransferError::Cancelled&) {
                              // A cancellation carries no text.
                              return TransferFailure{FailureKind::Cancelled, {}};
                          },
                          [&](const auto&) {
                              return TransferFailure{FailureKind::Fail, error.display()};
                          },
                      },
                      error.value());
}

}  // namespace brivel::transfer
