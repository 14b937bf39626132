// Why a receive task ended without success: the error of the step that failed, possibly wrapped in the
// task's own context ("waiting for the sender to connect"). Its chain of causes is what the log shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brivel/app/signaling/signaling_error.hpp"
#include "brivel/security/security_error.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::app {

class ReceiveError {
public:
    // A fixed text of the task, with the transport error that caused it when there is one.
    struct Message {
        std::string text;
        std::optional<transport::TransportError> cause;
    };

    using Variant = std::variant<transfer::TransferError, transport::TransportError, security::SecurityError,
                                 SignalingError, Message>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, ReceiveError>)
    ReceiveError(V&& variant) : value_(std::forward<V>(variant)) {}  // NOLINT(google-explicit-constructor)

    static ReceiveError message(std::string_view text) { return Message{std::string(text), std::nullopt}; }
    static ReceiveError message(std::string_view text, transport::TransportError cause) {
        return Message{std::string(text), std::move(cause)};
    }

    const Variant& value() const { return value_; }
    // The transfer error, when the task ended with one.
    const transfer::TransferError* transfer_error() const { return std::get_if<transfer::TransferError>(&value_); }

    // The outermost text.
    std::string display() const;
    // The outermost text followed by each underlying cause, joined by ": ".
    std::string chain() const;

private:
    Variant value_;
};

}  // namespace brivel::app
