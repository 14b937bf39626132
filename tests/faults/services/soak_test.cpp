// Two PCs, each a program of its own, send many small folders to each other while the test cancels some jobs at
// random moments and queues some of those again: every job must end, each side's history must hold exactly one
// record for every job that ended done or failed, and both PCs must give back the descriptors and the memory
// that the run took. BRIVEL_SOAK_FOLDERS sets the number of folders (both directions together; the default
// runs in about a minute), BRIVEL_SOAK_SEED the random choices.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brivel/app/state/data_dir.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "pc_resources.hpp"
#include "ready_wait.hpp"
#include "scoped_environment.hpp"
#include "scratch_folder.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t default_folders = 60;
constexpr std::uint64_t default_seed = 19;
// Jobs queued and not yet ended on one side at any time: enough that a cancel often meets a queued job, few
// enough that the run's length follows the number of folders.
constexpr std::size_t outstanding_limit = 8;
constexpr std::size_t warm_up_folders = 4;
// Of every job: the chance that the test cancels it, and of every cancelled job the chance that it is queued
// again.
constexpr double cancel_chance = 0.15;
constexpr double retry_chance = 0.5;

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    return std::strtoull(value, nullptr, 10);
}

bool ended(const std::string& status) {
    return status == "done" || status == "failed" || status == "cancelled";
}

