// A PC whose network forces the TCP relay must not fill its disk with logs: under the default filter
// ("info,transport=debug") the relay adapter's lines about each datagram are held to a few a second, each
// telling how many like it were left out. Two PCs, each a program of its own, send a large file through our
// TCP relay; their log files are read afterwards. BRIVEL_RELAY_LOG_MIB sets the size sent (default 256 MiB).
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "brivel/app/state/data_dir.hpp"
#include "brivel/transport/quic_settings.hpp"
#include "file_tree.hpp"
#include "hidden_candidates_proxy.hpp"
#include "pc_process.hpp"
#include "ready_wait.hpp"
#include "scoped_environment.hpp"
#include "scratch_folder.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view adapter_prefix = " DEBUG transport::relay: relay adapter";
constexpr std::string_view left_out_field = " left_out=";
constexpr std::string_view exit_message = "relay adapter forwarding loop exited";
// One line a second for each of the adapter's three kinds of line, for the one adapter of each PC's session;
// twice that leaves room for a bridge of a failed attempt.
constexpr std::size_t adapter_lines_per_second = 6;

std::uint64_t size_from_environment() {
    const char* value = std::getenv("BRIVEL_RELAY_LOG_MIB");
    const auto mib = value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : 256;
    return std::max<std::uint64_t>(mib, 8) << 20;
}

std::vector<std::string> log_lines(const std::filesystem::path& pc_folder) {
    std::vector<std::string> lines;
    const auto folder = pc_folder / "pc" / "local" / app::product_folder_name / "logs";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    }
    return lines;
}

// What one PC's log holds of a transfer, and what it would have held with one line for every datagram.
struct LogVolume {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t adapter_lines = 0;
    std::uint64_t lines_with_left_out = 0;
    std::uint64_t most_adapter_lines_in_a_second = 0;
    std::uint64_t seconds = 0;  // calendar seconds from the first to the last adapter line, both counted
    std::uint64_t unthrottled_bytes = 0;
    std::uint64_t unthrottled_adapter_lines = 0;

    // Every admitted adapter line stands for itself and for the lines of its kind left out before it, which
    // were the same line with other numbers: without the throttle each of them would have been written. The
    // adapter's last line counts those left out at its end.
    void add(const std::string& line) {
        bytes += line.size() + 1;
        ++lines;
        if (line.find(adapter_prefix) == std::string::npos) {
            unthrottled_bytes += line.size() + 1;
            return;
        }
        ++adapter_lines;
        ++per_second[line.substr(0, 19)];
        std::uint64_t left_out = 0;
        auto shown_length = line.size();
        if (const auto at = line.find(left_out_field); at != std::string::npos) {
            ++lines_with_left_out;
            left_out = std::strtoull(line.c_str() + at + left_out_field.size(), nullptr, 10);
            shown_length = at;
        }
        unthrottled_adapter_lines += left_out + 1;
        if (line.find(exit_message) != std::string::npos) {
            unthrottled_bytes += shown_length + 1;
            left_out_at_exit += left_out;
            return;
        }
        unthrottled_bytes += (left_out + 1) * (shown_length + 1);
        datagram_line_bytes += shown_length + 1;
        ++datagram_lines;
    }

    void finish() {
        for (const auto& [second, count] : per_second) {
            most_adapter_lines_in_a_second = std::max<std::uint64_t>(most_adapter_lines_in_a_second, count);
        }
        seconds = per_second.empty() ? 0 : seconds_between(per_second.begin()->first, per_second.rbegin()->first) + 1;
        if (datagram_lines > 0) unthrottled_bytes += left_out_at_exit * datagram_line_bytes / datagram_lines;
    }

private:
    // Both texts "YYYY-MM-DDTHH:MM:SS" of the same day.
    static std::uint64_t seconds_between(const std::string& first, const std::string& last) {
        const auto clock = [](const std::string& text) {
            return std::stoull(text.substr(11, 2)) * 3600 + std::stoull(text.substr(14, 2)) * 60 +
                   std::stoull(text.substr(17, 2));
        };
        return first.substr(0, 10) == last.substr(0, 10) ? clock(last) - clock(first) : 86'400;
    }

    std::map<std::string, std::uint64_t> per_second;
    std::uint64_t datagram_lines = 0;
    std::uint64_t datagram_line_bytes = 0;
    std::uint64_t left_out_at_exit = 0;
};

