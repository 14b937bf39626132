// The sending PC is killed (SIGKILL) again and again at random moments while its jobs are queued, started
// and finished, and started again on the same data folder each time. Every start must load the queue file as
// the killed program last wrote it; no job that was queued may be lost, none may come back after it ended or
// appear twice, and no job may stay "transferring" without a run. In the end every job is delivered, and each
// file that arrived under a final name is whole.
//
// BRIVEL_FAULTS_KILLS sets the number of kills (50 by default, about a minute and a half);
// BRIVEL_FAULTS_SEED the random sequence (printed, so that a failing run can be repeated).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/app/state/data_dir.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/log/init_logging.hpp"
#include "fault_support.hpp"
#include "file_tree.hpp"
#include "pc_process.hpp"
#include "ready_wait.hpp"
#include "test_pc.hpp"

namespace brivel::faults {
namespace {

using namespace std::chrono_literals;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_active(const std::string& status) {
    return status == "preparing" || status == "connecting" || status == "transferring";
}

// One queued job as the test knows it: the folder it sends is its identity (IDs of jobs that ended may be
// given again after a restart, since the queue file keeps only unfinished jobs).
struct Tracked {
    std::uint64_t id = 0;
    bool seen_ended = false;  // listed as done before a kill: it must never come back
    bool left_queue = false;  // gone from the queue file without being seen done: must have been delivered
};

// Outgoing jobs as (id, first path).
using JobSet = std::set<std::pair<std::uint64_t, std::string>>;

JobSet outgoing_of(const std::vector<e2e::ListedJob>& listed) {
    JobSet jobs;
    for (const auto& job : listed) {
        if (!job.incoming) jobs.emplace(job.id, job.path);
    }
    return jobs;
}

// What the sender was doing just before a kill: the status of its running job, else "queued" when jobs
// waited for the dispatcher's next pass, else "waiting" when they waited for a retry, else "idle".
std::string phase_of(const std::vector<e2e::ListedJob>& listed) {
    std::string phase = "idle";
    for (const auto& job : listed) {
        if (job.incoming) continue;
        if (is_active(job.status)) return job.status;
        if (job.status == "queued" || (job.status == "waiting" && phase == "idle")) phase = job.status;
    }
    return phase;
}

class SenderKilled : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        auto started = start_local_servers(folder.path());
        ASSERT_TRUE(started) << started.error();
        servers.emplace(std::move(*started));
        logging = log::init_logging(folder.path() / "receiver-log");
        // The receiver gives up on a vanished sender within a few seconds, so the tasks the kills leave
        // behind do not hold its slots for long.
        app::ReceiveTimings receive = e2e::quick_receive_timings();
        receive.accept = 4s;
        receive.sign_in = 3s;
        receive.first_message = 3s;
        receive.chunk = 3s;
        receive.close_after_check = 1s;
        receive.close_after_report = 1s;
        receiver = &world.add_pc({.name = "receiver", .receive = receive});
        world.start();
        const auto id = receiver->go_online();
        ASSERT_TRUE(id) << id.error();
        receiver->start_background_tasks();
    }

    std::filesystem::path sender_data() const { return sender_folder / "pc" / "local" / app::product_folder_name; }

