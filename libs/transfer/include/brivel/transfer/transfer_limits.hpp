// Limits that the sending and the receiving side of a transfer share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brivel::transfer {

// The largest file that is sent or accepted: 32 GiB (that size itself is allowed).
inline constexpr std::uint64_t max_file_size = std::uint64_t{1} << 35;

// Most files in one send.
inline constexpr std::size_t max_files_per_transfer = 10'000;

}  // namespace brivel::transfer
