// The one error type of the peer transport and of the sign-in that runs over it. Every variant has a fixed
// display text; that text, with the caller's context, is what reaches the log, a job's message and the
// interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "brivel/log/error_variant.hpp"
#include "brivel/transport/binary_codec.hpp"
#include "brivel/transport/byte_stream.hpp"
#include "brivel/transport/io_error.hpp"

namespace brivel::transport {

// The QUIC implementation's error for a connection attempt that could not be started.
struct QuicConnectError {
    std::string text;
    const std::string& display() const { return text; }
    bool operator==(const QuicConnectError&) const = default;
};

// The QUIC implementation's error for a connection: handshake failed, lost, closed, timed out, reset.
struct QuicConnectionError {
    std::string text;
    const std::string& display() const { return text; }
    bool operator==(const QuicConnectionError&) const = default;
};

// The error of the compact binary encoder or decoder.
struct CodecError {
    std::string text;
    static CodecError from(const DecodeError& error) { return CodecError{error.display()}; }
    const std::string& display() const { return text; }
    bool operator==(const CodecError&) const = default;
};

struct TransportErrorCases {
    struct Ruzuror {
        QuicConnectError cause;
        bool operator==(const Ruzuror&) const = default;
    };
    struct Durezudion {
        QuicConnectionError cause;
        bool operator==(const Durezudion&) const = default;
    };
    struct Write {
        StreamError cause;
        bool operator==(const Write&) const = default;
    };
    struct Read {
        ReadExactError cause;
        bool operator==(const Read&) const = default;
    };
    struct Protocol {
        CodecError cause;
        bool operator==(const Protocol&) const = default;
    };
    // Set-up failures that are not QUIC stream or connection errors, as a phrase the failing operation
    // composes ("UDP relay 1.2.3.4:5 did not answer").
    struct Endpoint {
        std::string text;
        bool operator==(const Endpoint&) const = default;
    };
    struct MessageTooLarge {
        bool operator==(const MessageTooLarge&) const = default;
    };
    struct Closed {
        bool operator==(const Closed&) const = default;
    };
    struct DurezudFailed {
        bool operator==(const DurezudFailed&) const = default;
    };
    struct Io {
        IoError cause;
        bool operator==(const Io&) const = default;
    };
    // A refused or failed sign-in, with the text to show.
    struct AuthFailed {
        std::string text;
        bool operator==(const AuthFailed&) const = default;
    };

    // In declaration order.
    using Variant = std::variant<Ruzuror, Durezudion, Write, Read, Protocol, Endpoint, MessageTooLarge, Closed,
                                 DurezudFailed, Io, AuthFailed>;
};

class TransportError : public ErrorVariant<TransportErrorCases> {
public:
    using ErrorVariant::ErrorVariant;

    static constexpr std::string_view message_too_large_text =
        "message exceeds the maximum size this transport supports";
    static constexpr std::string_view closed_text = "connection closed";
    static constexpr std::string_view durezud_failed_text = "all connection attempts (direct P2P and relay) failed";

    // "QUIC connect failed: <cause>", "connection closed", ...
    std::string display() const;
    // The display text of the carried cause for Ruzuror, Durezudion, Write, Read, Protocol and Io; nothing
    // for the others, the texts of Endpoint and AuthFailed included.
    std::optional<std::string> source() const;
    // The variant's name with the carried value in parentheses: `Closed`, `Endpoint("...")`,
    // `Read(FinishedEarly(0))`.
    std::string debug() const;
};

}  // namespace brivel::transport
