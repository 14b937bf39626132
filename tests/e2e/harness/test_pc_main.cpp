// brivel-test-pc: one test PC as a program of its own, for runs where each PC needs its own process (inside
// a network namespace, or for the benchmark). It registers, prints "ready <id> <connection password>" and
// then answers one line for each command read from standard input (fields separated by tabs):
//   place <id> <number>                  saves a place            -> "ok"
//   send <peer id> <path>...             queues a send job        -> "job <id> <queued at>"
//   wait <job id> <seconds>              until the job ended      -> "ended ..." (or "timeout")
//   incoming <count> <seconds>           until that many incoming jobs ended -> one "ended ..." each, "end"
//   cancel <job id>                      cancels the job, as the interface does -> "ok"
//   retry <job id>                       queues the job again, as the interface does -> "ok" or the error text
//   jobs                                 every job, oldest first -> one "job ..." line each, "end"
//   heap                                 gives free memory back to the system -> "heap <bytes in use>"
//   release                              lets the saves held by --hold-saves go on -> "ok"
//   quit
// The seconds of `wait` and `incoming` are scaled as every test's wait for what becomes ready is (ready_wait.hpp).
// "ended <id> <status> <done> <total> <relay> <preparing> <connecting> <transferring> <ended>\t<message>":
// the four times are when the status was first seen, in nanoseconds of the system's monotonic clock (shared
// by all processes), 0 when never seen. "job\t<id>\t<in|out>\t<status>\t<running 0|1>\t<attempts>\t<retry at>\t
// <first path>\t<title>" is one job of the list: running tells whether a send run holds the job. Signaling and STUN
// come from BRIVEL_SIGNALING_URL and BRIVEL_STUN, which must be set. The PC logs as the program does: daily files in
// the "logs" folder of its data directory under the folder, filtered by BRIVEL_LOG. The folder and everything in it
// stay when the program ends. With --hold-saves, the save of every received file waits until "release" (or the
// end of the program): no receive can end before then, and neither can the send of the PC on the other side.
#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brivel/app/commands/transfer_commands.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/shell/logging_setup.hpp"
#include "brivel/app/state/data_dir.hpp"
#include "brivel/log/log.hpp"
#include "test_pc.hpp"

namespace {

using namespace brivel;
using namespace std::chrono_literals;

constexpr std::string_view log_target = "e2e::test_pc";

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Notes when each job was first seen in each status, polling the job list every 2 ms.
class StatusWatcher {
public:
    explicit StatusWatcher(e2e::TestPc& pc) : pc_(pc), thread_([this] { watch(); }) {}
    ~StatusWatcher() {
        stopping_ = true;
        thread_.join();
    }

