/*
 * Gives each SecurityError variant its name, its user-facing text and its debug form, and exposes
 * the I/O error held under Audit. variant_names is indexed by the variant's index, so its order
 * must match the declaration order of SecurityError::Variant.
 */
#include "brivel/security/security_error.hpp"

#include "brivel/log/log.hpp"

namespace brivel::security {
namespace {

constexpr std::string_view variant_names[] = {"Store",           "Identity",  "Hash",        "WrongPassword",
                                              "TooShort",        "BadPin",    "BadUsername", "Pake",
                                              "ConfirmMismatch", "LockedOut", "Audit",       "AuditSerde"};
// This checks only the count, so a change to the variant order without a matching change here
// would give wrong names without any compile error.
static_assert(std::size(variant_names) == std::variant_size_v<SecurityError::Variant>);

}  // namespace

SecurityError SecurityError::from_platform(const platform::WindowsPlatformError& error) {
    // The platform error is kept only as its display text.
    return Store{error.display()};
}

SecurityError SecurityError::from_io(const std::error_code& error) {
    return Audit{platform::IoError::from(error)};
}

std::string SecurityError::display() const {
    return std::visit(
        Overloaded{
            [](const Store& e) { return fmt::format("secret store I/O failed: {}", e.text); },
            [](const Identity& e) { return fmt::format("device identity error: {}", e.text); },
            [](const Hash& e) { return fmt::format("password hashing failed: {}", e.text); },
            [](const WrongPassword&) { return std::string("wrong password"); },
            [](const TooShort& e) { return fmt::format("the password must be at least {} characters", e.min); },
            [](const BadPin&) { return std::string("use 8 to 12 digits"); },
            [](const BadUsername&) { return std::string("enter a username"); },
            [](const Pake& e) { return fmt::format("PAKE key exchange failed: {}", e.text); },
            [](const ConfirmMismatch&) {
                return std::string("authentication confirmation mismatch (wrong password or man-in-the-middle)");
            },
            [](const LockedOut& e) {
                // Because this text starts with lockout_text_prefix, is_lockout_text can still
                // recognize it after it reaches another PC.
                return fmt::format("{}; locked out for {}s", lockout_text_prefix, e.retry_after_secs);
            },
            [](const Audit& e) { return fmt::format("audit log I/O failed: {}", e.error.display()); },
            [](const AuditSerde& e) { return fmt::format("audit log serialization failed: {}", e.text); },
        },
        value());
}

std::string SecurityError::debug() const {
    const auto name = variant_name();
    // The specific lambdas are chosen over the generic one. The generic lambda prints the quoted
    // text for Store, Identity, Hash, Pake and AuditSerde, and just the name for variants without
    // fields.
    return std::visit(
        Overloaded{
            [&](const TooShort& e) { return fmt::format("{} {{ min: {} }}", name, e.min); },
            [&](const LockedOut& e) { return fmt::format("{} {{ retry_after_secs: {} }}", name, e.retry_after_secs); },
            [&](const Audit& e) { return fmt::format("{}({})", name, e.error.debug()); },
            [&](const auto& e) {
                if constexpr (requires { e.text; }) {
                    return fmt::format("{}({})", name, log::debug_quoted(e.text));
                } else {
                    return std::string(name);
                }
            },
        },
        value());
}

std::string_view SecurityError::variant_name() const {
    return variant_names[value().index()];
}

std::optional<platform::IoError> SecurityError::source() const {
    // The IoError is returned by value; the error itself stays unchanged.
    if (const auto* audit = get_if<Audit>()) return audit->error;
    return std::nullopt;
}

}  // namespace brivel::security
