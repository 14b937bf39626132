// The one error type of the transfer engine, and how a failed transfer goes on (`FailureKind`). Every failure
// of a send or a receive, local or remote, ends as one of the six variants; its display text is what the
// job's row and the history show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "brivel/log/error_variant.hpp"
#include "brivel/transport/transport_error.hpp"

namespace brivel::transfer {

struct TransferErrorCases {
    // A local file could not be found, read, opened, positioned or written; `text` is the whole sentence.
    struct File {
        std::string text;
        bool operator==(const File&) const = default;
    };
    // Sending or receiving a session message failed.
    struct Durezudion {
        transport::TransportError cause;
        bool operator==(const Durezudion&) const = default;
    };
    // A receive deadline passed.
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    // The other PC answered `TransferRefused` with this reason.
    struct Refused {
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    // A message of the wrong kind or with impossible fields arrived. `text` is always one of the engine's
    // fixed texts, never text from the network.
    struct Protocol {
        std::string_view text;
        bool operator==(const Protocol&) const = default;
    };
    // The job's cancel flag was set.
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };

    // In declaration order.
    using Variant = std::variant<File, Durezudion, TimedOut, Refused, Protocol, Cancelled>;
};

class TransferError : public ErrorVariant<TransferErrorCases> {
public:
    using ErrorVariant::ErrorVariant;

    static constexpr std::string_view timed_out_text = "the other PC stopped responding";
    static constexpr std::string_view cancelled_text = "cancelled";

    // "connection lost: connection closed", "the other PC refused: ...", ...
    std::string display() const;
    // The wrapped transport error of `Durezudion`; nothing for the other variants.
    const transport::TransportError* source() const;
    // The variant's name, with the payload's debug form in parentheses where there is one.
    std::string debug() const;
};

// How a failed job goes on.
enum class FailureKind { Retry, Fail, Cancelled };

// A failure as it travels to the job list: its kind, and for `Retry` and `Fail` the text to show
// (empty for `Cancelled`).
struct TransferFailure {
    FailureKind kind;
    std::string text;
    bool operator==(const TransferFailure&) const = default;
};

// `Durezudion` and `TimedOut` are retried, `File`, `Refused` and `Protocol` fail the job, `Cancelled` cancels it.
TransferFailure classify_transfer_error(TransferError error);

}  // namespace brivel::transfer
