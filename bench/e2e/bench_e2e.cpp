// bench_e2e: how long a send job takes from being queued to the receiver's verified, moved files, for 1 GiB
// of random data and for 10,000 files of 4 KiB, directly and through the UDP relay; each PC is a
// brivel-test-pc process of its own, the servers are ours on 127.0.0.1. The same data then goes through
// rsync over ssh (with and without --fsync) and scp to a private sshd on 127.0.0.1. Prints each run's time,
// MB/s (10^6 bytes) and files/s, where the time of a send job went (dispatch, hashing, connecting,
// transferring), the CPU time of both PCs and the receiver's peak memory; then the floor that the protocol
// leaves (hashing the file alone plus one session alone carrying its bytes, both measured in the same run), and
// the verdict figures.
//   bench_e2e [--quick] [--keep] [--direct-big N]
//     --quick: 64 MiB and 1,000 files; --keep: leave the data folder; --direct-big N: only N direct sends of the
//     big file and the floor, for profiling (no verdict figures)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_tree.hpp"
#include "floor.hpp"
#include "hidden_candidates_proxy.hpp"
#include "pc_process.hpp"
#include "phase_watch.hpp"
#include "process_usage.hpp"
#include "ssh_baseline.hpp"
#include "test_servers.hpp"

namespace {

using namespace brivel;
using namespace std::chrono_literals;
using bench::cpu_seconds;

struct Data {
    std::filesystem::path big;    // one file
    std::filesystem::path small;  // a folder of many files
    e2e::TreeSize big_size;
    e2e::TreeSize small_size;
};

struct Result {
    double seconds = 0;
    e2e::TreeSize size;
    double sender_cpu = 0;        // CPU seconds of the sending PC during the run
    double receiver_cpu = 0;      // and of the receiving PC
    double receiver_peak_mb = 0;  // the receiving PC's peak resident memory during the run (10^6 bytes)
    double cpu_per_gib(double cpu) const {
        return size.bytes > 0 ? cpu * static_cast<double>(1ull << 30) / static_cast<double>(size.bytes) : 0;
    }
    double mb_per_second() const { return seconds > 0 ? static_cast<double>(size.bytes) / 1e6 / seconds : 0; }
    double files_per_second() const { return seconds > 0 ? static_cast<double>(size.files) / seconds : 0; }
};

// The deadlines of the phases: a send job waits at most 900 s for its end and 120 s for the receiver's, and each
// PC 30 s to start; the floor and a copy over ssh take seconds to a minute.
constexpr std::chrono::seconds send_limit = 1200s;
constexpr std::chrono::seconds floor_limit = 600s;
constexpr std::chrono::seconds copy_limit = 900s;

// Ends the run; thrown so that the servers and PCs stop on the way out.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

template <typename T>
T need(std::expected<T, std::string> value, std::string_view what) {
    if (!value) fail(fmt::format("{}: {}", what, value.error()));
    return std::move(*value);
}

// Starts a new peak of the process's resident memory from its present size.
void reset_peak_memory(pid_t pid) {
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

// The peak of the process's resident memory since the last reset, in 10^6 bytes.
double peak_memory_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024 / 1e6;
    }
    return 0;
}

double seconds_between(std::uint64_t from_ns, std::uint64_t to_ns) {
    return from_ns == 0 || to_ns < from_ns ? 0 : static_cast<double>(to_ns - from_ns) / 1e9;
}

// A sender and a receiver process that know each other.
struct Pair {
    e2e::PcProcess receiver;
    e2e::PcProcess sender;
    std::size_t received = 0;  // incoming jobs so far
};

Pair start_pair(const std::filesystem::path& folder, const std::string& url) {
    ::setenv("BRIVEL_SIGNALING_URL", url.c_str(), 1);
    std::vector<std::string> arguments;
    if (const char* threads = std::getenv("BRIVEL_BENCH_PC_THREADS")) arguments = {"--threads", threads};
    auto receiver = need(e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "receiver", {}, arguments), "receiver");
    auto sender = need(e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder / "sender", {}, arguments), "sender");
    if (auto saved = sender.save_place(receiver.id(), receiver.password()); !saved) fail(saved.error());
    return Pair{std::move(receiver), std::move(sender)};
}