    // A folder of two files of random sizes (the second large enough that kills land in the middle of it).
    std::filesystem::path make_job_folder(std::size_t number) {
        const auto path = folder.path() / "source" / fmt::format("job-{:03}", number);
        e2e::write_random_file(path / "a.txt", std::uniform_int_distribution<std::uint64_t>(0, 100'000)(random),
                               number * 2);
        e2e::write_random_file(
            path / "b.bin", std::uniform_int_distribution<std::uint64_t>(1'000'000, 6'000'000)(random), number * 2 + 1);
        return path;
    }

    // The queue file as the killed program left it.
    JobSet queue_file_jobs() {
        const auto file = sender_data() / app::queue_file_name;
        if (!std::filesystem::exists(file)) return {};  // killed before anything was queued
        const auto parsed = app::parse_queue(read_text(file));
        EXPECT_TRUE(parsed) << "the queue file must always be whole: " << parsed.error();
        JobSet jobs;
        std::set<std::string> paths;
        if (!parsed) return jobs;
        for (const auto& job : *parsed) {
            EXPECT_FALSE(job.incoming);
            EXPECT_EQ(job.paths.size(), 1u);
            const auto path = job.paths.empty() ? std::string() : job.paths.front().string();
            EXPECT_TRUE(jobs.emplace(job.id, path).second) << "job " << job.id << " is twice in the queue file";
            EXPECT_TRUE(paths.insert(path).second) << path << " is queued twice";
        }
        return jobs;
    }

    // What a start must show: exactly the jobs of the queue file, none active without a run holding it.
    void check_start(const std::vector<e2e::ListedJob>& listed, const JobSet& stored) {
        EXPECT_EQ(outgoing_of(listed), stored) << "the start did not load the queue file";
        for (const auto& job : listed) {
            if (is_active(job.status)) {
                EXPECT_TRUE(job.running) << "job " << job.id << " is " << job.status << " without a run";
            }
        }
    }

    // After a kill: the queue file holds known jobs only, none that ended, and every job that left it was
    // seen done or will be checked as delivered at the end.
    void check_kill(const JobSet& stored) {
        std::set<std::string> queued;
        for (const auto& [id, path] : stored) {
            queued.insert(path);
            const auto known = tracked.find(path);
            ASSERT_NE(known, tracked.end()) << "the queue file holds a job nobody queued: " << path;
            EXPECT_EQ(known->second.id, id) << path << " came back under another ID";
            EXPECT_FALSE(known->second.seen_ended) << path << " ended before the kill and came back";
        }
        for (auto& [path, job] : tracked) {
            if (!job.seen_ended && !queued.contains(path)) job.left_queue = true;
        }
    }

    // The contents of a received job folder against its source: each source file under its own name, any
    // more copies under numbered names ("b (1).bin"), and nothing else.
    std::size_t check_delivery(const std::filesystem::path& source, const std::filesystem::path& arrived) {
        std::size_t copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator(source)) {
            const auto name = entry.path().filename();
            EXPECT_EQ(e2e::file_difference(entry.path(), arrived / name), std::nullopt) << arrived / name;
        }
        if (!std::filesystem::exists(arrived)) return 0;
        for (const auto& entry : std::filesystem::directory_iterator(arrived)) {
            const std::string name = entry.path().filename().string();
            std::string original = name;
            if (const auto open = name.find(" ("); open != std::string::npos) {
                const auto close = name.find(')', open);
                original = name.substr(0, open) + name.substr(close + 1);
                ++copies;
            }
            EXPECT_EQ(e2e::file_difference(source / original, entry.path()), std::nullopt)
                << entry.path() << " is not a whole copy of " << original;
        }
        return copies;
    }

    TestFolder folder;
    std::optional<e2e::TestServers> servers;
    std::expected<log::LogWriterGuard, log::LoggingError> logging;
    e2e::PcWorld world{4, folder.path() / "world"};
    e2e::TestPc* receiver = nullptr;
    std::filesystem::path sender_folder = folder.path() / "sender";
    std::uint64_t seed = setting("BRIVEL_FAULTS_SEED", std::random_device{}());
    std::mt19937_64 random{seed};
    std::map<std::string, Tracked> tracked;
};