TEST(RelayLogVolume, TcpRelayedTransferLogsAFewAdapterLinesASecondAndCountsTheRest) {
    const auto size = size_from_environment();
    test::ScratchFolder scratch;
    test::ScopedEnvironment environment;
    auto servers = TestServers::start(RelayList::DeadUdpThenTcp, {}, scratch / "servers");
    ASSERT_TRUE(servers) << servers.error();
    HiddenCandidatesProxy proxy(servers->url());  // no direct path: the session must take the TCP relay
    environment.set("BRIVEL_SIGNALING_URL", proxy.url());
    environment.set("BRIVEL_STUN", "none");
    environment.unset("BRIVEL_LOG");  // the program's default filter, as users have it

    auto sender = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, scratch / "sender");
    ASSERT_TRUE(sender) << sender.error();
    auto receiver = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, scratch / "receiver");
    ASSERT_TRUE(receiver) << receiver.error();
    ASSERT_TRUE(sender->save_place(receiver->id(), receiver->password()));
    const auto file = scratch / "source" / "disk.img";
    write_random_file(file, size, 7);

    auto queued = sender->send(receiver->id(), {file});
    ASSERT_TRUE(queued) << queued.error();
    auto sent = sender->wait(queued->id, 600s);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "done") << sent->message;
    EXPECT_TRUE(sent->relay);
    auto received = receiver->incoming(1, 60s);
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(file_difference(file, receiver->receive_dir() / "disk.img"), std::nullopt);
    const auto transfer_seconds = static_cast<double>(sent->ended_at - sent->transferring_at) / 1e9;
    // The adapters of a finished session live on until the relay drops the idle pair; the relay going away
    // ends them now, and each one's last line counts what it left out at its end.
    std::ifstream relay_log(scratch / "servers" / "relay.log");
    const std::string relay_text{std::istreambuf_iterator<char>(relay_log), {}};
    EXPECT_NE(relay_text.find("brivel_relay::tcp: client joined; pair complete"), std::string::npos) << relay_text;
    servers->relay().kill();
    for (const auto* folder : {&sender->folder(), &receiver->folder()}) {
        const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(30s);
        const auto adapter_ended = [&] {
            for (const auto& line : log_lines(*folder)) {
                if (line.find(exit_message) != std::string::npos) return true;
            }
            return false;
        };
        while (!adapter_ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(adapter_ended()) << folder->string() << ": the relay adapter did not end";
    }
    sender->quit();  // the log writer drains its queue when the program ends
    receiver->quit();

    const double gib = static_cast<double>(size) / (1ull << 30);
    std::printf("relayed %.0f MiB through the TCP relay in %.1f s\n", static_cast<double>(size) / (1 << 20),
                transfer_seconds);
    for (const auto& [name, folder] : {std::pair{"sender", scratch / "sender"}, {"receiver", scratch / "receiver"}}) {
        LogVolume volume;
        const auto lines = log_lines(folder);
        for (const auto& line : lines) volume.add(line);
        volume.finish();
        std::printf(
            "%s: %llu log lines, %llu bytes (%llu adapter lines, at most %llu in one second, over %llu s); "
            "with a line for every datagram %llu bytes in %llu adapter lines\n",
            name, static_cast<unsigned long long>(volume.lines), static_cast<unsigned long long>(volume.bytes),
            static_cast<unsigned long long>(volume.adapter_lines),
            static_cast<unsigned long long>(volume.most_adapter_lines_in_a_second),
            static_cast<unsigned long long>(volume.seconds), static_cast<unsigned long long>(volume.unthrottled_bytes),
            static_cast<unsigned long long>(volume.unthrottled_adapter_lines));
        std::printf(
            "FIGURE relay_log_bytes_per_gib_%s %.0f\nFIGURE relay_log_bytes_per_gib_%s_one_line_per_datagram "
            "%.0f\n",
            name, static_cast<double>(volume.bytes) / gib, name, static_cast<double>(volume.unthrottled_bytes) / gib);

        EXPECT_GT(volume.adapter_lines, 0u) << name;
        EXPECT_GT(volume.lines_with_left_out, 0u) << name << ": no line tells how many were left out";
        EXPECT_LE(volume.most_adapter_lines_in_a_second, adapter_lines_per_second) << name;
        EXPECT_LE(volume.adapter_lines, adapter_lines_per_second * volume.seconds) << name;
        // Beyond the adapter, a transfer logs a few dozen lines of its own, whatever its size.
        EXPECT_LE(volume.lines, volume.adapter_lines + 200) << name;
        // Left unchecked, the adapter would have written a line for every datagram, and the file alone took more
        // than one datagram for every full QUIC datagram of its bytes: the lines left out are all counted.
        EXPECT_GT(volume.unthrottled_adapter_lines, size / transport::quic_datagram_size) << name;
        if (HasFailure() && lines.size() < 1'000) {
            for (const auto& line : lines) std::printf("%s log: %s\n", name, line.c_str());
        }
    }
}

}  // namespace
}  // namespace brivel::e2e