    // When the job was first seen in the status; now, when the caller saw it before the watcher did.
    std::uint64_t first_seen(std::uint64_t job, app::JobStatus status) {
        std::lock_guard lock(mutex_);
        return seen_.try_emplace({job, status}, now_ns()).first->second;
    }
    // When the job was first seen in the status, 0 when never.
    std::uint64_t seen_before(std::uint64_t job, app::JobStatus status) {
        std::lock_guard lock(mutex_);
        const auto found = seen_.find({job, status});
        return found == seen_.end() ? 0 : found->second;
    }

private:
    void watch() {
        while (!stopping_) {
            const auto jobs = app::snapshot_jobs(pc_.state().jobs);
            const auto now = now_ns();
            {
                std::lock_guard lock(mutex_);
                for (const auto& job : jobs) seen_.try_emplace({job.id, job.status}, now);
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    e2e::TestPc& pc_;
    std::mutex mutex_;
    std::map<std::pair<std::uint64_t, app::JobStatus>, std::uint64_t> seen_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string ended_line(const app::Job& job, StatusWatcher& watcher) {
    using app::JobStatus;
    return fmt::format("ended {} {} {} {} {} {} {} {} {}\t{}", job.id, app::job_status_name(job.status), job.done,
                       job.total, job.relay ? 1 : 0, watcher.seen_before(job.id, JobStatus::Preparing),
                       watcher.seen_before(job.id, JobStatus::Connecting),
                       watcher.seen_before(job.id, JobStatus::Transferring), watcher.first_seen(job.id, job.status),
                       job.message);
}

void list_jobs(e2e::TestPc& pc) {
    std::string lines;
    {
        auto list = pc.state().jobs.list.lock_anyway();
        for (const auto& job : list->jobs) {
            lines +=
                fmt::format("job\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", job.id, job.incoming ? "in" : "out",
                            app::job_status_name(job.status), list->running_jobs.contains(job.id) ? 1 : 0, job.attempts,
                            job.retry_at, job.paths.empty() ? std::string() : job.paths.front().string(), job.title);
        }
    }
    std::cout << lines << "end" << std::endl;
}

// Holds the saves of received files until released.
class SaveHold {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

int usage() {
    std::cerr << "usage: brivel-test-pc --folder DIR [--threads N] [--no-direct] [--hold-saves]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    std::size_t threads = 4;
    bool no_direct = false;
    bool hold_saves = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (argument == "--threads" && i + 1 < argc) {
            threads = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--no-direct") {
            no_direct = true;
        } else if (argument == "--hold-saves") {
            hold_saves = true;
        } else {
            return usage();
        }
    }
    if (folder.empty() || threads == 0) return usage();
    if (std::getenv("BRIVEL_SIGNALING_URL") == nullptr || std::getenv("BRIVEL_STUN") == nullptr) {
        std::cerr << "brivel-test-pc: BRIVEL_SIGNALING_URL and BRIVEL_STUN must be set\n";
        return 2;
    }

    // Made before the world, whose blocking pool runs the held saves, and released before the world goes.
    SaveHold save_hold;
    e2e::PcWorld world(threads, folder);
    e2e::PcOptions options{.name = "pc"};
    // Transfers of large files get their production limits; only the set-up stays quick.
    options.receive.first_message = 60s;
    options.receive.chunk = 90s;
    options.receive.close_after_report = 15s;
    if (no_direct) options.send.peer.direct_limit = 0ms;
    auto& pc = world.add_pc(std::move(options));
    if (hold_saves) {
        pc.handle().fault_hook = [&save_hold](app::FaultPoint point) {
            if (point == app::FaultPoint::saving_file) save_hold.wait();
        };
    }
    // The PC's data directory is known once the PC has its folder.
    auto logging = app::start_logging(app::data_dir());
    if (!logging) {
        std::cerr << "brivel-test-pc: cannot start logging: " << logging.error().display() << "\n";
        return 1;
    }
    world.start();
    auto id = pc.go_online();
    if (!id) {
        std::cerr << "brivel-test-pc: cannot register: " << id.error() << "\n";
        return 1;
    }
    pc.start_background_tasks();
    StatusWatcher watcher(pc);
    log::debug(log_target, "test PC ready", {log::shown("id", *id)});
    std::cout << fmt::format("ready {} {}", *id, pc.connection_password()) << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto fields = split_fields(line);
        const auto& command = fields[0];
        if (command == "quit") break;
        if (command == "place" && fields.size() == 3) {
            pc.save_place(std::stoull(fields[1]), "place " + fields[1], fields[2]);
            std::cout << "ok" << std::endl;
        } else if (command == "send" && fields.size() >= 3) {
            std::vector<std::filesystem::path> paths(fields.begin() + 2, fields.end());
            const auto queued_at = now_ns();
            const auto job = pc.queue_send(std::stoull(fields[1]), std::move(paths));
            std::cout << fmt::format("job {} {}", job, queued_at) << std::endl;
        } else if (command == "wait" && fields.size() == 3) {
            const auto job = pc.wait_until_ended(std::stoull(fields[1]), std::chrono::seconds(std::stoul(fields[2])));
            std::cout << (job && e2e::has_ended(job->status) ? ended_line(*job, watcher) : std::string("timeout"))
                      << std::endl;
        } else if (command == "incoming" && fields.size() == 3) {
            const auto count = std::stoul(fields[1]);
            const auto jobs = pc.wait_for_incoming(count, std::chrono::seconds(std::stoul(fields[2])));
            for (const auto& job : jobs) std::cout << ended_line(job, watcher) << "\n";
            std::cout << (jobs.size() >= count ? "end" : "timeout") << std::endl;
        } else if (command == "cancel" && fields.size() == 2) {
            app::cancel_job(pc.state().jobs, std::stoull(fields[1]));
            std::cout << "ok" << std::endl;
        } else if (command == "retry" && fields.size() == 2) {
            const auto retried = app::commands::retry_transfer(pc.state(), std::stoull(fields[1]));
            std::cout << (retried ? std::string("ok") : retried.error()) << std::endl;
        } else if (command == "jobs" && fields.size() == 1) {
            list_jobs(pc);
        } else if (command == "release" && fields.size() == 1) {
            save_hold.release();
            std::cout << "ok" << std::endl;
        } else if (command == "heap" && fields.size() == 1) {
            // What the program holds, apart from what the allocator kept for later; the memory kept goes back
            // to the system first, so that the resident size shows what is really held.
            ::malloc_trim(0);
            const auto heap = ::mallinfo2();
            std::cout << fmt::format("heap {}", heap.uordblks + heap.hblkhd) << std::endl;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
    save_hold.release();
    return 0;
}
