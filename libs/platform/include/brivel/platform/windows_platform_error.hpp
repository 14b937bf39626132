// The one error type of the operating-system services: the secret store and every other system call
// (single-instance guard, start at sign-in, file dialogs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "brivel/log/error_variant.hpp"

namespace brivel::platform {

class WindowsPlatformError {
public:
    enum class Kind : std::uint8_t {
        SecretStore = 0,  // every failure of the secret store
        System = 1,       // a failed call of the other system services
    };

    static constexpr std::string_view secret_store_format = "secret store error: {}";
    static constexpr std::string_view system_format = "system call failed: {}";

    static WindowsPlatformError secret_store(std::string text) { return {Kind::SecretStore, std::move(text)}; }
    static WindowsPlatformError system(std::string text) { return {Kind::System, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The variant's own text, without the variant's prefix.
    const std::string& text() const { return text_; }

    // "secret store error: ..." or "system call failed: ...".
    std::string display() const;
    // The variant name with the quoted text in parentheses: SecretStore("...").
    std::string debug() const;
    std::string_view variant_name() const;

private:
    WindowsPlatformError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// `System` with the text "<context>: <the system's error text>".
WindowsPlatformError system_call_error(std::string_view context, std::error_code error);

}  // namespace brivel::platform
