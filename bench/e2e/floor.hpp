// The floor that the protocol leaves for a send of one file, measured on this machine in the same run as the
// send: hashing the file alone (the offer carries its digest before the first byte goes out), and one session
// on loopback carrying as many bytes in 64 KiB `FileChunk` frames with nothing else to do.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "phase_watch.hpp"

namespace brivel::bench {

// Seconds to build the send manifest of `file` (walking and hashing it).
[[nodiscard]] std::expected<double, std::string> hashing_seconds(const std::filesystem::path& file);

// Seconds for one session (a QUIC connection between two endpoints of this process, on a pool of `threads`) to
// carry `bytes` from the first frame sent to the last one received; a failure ends the run through `watch`.
double session_seconds(PhaseWatch& watch, std::uint64_t bytes, std::size_t threads = 4);

// Seconds to write `bytes` into a new file in `folder` in 64 KiB writes and flush it to the disk, handing the
// data to the disk every 8 MiB as the receiving side does; the file is removed afterwards. Not part of the
// protocol's floor, but every received file is flushed before it is saved, so no send can beat it.
[[nodiscard]] std::expected<double, std::string> disk_seconds(const std::filesystem::path& folder, std::uint64_t bytes);

}  // namespace brivel::bench
