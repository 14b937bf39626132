// Relay tokens as keys of hash maps.
#pragma once

#include <cstring>
#include <functional>
#include <string_view>

#include "brivel/transport/relay_control.hpp"

namespace brivel::relay_server {

struct TokenHash {
    std::size_t operator()(const transport::RelayToken& token) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
    }
};

}  // namespace brivel::relay_server
