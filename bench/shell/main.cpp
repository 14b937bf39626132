// bench_shell: the real program under Xvfb against our local signaling server.
//   startup_to_window_ms: process start to the main window shown with the interface drawn in it
//   idle_core_fraction:   CPU seconds of the program and its web processes over 60 s of an idle shown window, / 60
//   idle_rss_mb:          resident memory of the program and its web processes at the end of that minute
// The program ending before the figures are taken ends the run with how it ended and the end of its output;
// every wait is bounded.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "desktop_session.hpp"

namespace {

using namespace brivel::shell::test;
using Clock = std::chrono::steady_clock;

// The process and every process below it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            fields >> state >> parent;
            const pid_t pid = std::stoi(name);
            if (tree.contains(parent) && tree.insert(pid).second) grown = true;
        }
    }
    return tree;
}

double cpu_seconds(const std::set<pid_t>& tree) {
    double total = 0;
    for (const pid_t pid : tree) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15; ++i) {
            fields >> field;
            if (i == 14) user = std::stoull(field);
            if (i == 15) system = std::stoull(field);
        }
        total += static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

double rss_mb(const std::set<pid_t>& tree) {
    double kilobytes = 0;
    for (const pid_t pid : tree) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) kilobytes += std::stod(line.substr(6));
        }
    }
    return kilobytes / 1024.0;
}

// The last lines the program wrote, for a report of why it ended.
std::string output_tail(const DesktopSession& session, const std::string& name) {
    const std::string text = read_text(session.folder() / (name + ".out"));
    std::size_t start = text.size();
    // Back over six lines and the line feed that ends the last one.
    for (int feeds = 0; feeds < 7 && start > 0; ++feeds) {
        const auto feed = text.rfind('\n', start - 1);
        if (feed == std::string::npos) {
            start = 0;
            break;
        }
        start = feed;
    }
    return text.substr(start == 0 ? 0 : start + 1);
}

// Whether the program still runs; when not, says so with how it ended.
bool still_running(const DesktopSession& session, Child& program, const char* when) {
    if (program.running()) return true;
    const auto code = program.wait_exit(0ms);
    std::printf("bench_shell: the program ended %s (%s); the end of its output:\n%s\n", when,
                code ? ("exit status " + std::to_string(*code)).c_str() : "killed by a signal",
                output_tail(session, "pc").c_str());
    return false;
}

}  // namespace

int main() {
    DesktopSession session;
    if (!session.skip_reason().empty()) {
        std::printf("bench_shell: skipped: %s\n", session.skip_reason().c_str());
        return 0;
    }
    const auto started = Clock::now();
    auto program = session.start_program("pc", {}, false);
    bool drawn = false;
    while (!drawn && Clock::now() - started < 60s) {
        if (!still_running(session, *program, "before its window was drawn")) return 1;
        for (const auto& window : session.windows_titled("Brivel Ruzuror Client")) {
            if (window.viewable && session.distinct_colours(window.id) > 8) drawn = true;
        }
        if (!drawn) std::this_thread::sleep_for(5ms);
    }
    if (!drawn) {
        std::printf("bench_shell: the window was not drawn within a minute\n");
        return 1;
    }
    const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf("window drawn after %.0f ms; settling, then a minute of idling\n", startup_ms);
    std::this_thread::sleep_for(10s);
    const double before = cpu_seconds(process_tree(program->pid()));
    std::this_thread::sleep_for(60s);
    if (!still_running(session, *program, "while its window stood idle")) return 1;
    const auto tree = process_tree(program->pid());
    const double used = cpu_seconds(tree) - before;
    std::printf("FIGURE startup_to_window_ms %.0f\n", startup_ms);
    std::printf("FIGURE idle_core_fraction %.4f\n", used / 60.0);
    std::printf("FIGURE idle_rss_mb %.1f\n", rss_mb(tree));
    return 0;
}