// One send job, timed from queueing to the receiver's job ending done; the files are checked afterwards and
// the received copy removed.
Result send_once(Pair& pair, const std::filesystem::path& source, const e2e::TreeSize& size, const std::string& label,
                 bool expect_relay) {
    // Each send starts with nothing left to write back from what came before (the data made, the last run).
    ::sync();
    const double sender_cpu = cpu_seconds(pair.sender.pid());
    const double receiver_cpu = cpu_seconds(pair.receiver.pid());
    reset_peak_memory(pair.receiver.pid());
    const auto queued = need(pair.sender.send(pair.receiver.id(), {source}), label);
    const auto sent = need(pair.sender.wait(queued.id, 900s), label);
    if (sent.status != "done") fail(fmt::format("{}: the send ended {}: {}", label, sent.status, sent.message));
    const auto incoming = need(pair.receiver.incoming(++pair.received, 120s), label);
    const auto& received = incoming.back();
    if (received.status != "done")
        fail(fmt::format("{}: the receive ended {}: {}", label, received.status, received.message));
    if (sent.relay != expect_relay) fail(fmt::format("{}: the route was not the expected one", label));

    Result result{seconds_between(queued.queued_at, received.ended_at), size};
    result.sender_cpu = cpu_seconds(pair.sender.pid()) - sender_cpu;
    result.receiver_cpu = cpu_seconds(pair.receiver.pid()) - receiver_cpu;
    result.receiver_peak_mb = peak_memory_mb(pair.receiver.pid());
    fmt::print(
        "  {:<28} {:8.2f} s {:9.1f} MB/s {:9.0f} files/s | dispatch {:.2f} s, hashing {:.2f} s, "
        "connecting {:.2f} s, transferring {:.2f} s | CPU sender {:.1f} s, receiver {:.1f} s | receiver peak "
        "{:.0f} MB\n",
        label, result.seconds, result.mb_per_second(), result.files_per_second(),
        seconds_between(queued.queued_at, sent.preparing_at), seconds_between(sent.preparing_at, sent.connecting_at),
        seconds_between(sent.connecting_at, sent.transferring_at),
        seconds_between(sent.transferring_at, received.ended_at), result.sender_cpu, result.receiver_cpu,
        result.receiver_peak_mb);
    std::fflush(stdout);

    const auto arrived = pair.receiver.receive_dir() / source.filename();
    const auto difference = std::filesystem::is_directory(source) ? e2e::tree_difference(source, arrived)
                                                                  : e2e::file_difference(source, arrived);
    if (difference) fail(fmt::format("{}: {}", label, *difference));
    std::filesystem::remove_all(arrived);
    return result;
}

Result copy_once(const std::expected<std::chrono::nanoseconds, std::string>& took, const e2e::TreeSize& size,
                 const std::filesystem::path& target, const std::string& label) {
    if (!took) fail(fmt::format("{}: {}", label, took.error()));
    Result result{std::chrono::duration<double>(*took).count(), size};
    fmt::print("  {:<28} {:8.2f} s {:9.1f} MB/s {:9.0f} files/s\n", label, result.seconds, result.mb_per_second(),
               result.files_per_second());
    std::fflush(stdout);
    std::filesystem::remove_all(target);
    return result;
}

Data make_data(const std::filesystem::path& folder, bool quick) {
    Data data{folder / "big.bin", folder / "small", {}, {}};
    e2e::write_random_file(data.big, quick ? (64ull << 20) : (1ull << 30), 1);
    e2e::write_many_files(data.small, quick ? 1000 : 10'000, 4096, 2);
    data.big_size = {std::filesystem::file_size(data.big), 1};
    data.small_size = e2e::tree_size(data.small);
    return data;
}

}  // namespace

