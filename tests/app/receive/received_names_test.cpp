// The names a sender gives, as the receiving PC saves and shows them.
#include <gtest/gtest.h>

#include "receive_test_support.hpp"

namespace brivel::app::receive_test {
namespace {

// "x" U+202E "gpj.exe" would show as "xexe.jpg": the direction controls neither reach the saved name nor the
// names the receiving PC shows.
TEST(ReceivedNames, DirectionControlsAreNeitherSavedNorShown) {
    ReceivePair pair;
    const std::vector<OutgoingFile> files = {{"x\u202egpj.exe", pattern_bytes(10)}};
    pair.transfer(offer_of("Eve\u202e\u2066", files), files);
    pair.wait_for_receive_end();
    EXPECT_EQ(read_file(pair.inbox() / "x_gpj.exe"), files[0].data);
    const auto jobs = pair.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "x_gpj.exe");
    EXPECT_EQ(jobs[0].peer_name, "Eve");
    const auto history = pair.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].files, (std::vector<std::string>{"x_gpj.exe"}));
    EXPECT_EQ(history[0].peer_name, "Eve");
}

}  // namespace
}  // namespace brivel::app::receive_test
