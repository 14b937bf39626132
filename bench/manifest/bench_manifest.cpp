// Send manifest speed: one 1 GiB file against `openssl dgst -sha256` on the same file in the same run, and
// many small files. Prints the verdict figures last:
//   FIGURE manifest_vs_openssl <manifest throughput / openssl throughput>
//   FIGURE manifest_files_per_s <files of 4 KiB hashed per second>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brivel/transfer/send_manifest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t big_file_size = std::size_t{1} << 30;
constexpr int small_file_count = 10'000;
constexpr std::size_t small_file_size = 4096;
constexpr int rounds = 3;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = "/tmp/brivel-bench-manifest-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_random_file(const fs::path& path, std::size_t size, std::mt19937_64& random) {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        const std::size_t count = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds` runs of the manifest over `paths`.
double time_manifest(const std::vector<fs::path>& paths, std::size_t expected_files) {
    double best = 1e100;
    std::atomic<bool> cancel{false};
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        auto manifest = brivel::transfer::build_send_manifest(paths, cancel, [](std::uint64_t, std::uint64_t) {});
        const double elapsed = seconds_since(start);
        if (!manifest || manifest->size() != expected_files) {
            fmt::print(stderr, "manifest failed: {}\n", manifest ? "wrong file count" : manifest.error().display());
            std::exit(1);
        }
        best = std::min(best, elapsed);
    }
    return best;
}

double time_openssl(const fs::path& file) {
    double best = 1e100;
    const std::string command = fmt::format("openssl dgst -sha256 '{}' > /dev/null", file.native());
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            fmt::print(stderr, "openssl dgst failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main() {
    BenchFolder folder;
    std::mt19937_64 random(20240607);

    const fs::path big = folder.path() / "one-gibibyte.bin";
    write_random_file(big, big_file_size, random);
    time_openssl(big);  // warms the page cache
    const double openssl_seconds = time_openssl(big);
    const double manifest_seconds = time_manifest({big}, 1);
    const double gib = static_cast<double>(big_file_size) / (1 << 30);
    fmt::print("1 GiB file: manifest {:.3f} s ({:.0f} MB/s), openssl dgst -sha256 {:.3f} s ({:.0f} MB/s)\n",
               manifest_seconds, gib * 1073.741824 / manifest_seconds, openssl_seconds,
               gib * 1073.741824 / openssl_seconds);
    fs::remove(big);

    const fs::path many = folder.path() / "many";
    fs::create_directories(many);
    for (int i = 0; i < small_file_count; ++i) {
        write_random_file(many / fmt::format("{:05}.bin", i), small_file_size, random);
    }
    const double small_seconds = time_manifest({many}, small_file_count);
    fmt::print("{} files of {} bytes: manifest {:.3f} s\n", small_file_count, small_file_size, small_seconds);

    fmt::print("FIGURE manifest_vs_openssl {:.3f}\n", openssl_seconds / manifest_seconds);
    fmt::print("FIGURE manifest_files_per_s {:.0f}\n", small_file_count / small_seconds);
    return 0;
}
