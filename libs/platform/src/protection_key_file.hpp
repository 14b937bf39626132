// The file that holds a protection key: exactly the 32 key bytes, readable by its owner only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "protection_key.hpp"

namespace brivel::platform {

using SharedKey = std::shared_ptr<const ProtectionKey>;

// The key in the file; the error is a sentence naming the file and what went wrong.
[[nodiscard]] std::expected<SharedKey, std::string> load_key_file(const std::filesystem::path& path);

// The key in the file, or a new random key written there when the file does not exist. The new file is
// published with link(), which never replaces an existing file: of two processes that create the key at the
// same time, both end up with the one that was linked first. The key's folder is created with mode 0700.
[[nodiscard]] std::expected<SharedKey, std::string> load_or_create_key_file(const std::filesystem::path& path);

}  // namespace brivel::platform
