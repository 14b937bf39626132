/*
 * Builds the per-PC secret-store keys by appending the ID in decimal: ID 7 gives "send_pin_7" and
 * "place_password_7".
 */
#include "brivel/security/secret_keys.hpp"

#include <fmt/format.h>

namespace brivel::security {

std::string send_pin_key(std::uint64_t pc_id) {
    return fmt::format("send_pin_{}", pc_id);
}

std::string place_password_key(std::uint64_t pc_id) {
    return fmt::format("place_password_{}", pc_id);
}

}  // namespace brivel::security
