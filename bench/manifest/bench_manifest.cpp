// Send manifest speed: one 1 GiB file against `openssl dgst -sha256` on the same file in the same run, and
// many small files. Prints the verdict figures last:
//   FIGURE manifest_vs_openssl <manifest throughput / openssl throughput>
//   FIGURE manifest_files_per_s <files of 4 KiB hashed per second>
// A failure ends the run with its text, and so does a phase that has not ended within its deadline.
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
#include "phase_watch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using brivel::bench::PhaseWatch;
using namespace std::chrono_literals;

// 1 << 30 bytes is 1 GiB.
constexpr std::size_t big_file_size = std::size_t{1} << 30;
// 10,000 files of 4096 bytes come to about 40 MiB in all.
constexpr int small_file_count = 10'000;
constexpr std::size_t small_file_size = 4096;
// Each timed figure is the best of this many runs, which damps one-off stalls.
constexpr int rounds = 3;
// Each phase takes seconds on a disk of this century; minutes mean it is stuck.
constexpr auto phase_limit = 600s;

// Owns a fresh folder under /tmp made by mkdtemp, which rewrites the XXXXXX in place so pattern
// then holds the real path. Removal is registered with the watch's failure handler as well as run
// by the destructor, so the folder is removed on a normal exit and on a failure alike.
class BenchFolder {
public:
    explicit BenchFolder(PhaseWatch& watch) {
        std::string pattern = "/tmp/brivel-bench-manifest-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) watch.fail(fmt::format("cannot make {}", pattern));
        path_ = pattern;
        // The lambda captures a copy of the path, not this object.
        watch.on_failure([path = path_] {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        });
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_random_file(PhaseWatch& watch, const fs::path& path, std::size_t size, std::mt19937_64& random) {
    // 1 << 17 words of 8 bytes make 1 MiB; each block is filled afresh, so no content repeats, and
    // a short file takes only the start of a block, e.g. 4096 bytes out of 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < size && out;) {
        for (auto& word : block) word = random();
        const std::size_t count = std::min(size - written, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
    // Closing before the check catches errors from the final flush as well as from the writes.
    out.close();
    if (!out) watch.fail(fmt::format("cannot write {}", path.string()));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds` runs of the manifest over `paths`.
double time_manifest(PhaseWatch& watch, const std::vector<fs::path>& paths, std::size_t expected_files) {
    // Starting at 1e100 lets the first round always set best.
    double best = 1e100;
    std::atomic<bool> cancel{false};
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        auto manifest = brivel::transfer::build_send_manifest(paths, cancel, [](std::uint64_t, std::uint64_t) {});
        const double elapsed = seconds_since(start);
        if (!manifest) watch.fail(manifest.error().display());
        // The manifest holds one entry per file, so a folder of 10,000 files must give exactly
        // 10,000.
        if (manifest->size() != expected_files) {
            watch.fail(fmt::format("{} files in the manifest, not {}", manifest->size(), expected_files));
        }
        best = std::min(best, elapsed);
    }
    return best;
}

double time_openssl(PhaseWatch& watch, const fs::path& file) {
    double best = 1e100;
    // The path is single-quoted for the shell and the digest output is discarded; only the exit
    // status is checked.
    const std::string command = fmt::format("openssl dgst -sha256 '{}' > /dev/null", file.native());
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        if (const int status = std::system(command.c_str()); status != 0) {
            watch.fail(fmt::format("\"{}\" ended with status {}", command, status));
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main() {
    PhaseWatch watch("bench_manifest");
    BenchFolder folder(watch);
    // A fixed seed gives the same file contents on every run.
    std::mt19937_64 random(20240607);

    const fs::path big = folder.path() / "one-gibibyte.bin";
    watch.begin("writing 1 GiB", phase_limit);
    write_random_file(watch, big, big_file_size, random);
    watch.begin("openssl dgst -sha256 of 1 GiB", phase_limit);
    // This first result is discarded, so both the measured openssl runs and the manifest read the
    // file from the page cache.
    time_openssl(watch, big);  // warms the page cache
    const double openssl_seconds = time_openssl(watch, big);
    watch.begin("the manifest of 1 GiB", phase_limit);
    const double manifest_seconds = time_manifest(watch, {big}, 1);
    watch.end();
    // 1073.741824 is the number of MB (10^6 bytes) in a GiB, so 1 GiB hashed in 0.5 s prints about
    // 2147 MB/s.
    const double gib = static_cast<double>(big_file_size) / (1 << 30);
    fmt::print("1 GiB file: manifest {:.3f} s ({:.0f} MB/s), openssl dgst -sha256 {:.3f} s ({:.0f} MB/s)\n",
               manifest_seconds, gib * 1073.741824 / manifest_seconds, openssl_seconds,
               gib * 1073.741824 / openssl_seconds);
    // The big file is removed before the small-file phase, so it takes no disk space during it.
    fs::remove(big);

    const fs::path many = folder.path() / "many";
    fs::create_directories(many);
    watch.begin(fmt::format("writing {} files", small_file_count), phase_limit);
    for (int i = 0; i < small_file_count; ++i) {
        // Names are zero-padded to five digits, 00000.bin to 09999.bin.
        write_random_file(watch, many / fmt::format("{:05}.bin", i), small_file_size, random);
    }
    watch.begin(fmt::format("the manifest of {} files", small_file_count), phase_limit);
    const double small_seconds = time_manifest(watch, {many}, small_file_count);
    watch.end();
    fmt::print("{} files of {} bytes: manifest {:.3f} s\n", small_file_count, small_file_size, small_seconds);

    // Both measures read the same bytes, so the time ratio equals the throughput ratio: openssl
    // 0.8 s against the manifest's 0.4 s prints 2.000, and above 1 means the manifest is faster.
    fmt::print("FIGURE manifest_vs_openssl {:.3f}\n", openssl_seconds / manifest_seconds);
    // E.g. 10,000 files in 0.5 s prints 20000.
    fmt::print("FIGURE manifest_files_per_s {:.0f}\n", small_file_count / small_seconds);
    return 0;
}
