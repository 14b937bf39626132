// The harness itself: a test looks at a PC's folder and logs after the PC is gone, so the harness must
// leave them in place.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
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

TEST(TestServers, RelayTakesOnlyTheTokensOfItsSignalingServer) {
    test::ScratchFolder scratch;
    auto servers = TestServers::start(RelayList::UdpThenTcp, {}, scratch.path());
    ASSERT_TRUE(servers) << servers.error();
    // A token this relay did not make: the connection is closed instead of waiting for a partner.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket forger(context);
    const auto colon = servers->relay().tcp().rfind(':');
    forger.connect({boost::asio::ip::make_address(servers->relay().tcp().substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(servers->relay().tcp().substr(colon + 1)))});
    const std::array<std::uint8_t, 16> forged{1, 2, 3};
    boost::asio::write(forger, boost::asio::buffer(forged));
    std::uint8_t byte = 0;
    boost::system::error_code error;
    EXPECT_EQ(forger.read_some(boost::asio::buffer(&byte, 1), error), 0u);  // the relay closes at once
    EXPECT_EQ(error, boost::asio::error::eof);
    std::ifstream log(scratch / "relay.log");
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(text.find("relay tokens are checked against the token key"), std::string::npos) << text;
}

}  // namespace
}  // namespace brivel::e2e
