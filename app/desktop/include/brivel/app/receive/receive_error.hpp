// Why a receive task ended without success: the error of the step that failed, possibly wrapped in the
// task's own context ("waiting for the sender to connect"). Its chain of causes is what the log shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brivel/app/signaling/signaling_error.hpp"
#include "brivel/log/error_variant.hpp"
#include "brivel/security/security_error.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::app {

struct ReceiveErrorCases {
    // A fixed text of the task, with the transport error that caused it when there is one.
    struct Message {
        std::string text;
        std::optional<transport::TransportError> cause;
    };

    using Variant = std::variant<transfer::TransferError, transport::TransportError, security::SecurityError,
                                 SignalingError, Message>;
};

class ReceiveError : public ErrorVariant<ReceiveErrorCases> {
public:
    using ErrorVariant::ErrorVariant;

    static ReceiveError message(std::string_view text) { return Message{std::string(text), std::nullopt}; }
    static ReceiveError message(std::string_view text, transport::TransportError cause) {
        return Message{std::string(text), std::move(cause)};
    }

    // The transfer error, when the task ended with one.
    const transfer::TransferError* transfer_error() const { return get_if<transfer::TransferError>(); }

    // The outermost text.
    std::string display() const;
    // The outermost text followed by each underlying cause, joined by ": ".
    std::string chain() const;
};

}  // namespace brivel::app
