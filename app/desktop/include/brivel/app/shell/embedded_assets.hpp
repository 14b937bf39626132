// The web interface's files, built into the program compressed with Brotli and served to the interface's
// pages by path. The files come from the generated library brivel::embedded_ui, which a program that calls
// these functions links beside brivel::app (the other users of brivel::app need no web interface built).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivel::app {

struct EmbeddedAsset {
    std::string body;               // the file's bytes, decompressed
    std::string_view content_type;  // from the file name's extension
};

// The file for a request's path ("/index.html", "/assets/index-1a2b.js"): the path itself when the interface
// has it, else the path with ".html" added, else "/index.html". Nullopt only when not even "/index.html" is
// there (or an entry does not decompress), which a build never produces.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// The content type served for a file name: by its extension, "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path);

// One file as the build embeds it.
struct CompressedAsset {
    std::string_view path;                      // "/index.html", "/assets/index-1a2b.js"
    std::span<const unsigned char> compressed;  // Brotli (RFC 7932)
    std::size_t plain_size;
};

// The lookup of `find_embedded_asset` over any table.
std::optional<EmbeddedAsset> find_asset_in(std::span<const CompressedAsset> table, std::string_view path);

// Every path the interface has, in the table's order.
std::vector<std::string_view> embedded_asset_paths();

}  // namespace brivel::app
