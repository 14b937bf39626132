// The table of the web interface's files as the build embeds them: each file's path and its Brotli-compressed
// bytes. The table itself is generated from the interface's build output (library brivel::embedded_ui).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brivel::app {

struct CompressedAsset {
    std::string_view path;                      // "/index.html", "/assets/index-1a2b.js"
    std::span<const unsigned char> compressed;  // RFC 7932
    std::size_t plain_size;
};

// Every file of the interface, sorted by path.
std::span<const CompressedAsset> compressed_assets();

}  // namespace brivel::app
