// The keys of the secret store. Fixed keys carry a version suffix; per-PC keys end in the PC's ID in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brivel::security {

// The Ed25519 seed of this PC (32 raw bytes).
inline constexpr std::string_view device_seed_key = "device_identity_ed25519_seed_v1";
// This PC's ID as the signaling server last confirmed it (decimal text).
inline constexpr std::string_view device_id_key = "signaling_device_id_v1";
// The app login: user name, a line feed and the password hash.
inline constexpr std::string_view app_login_key = "app_login_v1";
// This PC's connection password (8 to 12 ASCII digits).
inline constexpr std::string_view permanent_password_key = "permanent_password_plaintext_for_pake_v1";

// "send_pin_<id>": the secure PIN granted to the client PC with that ID.
std::string send_pin_key(std::uint64_t pc_id);
// "place_password_<id>": the saved number of the place with that PC ID.
std::string place_password_key(std::uint64_t pc_id);

}  // namespace brivel::security
