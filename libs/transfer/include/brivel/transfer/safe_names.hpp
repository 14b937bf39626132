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
// Longest name, in bytes, that the usual Linux file systems take.
inline constexpr std::size_t max_name_bytes = 255;
// What a taken name's numbered variant adds at most: " (999)".
inline constexpr std::size_t max_number_suffix_bytes = 6;
// Most bytes (UTF-8) a cleaned part keeps, so that even its last numbered variant can be created.
inline constexpr std::size_t max_part_bytes = max_name_bytes - max_number_suffix_bytes;
// What a part that cleans to nothing becomes.
inline constexpr std::string_view empty_part_replacement = "file";

// The bidirectional embedding, override and isolate controls (U+202A to U+202E, U+2066 to U+2069). Shown in
// a name they reorder what follows: "x", U+202E, "gpj.exe" reads as "xexe.jpg".
constexpr bool is_direction_control(char32_t c) {
    return (c >= U'\u202A' && c <= U'\u202E') || (c >= U'\u2066' && c <= U'\u2069');
}

// An offered name as it is shown (in a job's title, its progress and the history), with each direction control
// replaced by '_' as in the saved name; every other byte stays as offered.
std::string shown_offered_name(std::string_view name);

// One part (no separators) of an offered name, made safe: control characters, direction controls and
// <>:"/\|?* become '_', leading spaces and trailing dots and spaces go, long parts are shortened keeping a short
// extension (to `max_part_characters` characters and `max_part_bytes` bytes, cut on character boundaries),
// reserved device names get a '_' prefix, and an empty result becomes "file". Bytes that are not valid UTF-8
// are taken as U+FFFD.
std::string safe_path_part(std::string_view part);

}  // namespace brivel::transfer