TEST_F(SenderKilled, QueuedJobsSurviveEveryKillAndAllArrive) {
    const std::uint64_t kills = setting("BRIVEL_FAULTS_KILLS", 50);
    std::printf("seed %llu, %llu kills\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(kills));
    std::map<std::string, std::size_t> phases_at_kills;  // what the sender was doing at the kills
    std::uint64_t sender_id = 0;
    JobSet stored;
    std::size_t next_job = 0;
    std::set<std::uint64_t> ids_given;
    std::size_t ids_given_again = 0;  // IDs of jobs that had ended before a restart, given to new jobs after it

    for (std::uint64_t kill = 0;; ++kill) {
        auto sender = e2e::PcProcess::start(BRIVEL_TEST_PC_PROGRAM, sender_folder);
        ASSERT_TRUE(sender) << sender.error();
        if (kill == 0) {
            sender_id = sender->id();
            ASSERT_TRUE(sender->save_place(receiver->id(), receiver->connection_password()));
        }
        ASSERT_EQ(sender->id(), sender_id) << "the PC keeps its ID across a restart";
        const auto loaded = sender->jobs();
        ASSERT_TRUE(loaded) << loaded.error();
        check_start(*loaded, stored);

        if (kill == kills) {
            // The last start runs every job to its end.
            const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(300s);
            for (const auto& [id, path] : stored) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
                const auto ended = sender->wait(id, std::max(left, 1s));
                ASSERT_TRUE(ended) << ended.error();
                EXPECT_EQ(ended->status, "done") << path << ": " << ended->message;
            }
            const auto final_list = sender->jobs();
            ASSERT_TRUE(final_list) << final_list.error();
            for (const auto& job : *final_list) EXPECT_FALSE(is_active(job.status)) << "job " << job.id;
            sender->quit();
            EXPECT_TRUE(queue_file_jobs().empty()) << "every job ended, so the queue file is empty";
            break;
        }

        const auto new_jobs = std::uniform_int_distribution<int>(0, 2)(random);
        for (int i = 0; i < new_jobs; ++i) {
            const auto path = make_job_folder(next_job++);
            const auto queued = sender->send(receiver->id(), {path});
            ASSERT_TRUE(queued) << queued.error();
            for (const auto& [id, other] : stored) EXPECT_NE(queued->id, id) << "a loaded job's ID was given again";
            tracked[path.string()] = Tracked{queued->id};
            if (!ids_given.insert(queued->id).second) ++ids_given_again;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
        const auto before = sender->jobs();
        ASSERT_TRUE(before) << before.error();
        sender->kill();

        ++phases_at_kills[phase_of(*before)];
        for (const auto& job : *before) {
            if (job.incoming) continue;
            const auto known = tracked.find(job.path);
            ASSERT_NE(known, tracked.end()) << "the list holds a job nobody queued: " << job.path;
            if (job.status == "done") known->second.seen_ended = true;
            EXPECT_NE(job.status, "failed") << job.path;
            EXPECT_NE(job.status, "cancelled") << job.path;
        }
        stored = queue_file_jobs();
        check_kill(stored);
        if (HasFailure()) return;
    }

    // The receiver ends the receives that the kills interrupted within its short limits.
    const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(60s);
    for (;;) {
        const auto incoming = receiver->incoming_jobs();
        const bool settled =
            std::ranges::all_of(incoming, [](const app::Job& job) { return e2e::has_ended(job.status); });
        if (settled) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a receive stays transferring";
        std::this_thread::sleep_for(50ms);
    }

    std::size_t copies = 0;
    for (const auto& [path, job] : tracked) {
        copies += check_delivery(path, receiver->receive_dir() / std::filesystem::path(path).filename());
    }
    // A receive cut off by a kill may still have opened the next file's partial file after the last send of
    // it had been saved; such files stay in the partial folder, harmless, for a later resume or the clean-up.
    const auto leftover = partial_files(receiver->receive_dir()).size();
    // A sent job leaves at most one history record, and only a successful one.
    // (A kill in the middle of an append may leave a line cut short, which readers skip.)
    std::map<std::string, int> records;
    std::size_t cut_lines = 0;
    std::istringstream history(read_text(sender_data() / app::history_file_name));
    for (std::string line; std::getline(history, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) {
            ++cut_lines;
            continue;
        }
        EXPECT_TRUE(record.at("ok").get<bool>()) << line;
        ++records[record.at("files").at(0).get<std::string>()];
    }
    for (const auto& [name, count] : records) EXPECT_EQ(count, 1) << name << " has " << count << " history records";

    std::size_t left_queue = 0;
    for (const auto& [path, job] : tracked) left_queue += job.left_queue ? 1 : 0;
    // A file saved before a kill is offered again with the rest of its job, and saved once more under a
    // numbered name: the receiving side keeps no trace of files it finished.
    std::printf("jobs %zu, files saved twice %zu, jobs that ended unseen before a kill %zu, history records %zu\n",
                tracked.size(), copies, left_queue, records.size());
    std::string histogram;
    for (const auto& [phase, count] : phases_at_kills) histogram += fmt::format(" {} {}", phase, count);
    std::printf("kills while a job was:%s\n", histogram.c_str());
    std::printf(
        "IDs of ended jobs given again after a restart: %zu, history lines cut short: %zu, partial files "
        "left: %zu\n",
        ids_given_again, cut_lines, leftover);
}

}  // namespace
}  // namespace brivel::faults
