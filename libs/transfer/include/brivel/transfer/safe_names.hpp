// Cleaning of one part of a name offered by another PC, so that it is a valid, harmless file or folder name
// on any desktop system (received files stay portable to Windows).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brivel::transfer {

// Most characters (Unicode scalar values) a cleaned part keeps.
inline constexpr std::size_t max_part_characters = 120;
// Longest extension, in bytes with its dot, that survives the shortening of a long part.
inline constexpr std::size_t max_kept_extension_bytes = 16;
// What a part that cleans to nothing becomes.
inline constexpr std::string_view empty_part_replacement = "file";

// One part (no separators) of an offered name, made safe: control characters and <>:"/\|?* become '_',
// leading spaces and trailing dots and spaces go, long parts are shortened keeping a short extension,
// reserved device names get a '_' prefix, and an empty result becomes "file". Bytes that are not valid
// UTF-8 are taken as U+FFFD.
std::string safe_path_part(std::string_view part);

}  // namespace brivel::transfer