int run(int argc, char** argv) {
    bool quick = false;
    bool keep = false;
    int direct_big_only = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--quick") {
            quick = true;
        } else if (argument == "--keep") {
            keep = true;
        } else if (argument == "--direct-big" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            direct_big_only = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_e2e [--quick] [--keep] [--direct-big N]\n");
            return 2;
        }
    }
    // Everything stays on this machine.
    ::setenv("BRIVEL_STUN", "none", 1);

    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-bench-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the data folder");
    const std::filesystem::path folder = pattern;
    struct Removal {
        std::filesystem::path folder;
        bool keep;
        ~Removal() {
            std::error_code ignored;
            if (!keep) std::filesystem::remove_all(folder, ignored);
        }
    } removal{folder, keep};
    // The harness bounds every wait for a PC; the phases bound the rest (the floor's session, the copies over
    // ssh) and the run as a whole. The PCs and servers end with this process.
    bench::PhaseWatch watch("bench_e2e");
    watch.on_failure([&] {
        std::error_code ignored;
        if (!keep) std::filesystem::remove_all(folder, ignored);
    });

    fmt::print("data in {}\n", folder.string());
    watch.begin("making the data", 10min);
    const auto data = make_data(folder / "data", quick);
    watch.end();
    const auto big_label = quick ? std::string("64 MiB") : std::string("1 GiB");
    const auto small_label = fmt::format("{} x 4 KiB", data.small_size.files);

    auto servers = need(e2e::TestServers::start(e2e::RelayList::UdpThenTcp, {}, folder / "servers"), "servers");
    if (direct_big_only > 0) {
        fmt::print("send job, direct, {} times:\n", direct_big_only);
        watch.begin("send job, direct", send_limit * direct_big_only, [] { return std::string("the send jobs"); });
        auto pair = start_pair(folder / "direct", servers.url());
        for (int i = 0; i < direct_big_only; ++i) send_once(pair, data.big, data.big_size, big_label, false);
        pair.sender.quit();
        pair.receiver.quit();
        watch.begin("the floor", floor_limit, [] { return std::string("hashing alone or one session alone"); });
        const double hashing = need(bench::hashing_seconds(data.big), "hashing alone");
        const double session = bench::session_seconds(watch, data.big_size.bytes);
        watch.end();
        fmt::print("the floor: hashing {:.2f} s + one session {:.2f} s = {:.2f} s\n", hashing, session,
                   hashing + session);
        return 0;
    }
    e2e::HiddenCandidatesProxy no_direct_path(servers.url());

    std::map<std::string, Result> results;
    struct Route {
        std::string name;  // "direct", "relay": the results' keys and the PCs' folder
        std::string title;
        std::string url;  // the signaling address the PCs use
        bool relayed;
    };
    for (const Route& route : {Route{"direct", "send job, direct", servers.url(), false},
                               Route{"relay", "send job, through the UDP relay", no_direct_path.url(), true}}) {
        fmt::print("{}:\n", route.title);
        watch.begin(route.title, send_limit * 2, [] { return std::string("the send jobs"); });
        auto pair = start_pair(folder / route.name, route.url);
        results[route.name + " big"] = send_once(pair, data.big, data.big_size, big_label, route.relayed);
        results[route.name + " small"] = send_once(pair, data.small, data.small_size, small_label, route.relayed);
        pair.sender.quit();
        pair.receiver.quit();
        watch.end();
    }
    fmt::print("the floor, on this machine now:\n");
    watch.begin("the floor", floor_limit,
                [] { return std::string("hashing alone, one session alone or writing alone"); });
    const double hashing = need(bench::hashing_seconds(data.big), "hashing alone");
    const double session = bench::session_seconds(watch, data.big_size.bytes);
    const double disk = need(bench::disk_seconds(folder, data.big_size.bytes), "writing alone");
    watch.end();
    const double floor = hashing + session;
    fmt::print("  hashing {} alone {:8.2f} s\n  one session, {} {:8.2f} s {:9.1f} MB/s\n", big_label, hashing,
               big_label, session, static_cast<double>(data.big_size.bytes) / 1e6 / session);
    fmt::print("  writing and flushing {} {:8.2f} s {:9.1f} MB/s\n", big_label, disk,
               static_cast<double>(data.big_size.bytes) / 1e6 / disk);
    std::fflush(stdout);
    {
        fmt::print("ssh to a private sshd on 127.0.0.1:\n");
        auto sshd = need(bench::PrivateSshd::start(folder / "ssh"), "sshd");
        const auto target = folder / "ssh-target";
        // Each copy is a phase of its own: a copy that hangs ends the run, and sshd ending with it ends the copy.
        const auto copy = [&](const std::string& key, const std::string& label, const e2e::TreeSize& size,
                              auto run_copy) {
            watch.begin(label, copy_limit, [] { return std::string("the copy to end (ssh.log in the data folder)"); });
            results[key] = copy_once(run_copy(), size, target, label);
            watch.end();
        };
        copy("rsync big", "rsync -e ssh " + big_label, data.big_size,
             [&] { return sshd.rsync(data.big, target, false); });
        copy("rsync fsync big", "rsync --fsync " + big_label, data.big_size,
             [&] { return sshd.rsync(data.big, target, true); });
        copy("scp big", "scp aes128-gcm " + big_label, data.big_size, [&] { return sshd.scp(data.big, target); });
        copy("rsync small", "rsync -e ssh " + small_label, data.small_size,
             [&] { return sshd.rsync(data.small, target, false); });
        copy("rsync fsync small", "rsync --fsync " + small_label, data.small_size,
             [&] { return sshd.rsync(data.small, target, true); });
        copy("scp small", "scp aes128-gcm " + small_label, data.small_size,
             [&] { return sshd.scp(data.small, target); });
    }

    const auto ratio = [&](const std::string& ours, const std::string& theirs, bool files) {
        const auto& a = results.at(ours);
        const auto& b = results.at(theirs);
        const double x = files ? a.files_per_second() : a.mb_per_second();
        const double y = files ? b.files_per_second() : b.mb_per_second();
        return y > 0 ? x / y : 0;
    };
    fmt::print("FIGURE e2e_1gib_vs_rsync_ssh {:.3f}\n", ratio("direct big", "rsync big", false));
    fmt::print("FIGURE e2e_1gib_vs_scp {:.3f}\n", ratio("direct big", "scp big", false));
    const auto& direct_big = results.at("direct big");
    fmt::print("FIGURE e2e_1gib_vs_floor {:.3f}\n", direct_big.seconds > 0 ? floor / direct_big.seconds : 0);
    // With the disk slower than the session, the flush that every received file needs sets the pace instead.
    fmt::print("FIGURE e2e_1gib_vs_floor_with_disk {:.3f}\n",
               direct_big.seconds > 0 ? (hashing + std::max(session, disk)) / direct_big.seconds : 0);
    fmt::print("FIGURE e2e_1gib_sender_cpu_s_per_gib {:.2f}\n", direct_big.cpu_per_gib(direct_big.sender_cpu));
    fmt::print("FIGURE e2e_1gib_receiver_cpu_s_per_gib {:.2f}\n", direct_big.cpu_per_gib(direct_big.receiver_cpu));
    fmt::print("FIGURE e2e_1gib_receiver_peak_rss_mb {:.0f}\n", direct_big.receiver_peak_mb);
    fmt::print("FIGURE e2e_10k_vs_rsync_ssh_fsync {:.3f}\n", ratio("direct small", "rsync fsync small", true));
    fmt::print("FIGURE e2e_relay_vs_direct {:.3f}\n", ratio("relay big", "direct big", false));
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_e2e: %s\n", error.what());
        return 1;
    }
}
