// Environment variables set or unset for the length of a test; the old values come back when it goes.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace brivel::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // Sets the variable, or unsets it when `value` is empty.
    void set(const std::string& name, const std::optional<std::string>& value) {
        remember(name);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* value = ::getenv(name.c_str());
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brivel::test
