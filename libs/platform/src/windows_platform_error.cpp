/*
 * Renders a WindowsPlatformError as interface text, through the format for its kind, or as a debug
 * form that names its kind beside its quoted text.
 */
#include "brivel/platform/windows_platform_error.hpp"

#include "brivel/log/log.hpp"
#include "brivel/platform/io_error.hpp"

namespace brivel::platform {

std::string WindowsPlatformError::display() const {
    switch (kind_) {
        case Kind::SecretStore:
            return fmt::format(secret_store_format, text_);
        case Kind::System:
            return fmt::format(system_format, text_);
    }
    // This is reached only for a kind outside the two listed, and it returns the raw text.
    return text_;
}

std::string WindowsPlatformError::debug() const {
    return fmt::format("{}({})", variant_name(), log::debug_quoted(text_));
}

std::string_view WindowsPlatformError::variant_name() const {
    return kind_ == Kind::SecretStore ? "SecretStore" : "System";
}

WindowsPlatformError system_call_error(std::string_view context, std::error_code error) {
    // The context comes first, then a colon and the I/O error's text.
    return WindowsPlatformError::system(fmt::format("{}: {}", context, io_error_text(error)));
}

}  // namespace brivel::platform
