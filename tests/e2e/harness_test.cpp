// The harness itself: a test looks at a PC's folder and logs after the PC is gone, so the harness must
// leave them in place.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "pc_process.hpp"
#include "scoped_environment.hpp"
#include "scratch_folder.hpp"
#include "test_pc.hpp"
#include "test_servers.hpp"

namespace brivel::e2e {
namespace {

// Everything written to the files of every "logs" folder under `folder`.
std::string logged_under(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() != "logs") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(file), {});
    }
    return text;
}

TEST(PcWorld, KeepsTheFolderItIsGivenAndRemovesOnlyOneItMade) {
    test::ScratchFolder scratch;
    const auto given = scratch / "world";
    std::filesystem::path made;
    {
        PcWorld world(1, given);
        std::filesystem::create_directories(world.folder() / "pc");
        std::ofstream(world.folder() / "pc" / "kept.txt") << "kept";
        PcWorld fresh(1);
        made = fresh.folder();
        ASSERT_TRUE(std::filesystem::is_directory(made));
    }
    EXPECT_TRUE(std::filesystem::exists(given / "pc" / "kept.txt"));
    EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(TestPcProgram, KeepsItsFolderAndWritesItsLogUnderBrivelLog) {
    test::ScratchFolder scratch;
    test::ScopedEnvironment environment;
    auto servers = TestServers::start(RelayList::UdpThenTcp, {}, scratch.path());
    ASSERT_TRUE(servers) << servers.error();
    environment.set("BRIVEL_SIGNALING_URL", servers->url());
    environment.set("BRIVEL_STUN", "none");
    environment.set("BRIVEL_LOG", "debug");

    const auto folder = scratch / "pc-process";
    {
        auto pc = PcProcess::start(BRIVEL_TEST_PC_PROGRAM, folder);
        ASSERT_TRUE(pc) << pc.error();
        pc->quit();
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder / "pc"));
    // A debug line of this target shows only when the program follows BRIVEL_LOG (the default filter is
    // "info,transport=debug").
    EXPECT_NE(logged_under(folder).find("DEBUG e2e::test_pc: test PC ready id="), std::string::npos)
        << logged_under(folder);
}

}  // namespace
}  // namespace brivel::e2e
