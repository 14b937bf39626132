/*
 * Checks the interface's embedded asset table against the build output folder and the lookup rules
 * behind it. The first two tests walk the real build: every built file must be in the table,
 * decompress to the same bytes and carry the type `content_type_for` gives its extension, and
 * paths not in the table must come back as the index page. `OwnTable` then builds a small Brotli
 * table in the test itself, so `find_asset_in` can be checked on paths the build lacks: exact path
 * first, then the path with ".html", then "/index.html", and no asset from an entry that does not
 * decompress to its promised size. The last test pins the extension-to-type mapping on its own.
 */
#include "brivel/app/shell/embedded_assets.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "file_contents.hpp"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;

// The build output folder, set by a compile definition; the expected bytes of every asset are read
// from here.
const fs::path dist = BRIVEL_EMBEDDED_UI_DIST;

// The file's bytes as a string, so they can be compared with an asset's body.
std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Every file of the build output under its path with a leading "/".
std::set<std::string> dist_paths() {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        // Only regular files count, so folders add no key; `lexically_relative` plus
        // `generic_string` turn `dist/assets/app.js` into "/assets/app.js" with forward slashes on
        // every platform, the same form the lookups take.
        if (entry.is_regular_file()) paths.insert("/" + entry.path().lexically_relative(dist).generic_string());
    }
    return paths;
}

TEST(EmbeddedAssets, EveryFileOfTheBuildIsServedByteForByteWithItsType) {
    const auto paths = dist_paths();
    ASSERT_TRUE(paths.contains("/index.html"));
    ASSERT_GE(paths.size(), 3u) << "the page, its script and its style sheet";
    const auto embedded = embedded_asset_paths();
    // Comparing whole sets checks both directions at once: no built file is missing from the table
    // and the table holds nothing the build lacks.
    EXPECT_EQ(std::set<std::string>(embedded.begin(), embedded.end()), paths);

    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto asset = find_embedded_asset(path);
        ASSERT_TRUE(asset.has_value());
        // `substr(1)` drops the leading "/": joining `dist` with a path that has a root would not
        // stay under `dist`.
        EXPECT_TRUE(asset->body == read_text(dist / path.substr(1)));
        // The table's type must be what the extension rule gives; the two checks below also pin
        // the exact text for scripts and style sheets.
        EXPECT_EQ(asset->content_type, content_type_for(path));
        if (path.ends_with(".js")) {
            EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8");
        }
        if (path.ends_with(".css")) {
            EXPECT_EQ(asset->content_type, "text/css; charset=utf-8");
        }
    }
    EXPECT_EQ(find_embedded_asset("/index.html")->content_type, "text/html; charset=utf-8");
}

// None of these paths names a table entry as it stands (empty, trailing slash, no leading slash,
// other case, a ".." step, a missing asset), so each must resolve to the index body; "/index" gets
// there through the ".html" rule.
TEST(EmbeddedAssets, APathNotInTheTableFallsBackToItsHtmlPageThenToTheIndex) {
    const auto index = read_text(dist / "index.html");
    for (std::string_view path : {"/", "", "/index", "/settings", "/assets/missing.js", "/index.html/", "index.html",
                                  "/ASSETS", "/../index.html"}) {
        SCOPED_TRACE(path);
        const auto asset = find_embedded_asset(path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_TRUE(asset->body == index);
        // The answer carries the type of what is served, not of what was asked for.
        EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
    }
}

std::vector<unsigned char> brotli(std::string_view plain) {
    // `size` starts as the worst-case output size; on success `BrotliEncoderCompress` overwrites
    // it with the real length, which the `resize` below then trims to.
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::vector<unsigned char> bytes(size);
    const bool done =
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                              reinterpret_cast<const std::uint8_t*>(plain.data()), &size, bytes.data());
    EXPECT_TRUE(done);
    bytes.resize(size);
    return bytes;
}

// A table made here, with files the interface's build does not have.
class OwnTable {
public:
    // The table row is built from the entry after it is stored, not from the arguments; `path` has
    // already been moved into the entry by then.
    void add(std::string path, std::string_view plain) {
        const auto& entry = entries_.emplace_back(Entry{std::move(path), brotli(plain), plain.size()});
        table_.push_back({entry.path, entry.compressed, entry.plain_size});
    }
    // Returned by reference so a test can damage a row in place.
    std::vector<CompressedAsset>& table() { return table_; }

private:
    struct Entry {
        std::string path;
        std::vector<unsigned char> compressed;
        std::size_t plain_size;
    };
    std::deque<Entry> entries_;  // a deque keeps the entries in place as more are added
    std::vector<CompressedAsset> table_;
};

TEST(EmbeddedAssets, TheExactPathThenThePathWithHtmlThenTheIndex) {
    OwnTable own;
    own.add("/about.html", "about page");
    own.add("/about", "about without type");
    own.add("/guide.html", "guide page");
    own.add("/index.html", "index page");
    own.add("/assets/app.js", "script");
    struct Case {
        std::string_view path;
        std::string_view body;
        std::string_view type;
    };
    // "/about" has both an exact entry and an "/about.html" entry, and the exact one wins with the
    // type of a path without an extension; "/assets/app" has no "/assets/app.html", and
    // "/assets/app.js.html" is not trimmed back to the script, so both end at the index.
    const Case cases[] = {
        {"/about", "about without type", "application/octet-stream"},  // the exact path comes first
        {"/guide", "guide page", "text/html; charset=utf-8"},
        {"/guide.html", "guide page", "text/html; charset=utf-8"},
        {"/assets/app.js", "script", "text/javascript; charset=utf-8"},
        {"/assets/app", "index page", "text/html; charset=utf-8"},
        {"/assets/app.js.html", "index page", "text/html; charset=utf-8"},
        {"/", "index page", "text/html; charset=utf-8"},
    };
    for (const auto& [path, body, type] : cases) {
        const auto asset = find_asset_in(own.table(), path);
        ASSERT_TRUE(asset.has_value()) << path;
        EXPECT_EQ(asset->body, body) << path;
        EXPECT_EQ(asset->content_type, type) << path;
    }
}

TEST(EmbeddedAssets, NothingWithoutAnIndexOrFromADamagedEntry) {
    OwnTable own;
    own.add("/page.html", "page");
    // This table has no "/index.html", so a path that neither matches nor gains a match with
    // ".html" yields nothing at all.
    EXPECT_FALSE(find_asset_in(own.table(), "/missing").has_value());
    EXPECT_TRUE(find_asset_in(own.table(), "/page").has_value());
    own.table()[0].plain_size += 1;  // the entry no longer decompresses to what it promises
    // A plain size one byte too large must make the lookup give no asset rather than a short body.
    EXPECT_FALSE(find_asset_in(own.table(), "/page").has_value());
    // An empty table yields nothing even for the index path.
    EXPECT_FALSE(find_asset_in({}, "/index.html").has_value());
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // Matching is by the final extension only and is case-sensitive: "/file.JS" and
    // "/folder.js/file" fall to the default type, as do a path without an extension and one with
    // an unlisted extension such as ".woff2".
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-oFLT8rSQ.js", "text/javascript; charset=utf-8"},
        {"/assets/index-m24Bv29Z.css", "text/css; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
        {"/icons/32x32.png", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/manifest.json", "application/json"},
        {"/assets/font.woff2", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/folder.js/file", "application/octet-stream"},
        {"/file.JS", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace brivel::app
