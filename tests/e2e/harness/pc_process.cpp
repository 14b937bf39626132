/*
 * Drives a brivel-test-pc child through one-line text commands and parses its one-line answers.
 * start launches it with --folder and waits for its "ready" line. Every command then goes through
 * ask, which writes a line and reads one answer within a limit. incoming and jobs read further
 * lines until "end", and parse_ended_job turns each "ended" line into an EndedJob.
 */
#include "pc_process.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace brivel::e2e {

using namespace std::chrono_literals;

std::expected<PcProcess, std::string> PcProcess::start(const std::filesystem::path& program,
                                                       const std::filesystem::path& folder,
                                                       const std::optional<std::string>& network_namespace,
                                                       std::vector<std::string> extra_arguments) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> arguments{program.string(), "--folder", folder.string()};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    // The child's standard error goes to stderr.log in the folder, which the start error message
    // below points at.
    auto process = ChildProcess::start(std::move(arguments), folder / "stderr.log", network_namespace);
    if (!process) return std::unexpected(process.error());
    const auto line = process->read_line(30s);
    unsigned long long id = 0;
    char password[32] = {};
    // The line must read "ready ID PASSWORD"; for example, "ready 42 abc" gives id 42 and password
    // "abc". %31s leaves room for the terminating zero in the 32-byte buffer.
    if (!line || std::sscanf(line->c_str(), "ready %llu %31s", &id, password) != 2) {
        return std::unexpected(fmt::format("brivel-test-pc did not start: {} (see {})", line.value_or("no answer"),
                                           (folder / "stderr.log").string()));
    }
    return PcProcess(std::move(*process), folder, id, password);
}

std::expected<std::string, std::string> PcProcess::ask(const std::string& command, std::chrono::milliseconds limit) {
    if (!process_.write_line(command)) return std::unexpected(std::string("brivel-test-pc is gone"));
    auto line = process_.read_line(limit);
    // Only the command's first word, up to the first tab, goes into the message, e.g. "send" for a
    // send command.
    if (!line) return std::unexpected(fmt::format("no answer to \"{}\"", command.substr(0, command.find('\t'))));
    return std::move(*line);
}

std::expected<void, std::string> PcProcess::save_place(std::uint64_t id, const std::string& number) {
    auto answer = ask(fmt::format("place\t{}\t{}", id, number), 30s);
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "ok") return std::unexpected(*answer);
    return {};
}

std::expected<QueuedJob, std::string> PcProcess::send(std::uint64_t peer,
                                                      const std::vector<std::filesystem::path>& paths) {
    // Paths are joined with tabs, so a path may hold spaces but a tab inside it would split it.
    std::string command = fmt::format("send\t{}", peer);
    for (const auto& path : paths) {
        command.push_back('\t');
        command.append(path.string());
    }
    auto answer = ask(command, 30s);
    if (!answer) return std::unexpected(answer.error());
    unsigned long long id = 0, at = 0;
    // The answer must be "job ID QUEUED_AT"; any other line is returned as the error text.
    if (std::sscanf(answer->c_str(), "job %llu %llu", &id, &at) != 2) return std::unexpected(*answer);
    return QueuedJob{id, at};
}

std::expected<EndedJob, std::string> PcProcess::wait(std::uint64_t job, std::chrono::seconds limit) {
    // The read waits 10 seconds longer than the limit sent in the command, so an answer given when
    // that limit runs out still arrives.
    auto answer = ask(fmt::format("wait\t{}\t{}", job, limit.count()), limit + 10s);
    if (!answer) return std::unexpected(answer.error());
    auto ended = parse_ended_job(*answer);
    if (!ended) return std::unexpected(*answer);
    return std::move(*ended);
}

std::expected<std::vector<EndedJob>, std::string> PcProcess::incoming(std::size_t count, std::chrono::seconds limit) {
    auto answer = ask(fmt::format("incoming\t{}\t{}", count, limit.count()), limit + 10s);
    std::vector<EndedJob> jobs;
    // Each "ended" line is followed by another, up to "end". A failed ask skips the loop and is
    // reported below.
    while (answer && *answer != "end") {
        auto ended = parse_ended_job(*answer);
        if (!ended) return std::unexpected(*answer);
        jobs.push_back(std::move(*ended));
        auto line = process_.read_line(30s);
        if (!line) return std::unexpected(std::string("the list of incoming jobs ended early"));
        answer = std::move(*line);
    }
    if (!answer) return std::unexpected(answer.error());
    return jobs;
}

std::expected<void, std::string> PcProcess::cancel(std::uint64_t job) {
    auto answer = ask(fmt::format("cancel\t{}", job), 30s);
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "ok") return std::unexpected(*answer);
    return {};
}

std::expected<void, std::string> PcProcess::retry(std::uint64_t job) {
    auto answer = ask(fmt::format("retry\t{}", job), 30s);
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "ok") return std::unexpected(*answer);
    return {};
}

std::expected<std::uint64_t, std::string> PcProcess::heap_in_use() {
    auto answer = ask("heap", 30s);
    if (!answer) return std::unexpected(answer.error());
    unsigned long long bytes = 0;
    if (std::sscanf(answer->c_str(), "heap %llu", &bytes) != 1) return std::unexpected(*answer);
    return bytes;
}

std::expected<std::vector<ListedJob>, std::string> PcProcess::jobs() {
    auto answer = ask("jobs", 30s);
    std::vector<ListedJob> jobs;
    while (answer && *answer != "end") {
        // "job", id, "in" or "out", status, running, attempts, retry time, first path, title: separated by tabs.
        std::vector<std::string> fields;
        // Consecutive tabs yield empty fields, so the empty path of an incoming job still counts
        // as one of the nine fields.
        for (std::size_t start = 0;;) {
            const auto tab = answer->find('\t', start);
            fields.push_back(answer->substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() != 9 || fields[0] != "job") return std::unexpected(*answer);
        // std::stoull and std::stoul throw on a field that is not a number.
        jobs.push_back(ListedJob{std::stoull(fields[1]), fields[2] == "in", fields[3], fields[4] == "1",
                                 static_cast<std::uint32_t>(std::stoul(fields[5])), std::stoull(fields[6]), fields[7],
                                 fields[8]});
        auto line = process_.read_line(30s);
        if (!line) return std::unexpected(std::string("the list of jobs ended early"));
        answer = std::move(*line);
    }
    if (!answer) return std::unexpected(answer.error());
    return jobs;
}

void PcProcess::quit() {
    // The write's result is not checked; finish is called either way.
    process_.write_line("quit");
    process_.finish();
}

std::optional<EndedJob> parse_ended_job(const std::string& line) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    EndedJob job;
    unsigned long long id = 0, done = 0, total = 0, preparing = 0, connecting = 0, transferring = 0, ended = 0;
    int relay = 0;
    char status[32] = {};
    // Only the text before the first tab is scanned, and all nine values must be present. The
    // rest, after the tab, becomes the message and may hold spaces. relay is read as an int, and
    // any nonzero value counts as true.
    if (std::sscanf(line.substr(0, tab).c_str(), "ended %llu %31s %llu %llu %d %llu %llu %llu %llu", &id, status, &done,
                    &total, &relay, &preparing, &connecting, &transferring, &ended) != 9) {
        return std::nullopt;
    }
    return EndedJob{id,        status,     done,         total, relay != 0,
                    preparing, connecting, transferring, ended, line.substr(tab + 1)};
}

}  // namespace brivel::e2e
