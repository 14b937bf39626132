/*
 * Serves the web interface from the embedded, Brotli-compressed table. A request path is matched
 * exactly, then with ".html" appended, and finally falls back to the index page. The matched entry
 * is decompressed into a string and given a content type from the extension of its own path.
 */
#include "brivel/app/shell/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "brivel/app/shell/embedded_asset_table.hpp"

namespace brivel::app {
namespace {

constexpr std::string_view index_page = "/index.html";

// The types the interface's build produces, and the few others a build might add.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> content_types = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
}};

const CompressedAsset* find_compressed(std::span<const CompressedAsset> assets, std::string_view path) {
    const auto found =
        std::find_if(assets.begin(), assets.end(), [&](const auto& asset) { return asset.path == path; });
    return found == assets.end() ? nullptr : &*found;
}

std::optional<std::string> decompress(const CompressedAsset& asset) {
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(plain.data()));
    // The buffer is exactly plain_size bytes, so output of any other length, larger or smaller, is
    // rejected like a decoding error.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return plain;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name;
    // "/a.min.js" yields ".js".
    const auto name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const auto extension = name.substr(dot);
        for (const auto& [known, type] : content_types) {
            if (extension == known) return type;
        }
    }
    return "application/octet-stream";
}

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
    return find_asset_in(compressed_assets(), path);
}

std::optional<EmbeddedAsset> find_asset_in(std::span<const CompressedAsset> table, std::string_view path) {
    const CompressedAsset* asset = find_compressed(table, path);
    if (asset == nullptr) asset = find_compressed(table, std::string(path) + ".html");
    // For example, "/settings" is served as "/settings.html" if present, and otherwise as the
    // index page.
    if (asset == nullptr) asset = find_compressed(table, index_page);
    if (asset == nullptr) return std::nullopt;
    auto body = decompress(*asset);
    if (!body) return std::nullopt;
    // The type comes from the entry served, so a fallback to the index page is sent as HTML.
    return EmbeddedAsset{std::move(*body), content_type_for(asset->path)};
}

std::vector<std::string_view> embedded_asset_paths() {
    std::vector<std::string_view> paths;
    for (const auto& asset : compressed_assets()) paths.push_back(asset.path);
    return paths;
}

}  // namespace brivel::app
