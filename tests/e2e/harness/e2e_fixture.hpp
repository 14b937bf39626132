// Two or more test PCs in one process, with our relay and signaling servers running as child processes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "brivel/app/jobs/job.hpp"
#include "brivel/log/log.hpp"
#include "file_tree.hpp"
#include "hidden_candidates_proxy.hpp"
#include "ready_wait.hpp"
#include "test_pc.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {

// A steady clock that does not move: back-off waits measured with it never run out.
class FrozenClock final : public async::Clock {
public:
    time_point now() const override { return at_; }

private:
    time_point at_ = std::chrono::steady_clock::now();
};

// Keeps every log record for the test to look at, and writes it to standard error as well.
class KeptLog final : public log::MemorySink {
public:
    void write(log::Record record) override {
        std::fprintf(stderr, "%s\n", log::format_line(record).c_str());
        MemorySink::write(std::move(record));
    }

    bool has(std::string_view message, std::string_view field_text = {}) const {
        for (const auto& record : records()) {
            if (record.message != message) continue;
            if (field_text.empty()) return true;
            for (const auto& field : record.fields) {
                if (field.value.find(field_text) != std::string::npos) return true;
            }
        }
        return false;
    }
};

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() { log::install(kept_log, *log::Filter::parse("info")); }

    // Starts the servers with that relay list and points the PCs' signaling address at them; with
    // `no_direct_path` through a proxy that keeps the PCs from learning each other's addresses; with
    // `udp_link_faults` the UDP relay lies behind a link that loses and delays datagrams.
    void start_servers(RelayList relays = RelayList::UdpThenTcp, bool no_direct_path = false,
                       LinkFaults udp_link_faults = {}) {
        auto started = TestServers::start(relays, {}, world.folder(), udp_link_faults);
        ASSERT_TRUE(started) << started.error();
        servers.emplace(std::move(*started));
        if (no_direct_path) proxy.emplace(servers->url());
        const auto url = proxy ? proxy->url() : servers->url();
        ::setenv("BRIVEL_SIGNALING_URL", url.c_str(), 1);
        ::setenv("BRIVEL_STUN", "none", 1);
    }

    // Starts the world, registers every PC and starts its background tasks.
    void go_online(std::initializer_list<TestPc*> pcs) {
        world.start();
        for (TestPc* pc : pcs) {
            auto id = pc->go_online();
            ASSERT_TRUE(id) << id.error();
            pc->start_background_tasks();
        }
    }

    // The sender saves the receiver as a place with the receiver's connection password.
    static void save_receiver(TestPc& sender, TestPc& receiver) {
        sender.save_place(receiver.id(), "receiver", receiver.connection_password());
    }

    std::filesystem::path source(std::string_view name) const { return world.folder() / "source" / name; }

    std::string log_of(std::string_view server) const {
        std::ifstream in(world.folder() / fmt::format("{}.log", server));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Whether `holds` becomes true within a generous wait.
    template <typename Predicate>
    static bool eventually(Predicate holds) {
        const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(30s);
        while (!holds()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The number of history records, once it reaches `expected` or after a generous wait (a run writes its
    // record after it set the job's final status).
    static std::size_t history_lines(TestPc& pc, std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + test::ready_limit(30s);
        for (;;) {
            std::ifstream in(pc.state().history_path);
            std::size_t lines = 0;
            for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
            if (lines >= expected || std::chrono::steady_clock::now() >= deadline) return lines;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::shared_ptr<KeptLog> kept_log = std::make_shared<KeptLog>();
    PcWorld world;
    std::optional<TestServers> servers;
    std::optional<HiddenCandidatesProxy> proxy;
};

}  // namespace brivel::e2e
