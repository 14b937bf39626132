/*
 * Makes test files of pseudo-random bytes and compares a sent tree with a received one.
 * write_random_file fills a file block by block from a seeded generator, and write_many_files
 * calls it with seed + i for file i, so no two files match. tree_difference lists both trees with
 * list_files and checks names and sizes first. It then calls file_difference on each file to find
 * the first byte that differs. tree_size sums the same listing.
 */
#include "file_tree.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace brivel::e2e {
namespace {

constexpr std::string_view partial_folder_name = ".brivel-partial";
// 1 << 20 bytes, the block in which files are both written and compared.
constexpr std::size_t block_size = 1 << 20;

// splitmix64: fast, and good enough that no two blocks of a file look alike.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Relative name -> size of every regular file, without the partial folder.
std::map<std::string, std::uint64_t> list_files(const std::filesystem::path& root) {
    std::map<std::string, std::uint64_t> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        // The partial folder is skipped whole: disable_recursion_pending stops the iterator from
        // entering it, so no file inside it is listed.
        if (it->is_directory() && it->path().filename() == partial_folder_name) {
            it.disable_recursion_pending();
            continue;
        }
        // generic_string uses '/' separators, so names from both trees compare equal. The sorted
        // map makes tree_difference report the first difference in name order.
        if (it->is_regular_file()) files[it->path().lexically_relative(root).generic_string()] = it->file_size();
    }
    return files;
}

}  // namespace

void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(fmt::format("cannot create {}", path.string()));
    std::vector<std::uint64_t> block(block_size / sizeof(std::uint64_t));
    std::uint64_t state = seed * 0x2545f4914f6cdd1dULL + 1;
    // Every block gets fresh words from the generator, and the last one is cut short. For example,
    // 2.5 MiB is written as 1 MiB, 1 MiB and 0.5 MiB. A size of 0 leaves an empty file.
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) word = next_random(state);
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block_size));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        left -= static_cast<std::uint64_t>(n);
    }
    // Failed writes only set the stream state, so this one check after flushing catches a failure
    // of any write above.
    if (!out.flush()) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

void write_many_files(const std::filesystem::path& folder, std::size_t count, std::uint64_t size, std::uint64_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto name = fmt::format("f{:05}.bin", i);
        // Above 1,000 files, file i goes to folder i / 1000. For example, i = 1234 gives
        // d001/f01234.bin.
        const auto path = count > 1000 ? folder / fmt::format("d{:03}", i / 1000) / name : folder / name;
        write_random_file(path, size, seed + i);
    }
}

std::optional<std::string> file_difference(const std::filesystem::path& expected, const std::filesystem::path& actual) {
    std::ifstream a(expected, std::ios::binary);
    std::ifstream b(actual, std::ios::binary);
    if (!a) return fmt::format("cannot open {}", expected.string());
    if (!b) return fmt::format("cannot open {}", actual.string());
    std::vector<char> left(block_size), right(block_size);
    // Both files are read in equal blocks, and the mismatch offset adds the bytes already matched.
    // For example, position 1048576 and index 10 give byte 1048586. Two empty reads at once mean
    // both files ended together.
    for (std::uint64_t position = 0;;) {
        a.read(left.data(), static_cast<std::streamsize>(left.size()));
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        const auto got_a = static_cast<std::size_t>(a.gcount());
        const auto got_b = static_cast<std::size_t>(b.gcount());
        const auto common = std::min(got_a, got_b);
        const auto mismatch =
            std::mismatch(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(common), right.begin());
        if (mismatch.first != left.begin() + static_cast<std::ptrdiff_t>(common)) {
            return fmt::format("{} differs at byte {}", actual.string(),
                               position + static_cast<std::uint64_t>(mismatch.first - left.begin()));
        }
        if (got_a != got_b) return fmt::format("{} has a different length", actual.string());
        if (got_a == 0) return std::nullopt;
        position += got_a;
    }
}

std::optional<std::string> tree_difference(const std::filesystem::path& expected, const std::filesystem::path& actual) {
    std::error_code error;
    // The error_code keeps is_directory from throwing when `actual` does not exist.
    if (!std::filesystem::is_directory(actual, error)) return fmt::format("{} is not a folder", actual.string());
    const auto want = list_files(expected);
    const auto have = list_files(actual);
    // Names and sizes are checked before any content, so a missing or short file is reported
    // without reading its bytes.
    for (const auto& [name, size] : want) {
        const auto found = have.find(name);
        if (found == have.end()) return fmt::format("{} is missing", name);
        if (found->second != size) return fmt::format("{} has {} bytes, not {}", name, found->second, size);
    }
    for (const auto& [name, size] : have) {
        if (!want.contains(name)) return fmt::format("{} was not sent", name);
    }
    for (const auto& [name, size] : want) {
        if (auto difference = file_difference(expected / name, actual / name)) return difference;
    }
    return std::nullopt;
}

TreeSize tree_size(const std::filesystem::path& folder) {
    TreeSize size;
    for (const auto& [name, bytes] : list_files(folder)) {
        size.bytes += bytes;
        ++size.files;
    }
    return size;
}

}  // namespace brivel::e2e