// A folder of two small files (the second one to two chunks long, in a subfolder), named uniquely.
std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& name,
                                  std::mt19937_64& random) {
    const auto folder = parent / name;
    write_random_file(folder / "note.txt", std::uniform_int_distribution<std::uint64_t>(0, 4'096)(random), random());
    write_random_file(folder / "sub" / "data.bin", std::uniform_int_distribution<std::uint64_t>(1, 100'000)(random),
                      random());
    return folder;
}

// The records of a PC's history: the folder name of every sent record, and how many were received.
struct HistoryCounts {
    std::map<std::string, std::size_t> sent;
    std::size_t received = 0;
    std::size_t unreadable = 0;
};

HistoryCounts read_history(const std::filesystem::path& pc_folder) {
    HistoryCounts counts;
    std::ifstream in(pc_folder / "pc" / "local" / app::product_folder_name / "history.log");
    for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.contains("sent") || !record.contains("files")) {
            ++counts.unreadable;
        } else if (record["sent"].get<bool>()) {
            ++counts.sent[record["files"].empty() ? std::string() : record["files"][0].get<std::string>()];
        } else {
            ++counts.received;
        }
    }
    return counts;
}

// One side of the run: its PC, the other PC's ID and the jobs it sent.
struct Side {
    std::string name;
    PcProcess pc;
    std::uint64_t peer = 0;

    struct Sent {
        std::string folder;
        std::optional<Clock::time_point> cancel_at;  // when the test cancels it
        bool cancel_when_running = false;            // or the first time the test sees it under way
        bool retry_after_cancel = false;
        bool cancelled_by_test = false;
        bool retried = false;
        std::string status = "queued";
    };
    std::map<std::uint64_t, Sent> sent;  // by job ID
    std::vector<ListedJob> incoming;
    std::size_t next_folder = 0;

    std::size_t outstanding() const {
        return std::count_if(sent.begin(), sent.end(), [](const auto& job) { return !ended(job.second.status); });
    }
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = TestServers::start(RelayList::UdpThenTcp, {}, scratch / "servers");
        ASSERT_TRUE(started) << started.error();
        servers.emplace(std::move(*started));
        environment.set("BRIVEL_SIGNALING_URL", servers->url());
        environment.set("BRIVEL_STUN", "none");
        environment.unset("BRIVEL_LOG");  // the program's default filter, as users have it
        for (const char* name : {"a", "b"}) {
            auto pc = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, scratch / name);
            ASSERT_TRUE(pc) << pc.error();
            sides.push_back(Side{name, std::move(*pc)});
        }
        for (std::size_t i = 0; i < 2; ++i) {
            auto& other = sides[1 - i].pc;
            sides[i].peer = other.id();
            auto saved = sides[i].pc.save_place(other.id(), other.password());
            ASSERT_TRUE(saved) << saved.error();
        }
    }

    // A PC that stopped answering may have left its reason (a sanitizer's report, a panic) on its standard
    // error.
    void TearDown() override {
        if (!HasFailure()) return;
        for (auto& side : sides) {
            // Whether the PC still runs, and in what state: a PC that stopped answering but runs is stuck.
            std::ifstream status(fmt::format("/proc/{}/status", side.pc.pid()));
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("State:") || line.starts_with("Threads:")) {
                    std::printf("%s %s\n", side.name.c_str(), line.c_str());
                }
            }
            // How a PC that has ended ended (looked at without reaping it).
            siginfo_t exit{};
            if (::waitid(P_PID, static_cast<id_t>(side.pc.pid()), &exit, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                exit.si_pid == side.pc.pid()) {
                std::printf("%s %s %d\n", side.name.c_str(),
                            exit.si_code == CLD_EXITED ? "exited with status" : "was ended by signal", exit.si_status);
            } else if (auto jobs = side.pc.jobs()) {
                // A PC that still runs: its jobs that have not ended, and whether a send run holds them.
                for (const auto& job : *jobs) {
                    if (ended(job.status)) continue;
                    std::printf("%s job %llu %s %s running %d attempts %u\n", side.name.c_str(),
                                static_cast<unsigned long long>(job.id), job.incoming ? "in" : "out",
                                job.status.c_str(), job.running ? 1 : 0, job.attempts);
                }
            }
            // What it wrote of its own: a crash record, a panic or another error in its log, and the log's last
            // lines, which tell what a job that stopped moving was doing.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(side.pc.folder())) {
                const auto name = entry.path().filename().string();
                // crash.log, and the daily log files (their names end with the date).
                if (!entry.is_regular_file() || name == "stderr.log" || name.find(".log") == std::string::npos)
                    continue;
                std::ifstream log(entry.path());
                std::deque<std::string> last;
                for (std::string line; std::getline(log, line);) {
                    if (name == "crash.log" || line.find("ERROR") != std::string::npos) {
                        std::printf("%s %s: %s\n", side.name.c_str(), name.c_str(), line.c_str());
                    }
                    last.push_back(std::move(line));
                    if (last.size() > 40) last.pop_front();
                }
                if (name.starts_with("app.log")) {
                    for (const auto& line : last)
                        std::printf("%s %s (end): %s\n", side.name.c_str(), name.c_str(), line.c_str());
                }
            }
            std::ifstream in(side.pc.folder() / "stderr.log");
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
            // From a sanitizer's report when there is one, else the last lines.
            auto from = lines.size() > 60 ? lines.size() - 60 : 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find("ERROR: ") != std::string::npos) {
                    from = i;
                    break;
                }
            }
            for (auto i = from; i < lines.size() && i < from + 200; ++i) {
                std::printf("%s stderr: %s\n", side.name.c_str(), lines[i].c_str());
            }
        }
    }

    void queue(Side& side, bool warm_up) {
        const auto name = fmt::format("{}-{:04}", side.name, side.next_folder++);
        const auto folder = make_folder(scratch / "source", name, random);
        auto job = side.pc.send(side.peer, {folder});
        ASSERT_TRUE(job) << job.error();
        Side::Sent sent{.folder = name};
        if (!warm_up && chance(cancel_chance)) {
            if (chance(0.5)) {
                sent.cancel_at =
                    Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3'000)(random));
            } else {
                sent.cancel_when_running = true;
            }
            sent.retry_after_cancel = chance(retry_chance);
        }
        side.sent.emplace(job->id, std::move(sent));
    }

    // Reads the side's list of jobs and cancels and retries what is due.
    void step(Side& side) {
        auto jobs = side.pc.jobs();
        ASSERT_TRUE(jobs) << jobs.error();
        side.incoming.clear();
        for (auto& listed : *jobs) {
            if (listed.incoming) {
                side.incoming.push_back(std::move(listed));
                continue;
            }
            auto found = side.sent.find(listed.id);
            if (found == side.sent.end()) continue;
            auto& sent = found->second;
            sent.status = listed.status;
            const bool running =
                listed.status == "preparing" || listed.status == "connecting" || listed.status == "transferring";
            const bool cancel_now =
                (sent.cancel_at && Clock::now() >= *sent.cancel_at) || (sent.cancel_when_running && running);
            if (!sent.cancelled_by_test && cancel_now) {
                sent.cancelled_by_test = true;
                ASSERT_TRUE(side.pc.cancel(listed.id));
                ++cancels;
            } else if (listed.status == "waiting") {
                // A job waiting for its retry is asked to try again now, as a user would.
                ASSERT_TRUE(side.pc.retry(listed.id));
                ++retries;
            } else if (listed.status == "cancelled" && sent.retry_after_cancel && !sent.retried) {
                sent.retried = true;
                sent.status = "queued";
                ASSERT_TRUE(side.pc.retry(listed.id));
                ++retries;
            }
        }
    }

    bool all_sent_ended() const {
        for (const auto& side : sides) {
            for (const auto& [id, sent] : side.sent) {
                if (!ended(sent.status) || (sent.status == "cancelled" && sent.retry_after_cancel && !sent.retried)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Runs until every job queued so far has ended, queuing up to `folders` per side; `limit` is scaled by
    // `test::ready_limit`.
    void run(std::size_t folders_per_side, bool warm_up, Clock::duration limit) {
        const auto deadline = Clock::now() + test::ready_limit(limit);
        for (;;) {
            for (auto& side : sides) {
                while (side.next_folder < folders_per_side && side.outstanding() < outstanding_limit) {
                    queue(side, warm_up);
                }
                step(side);
                if (HasFatalFailure()) return;
            }
            const bool all_queued = std::all_of(sides.begin(), sides.end(),
                                                [&](const Side& side) { return side.next_folder >= folders_per_side; });
            if (all_queued && all_sent_ended()) return;
            if (Clock::now() >= next_sample) {
                next_sample = Clock::now() + 15s;
                samples += fmt::format(" {}/{}", resources_of(sides[0].pc.pid()).rss_kib,
                                       resources_of(sides[1].pc.pid()).rss_kib);
            }
            ASSERT_LT(Clock::now(), deadline) << "jobs still unfinished: " << unfinished();
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string unfinished() const {
        std::string text;
        for (const auto& side : sides) {
            for (const auto& [id, sent] : side.sent) {
                if (!ended(sent.status)) text += fmt::format("{} job {} {}; ", side.name, id, sent.status);
            }
        }
        return text;
    }

    // Until every incoming job of both sides has ended (`limit` scaled by `test::ready_limit`).
    void wait_for_incoming(Clock::duration limit) {
        const auto deadline = Clock::now() + test::ready_limit(limit);
        for (;;) {
            bool all_ended = true;
            for (auto& side : sides) {
                step(side);
                for (const auto& job : side.incoming) all_ended = all_ended && ended(job.status);
            }
            if (all_ended) return;
            ASSERT_LT(Clock::now(), deadline) << "an incoming job never ended";
            std::this_thread::sleep_for(200ms);
        }
    }

    // The PC's resources once its descriptors are back at `settled_fds` (or after the limit, scaled by
    // `test::ready_limit`).
    PcResources settled_resources(const Side& side, std::size_t settled_fds, Clock::duration limit) {
        const auto deadline = Clock::now() + test::ready_limit(limit);
        for (;;) {
            auto now = resources_of(side.pc.pid());
            if (now.fds <= settled_fds || Clock::now() >= deadline) return now;
            std::this_thread::sleep_for(500ms);
        }
    }

    // Descriptors, heap in use and the resident size once the allocator gave back what it kept free.
    PcResources measure(Side& side) {
        auto heap = side.pc.heap_in_use();
        EXPECT_TRUE(heap) << heap.error();
        auto resources = resources_of(side.pc.pid());
        resources.heap_bytes = heap.value_or(0);
        return resources;
    }

    bool chance(double probability) { return std::bernoulli_distribution(probability)(random); }

    test::ScratchFolder scratch;
    test::ScopedEnvironment environment;
    std::optional<TestServers> servers;
    std::vector<Side> sides;
    std::mt19937_64 random{from_environment("BRIVEL_SOAK_SEED", default_seed)};
    std::size_t cancels = 0;
    std::size_t retries = 0;
    // The resident memory of both PCs every 15 s, to tell a leak (steady growth) from a plateau.
    std::string samples;
    Clock::time_point next_sample = Clock::now();
};

TEST_F(Soak, EveryJobEndsTheHistoryHoldsOneRecordEachAndThePcsGiveTheirResourcesBack) {
    const auto folders = std::max<std::uint64_t>(2, from_environment("BRIVEL_SOAK_FOLDERS", default_folders));
    const auto per_side = static_cast<std::size_t>(folders / 2);
    std::printf("soak: %zu folders each way, seed %llu\n", per_side,
                static_cast<unsigned long long>(from_environment("BRIVEL_SOAK_SEED", default_seed)));
    const PcResources launched[2] = {resources_of(sides[0].pc.pid()), resources_of(sides[1].pc.pid())};

    // The first transfers make what stays for the program's life (thread stacks, pools, the day's log file).
    run(warm_up_folders, true, 120s);
    ASSERT_FALSE(HasFatalFailure());
    wait_for_incoming(120s);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(3s);
    const PcResources baseline[2] = {measure(sides[0]), measure(sides[1])};

    const auto started = Clock::now();
    run(warm_up_folders + per_side, false, 300s + per_side * 4s);
    ASSERT_FALSE(HasFatalFailure());
    const auto sent_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    wait_for_incoming(300s);
    ASSERT_FALSE(HasFatalFailure());
    const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("soak: every sent job ended after %.0f s, every received one after %.0f s\n", sent_seconds, seconds);

    // The receiving side joins every relay for each receive, and a relay bridge that carried nothing closes
    // after 90 s without traffic (a UDP bridge) or when the relay gives up pairing it (a TCP bridge).
    const PcResources ended_with[2] = {resources_of(sides[0].pc.pid()), resources_of(sides[1].pc.pid())};
    PcResources settled[2];
    for (std::size_t i = 0; i < 2; ++i) {
        settled_resources(sides[i], baseline[i].fds, 150s);
        settled[i] = measure(sides[i]);
    }
    const auto settled_seconds = std::chrono::duration<double>(Clock::now() - started).count() - seconds;
    std::printf("soak: when the last job ended %s and %s; settled after %.0f s more\n", describe(ended_with[0]).c_str(),
                describe(ended_with[1]).c_str(), settled_seconds);
    std::printf("soak: resident KiB of a/b every 15 s:%s\n", samples.c_str());

    for (std::size_t i = 0; i < 2; ++i) {
        const auto& side = sides[i];
        std::map<std::string, std::size_t> statuses;
        std::map<std::string, std::size_t> expected_sent;
        std::size_t expected_received = 0;
        for (const auto& [id, sent] : side.sent) {
            ++statuses[sent.status];
            if (sent.status == "done" || sent.status == "failed") ++expected_sent[sent.folder];
        }
        for (const auto& job : side.incoming) {
            if (job.status == "done" || job.status == "failed") ++expected_received;
        }
        // The history is appended just after the job's status is set.
        HistoryCounts history;
        const auto deadline = Clock::now() + test::ready_limit(15s);
        do {
            history = read_history(side.pc.folder());
            if (history.sent == expected_sent && history.received == expected_received) break;
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);

        std::printf("soak %s: sent %zu (done %zu, failed %zu, cancelled %zu), received %zu, %.0f s\n",
                    side.name.c_str(), side.sent.size(), statuses["done"], statuses["failed"], statuses["cancelled"],
                    side.incoming.size(), seconds);
        std::printf("soak %s: launched %s; after warm-up %s; at the end %s\n", side.name.c_str(),
                    describe(launched[i]).c_str(), describe(baseline[i]).c_str(), describe(settled[i]).c_str());
        std::printf("FIGURE soak_%s_fds_start %zu\nFIGURE soak_%s_fds_end %zu\n", side.name.c_str(), baseline[i].fds,
                    side.name.c_str(), settled[i].fds);
        std::printf("FIGURE soak_%s_rss_kib_start %llu\nFIGURE soak_%s_rss_kib_end %llu\n", side.name.c_str(),
                    static_cast<unsigned long long>(baseline[i].rss_kib), side.name.c_str(),
                    static_cast<unsigned long long>(settled[i].rss_kib));
        std::printf("FIGURE soak_%s_heap_kib_start %llu\nFIGURE soak_%s_heap_kib_end %llu\n", side.name.c_str(),
                    static_cast<unsigned long long>(baseline[i].heap_bytes / 1024), side.name.c_str(),
                    static_cast<unsigned long long>(settled[i].heap_bytes / 1024));

        EXPECT_EQ(history.unreadable, 0u) << side.name;
        EXPECT_EQ(history.sent, expected_sent) << side.name << ": one sent record per job ended done or failed";
        EXPECT_EQ(history.received, expected_received) << side.name << ": one record per receive ended";
        EXPECT_GT(statuses["done"], 0u) << side.name;
        EXPECT_LE(settled[i].fds, baseline[i].fds) << side.name << ": descriptors left open";
        // What stays is the list of jobs (each ended job remains until cleared) and the test PC's own notes
        // of when it saw each status: a few KiB per job. A leaked connection or transfer would be far more.
        const std::uint64_t jobs = side.sent.size() + side.incoming.size();
        EXPECT_LE(settled[i].heap_bytes, baseline[i].heap_bytes + jobs * 4'096 + (4u << 20))
            << side.name << ": the heap holds more than the job list";
#if !defined(__SANITIZE_ADDRESS__)
        // The resident size follows the heap, give or take what the allocator cannot give back.
        EXPECT_LE(settled[i].rss_kib, baseline[i].rss_kib + jobs * 4 + 24'576)
            << side.name << ": resident memory did not come back";
#endif
    }
    std::printf("soak: %zu cancels, %zu retries\n", cancels, retries);
    for (auto& side : sides) side.pc.quit();
}

}  // namespace
}  // namespace brivel::e2e
