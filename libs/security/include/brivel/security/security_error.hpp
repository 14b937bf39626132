// The one error type of the credential rules. Every variant has a fixed text; that text is what the
// interface shows, what a refused peer reads and what a logged warning carries.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "brivel/log/error_variant.hpp"
#include "brivel/platform/io_error.hpp"
#include "brivel/platform/windows_platform_error.hpp"

namespace brivel::security {

struct SecurityErrorCases {
    // A failed secret-store operation (the platform error's text), or a stored login that cannot be read.
    struct Store {
        std::string text;
    };
    // A stored device seed that cannot be used.
    struct Identity {
        std::string text;
    };
    // A password hash that cannot be parsed or computed; the hashing library's text.
    struct Hash {
        std::string text;
    };
    struct WrongPassword {};
    struct TooShort {
        std::uint64_t min = 0;
    };
    struct BadPin {};
    struct BadUsername {};
    struct Pake {
        std::string text;
    };
    struct ConfirmMismatch {};
    struct LockedOut {
        std::uint64_t retry_after_secs = 0;
    };
    // Opening or writing the signed history.
    struct Audit {
        platform::IoError error;
    };
    // Turning a history record into JSON; the JSON writer's text.
    struct AuditSerde {
        std::string text;
    };

    // In declaration order: the index is the variant's tag.
    using Variant = std::variant<Store, Identity, Hash, WrongPassword, TooShort, BadPin, BadUsername, Pake,
                                 ConfirmMismatch, LockedOut, Audit, AuditSerde>;
};

// How every lockout's text begins; another PC's answer is told to be a lockout by it (`is_lockout_text`).
inline constexpr std::string_view lockout_text_prefix = "too many failed attempts";

class SecurityError : public ErrorVariant<SecurityErrorCases> {
public:
    // Made from any variant: `SecurityError err = SecurityError::BadPin{};`.
    using ErrorVariant::ErrorVariant;

    // A secret-store failure: `Store` with the platform error's display text.
    static SecurityError from_platform(const platform::WindowsPlatformError& error);
    // A failed history-file operation.
    static SecurityError from_io(const std::error_code& error);

    std::size_t tag() const { return value().index(); }

    // The variant's text, such as "too many failed attempts; locked out for 299s".
    std::string display() const;
    // The variant name, then `{ field: value }` for TooShort and LockedOut, or the payload's debug form in
    // parentheses: Store("..."), LockedOut { retry_after_secs: 299 }, WrongPassword.
    std::string debug() const;
    std::string_view variant_name() const;
    // The I/O error under `Audit`; nothing for the other variants.
    std::optional<platform::IoError> source() const;
};

}  // namespace brivel::security
