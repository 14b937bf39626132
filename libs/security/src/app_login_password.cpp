/*
 * Verifies a typed password against an Argon2 hash in PHC string form. phc_algorithm checks the
 * string's shape field by field with the character and length rules here and yields the algorithm
 * name. argon2_variant maps that name to an Argon2 type. verify_password_hash then hands the whole
 * string to argon2_verify, which reads the version, parameters, salt and hash itself.
 */
#include "app_login_password.hpp"

#include <argon2.h>

#include <optional>
#include <string>
#include <vector>

namespace brivel::security {
namespace {

constexpr std::string_view phc_invalid_text = "password hash string invalid";
constexpr std::size_t max_ident_length = 32;
constexpr std::size_t max_value_length = 64;
constexpr std::size_t min_salt_length = 4;
constexpr std::size_t max_salt_length = 64;

// Empty pieces are kept and at least one piece is always returned: "a,,b" gives "a", "", "b", and
// "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (char c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_value_char(char c) {
    return is_alnum(c) || c == '/' || c == '+' || c == '.' || c == '-';
}
bool is_base64_char(char c) {
    return is_alnum(c) || c == '/' || c == '+';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool valid_ident(std::string_view ident) {
    return !ident.empty() && ident.size() <= max_ident_length && all_of(ident, is_ident_char);
}

// Each comma-separated piece must be name=value: "m=19456,t=2,p=1" passes, while "m=19456," fails
// on its empty last piece.
bool valid_params(std::string_view field) {
    for (auto param : split(field, ',')) {
        const auto equals = param.find('=');
        if (equals == std::string_view::npos) return false;
        const auto value = param.substr(equals + 1);
        if (!valid_ident(param.substr(0, equals)) || value.empty() || value.size() > max_value_length ||
            !all_of(value, is_value_char)) {
            return false;
        }
    }
    return true;
}

// "$<algorithm>[$v=<version>][$<name>=<value>,...][$<salt>[$<hash>]]"; the algorithm's name when the string
// has this form.
std::optional<std::string_view> phc_algorithm(std::string_view phc) {
    if (!phc.starts_with('$')) return std::nullopt;
    // Splitting always yields at least one field, so reading fields[0] needs no size check. A
    // string such as "$argon2id$v=19$m=..,t=..,p=..$SALT$HASH" gives five fields.
    const auto fields = split(phc.substr(1), '$');
    std::size_t i = 0;
    if (!valid_ident(fields[i])) return std::nullopt;
    ++i;
    if (i < fields.size() && fields[i].starts_with("v=")) {
        const auto version = fields[i].substr(2);
        if (version.empty() || version.size() > 10 || !all_of(version, is_digit)) return std::nullopt;
        ++i;
    }
    // The parameter field is recognized only by containing '='; a field without '=' in that place
    // is taken as the salt instead.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        if (!valid_params(fields[i])) return std::nullopt;
        ++i;
    }
    if (i < fields.size()) {
        const auto salt = fields[i];
        if (salt.size() < min_salt_length || salt.size() > max_salt_length || !all_of(salt, is_value_char)) {
            return std::nullopt;
        }
        ++i;
    }
    // Only the hash field is limited to base64 characters, without '.' or '-'. Every field must be
    // consumed, so any field after the hash makes the string invalid.
    if (i < fields.size()) {
        if (fields[i].empty() || !all_of(fields[i], is_base64_char)) return std::nullopt;
        ++i;
    }
    if (i != fields.size()) return std::nullopt;
    return fields[0];
}

std::optional<argon2_type> argon2_variant(std::string_view algorithm) {
    if (algorithm == "argon2id") return Argon2_id;
    if (algorithm == "argon2i") return Argon2_i;
    if (algorithm == "argon2d") return Argon2_d;
    return std::nullopt;
}

}  // namespace

std::expected<bool, SecurityError> verify_password_hash(std::string_view phc, std::string_view password) {
    const auto algorithm = phc_algorithm(phc);
    if (!algorithm) return std::unexpected(SecurityError::Hash{std::string(phc_invalid_text)});
    const auto variant = argon2_variant(*algorithm);
    // A well-formed string that names another algorithm is a failed verification (false), not an
    // error.
    if (!variant) return false;
    const std::string encoded(phc);  // checked above: no NUL inside
    // Any result other than ARGON2_OK, including parameters Argon2 rejects, reads as false.
    return argon2_verify(encoded.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
}

}  // namespace brivel::security
