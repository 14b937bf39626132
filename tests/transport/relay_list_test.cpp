#include <gtest/gtest.h>

#include "brivel/transport/relay_endpoint.hpp"

namespace brivel::transport {
namespace {

using Kind = RelayEndpoint::Kind;

struct ListCase {
    std::string text;
    std::vector<RelayEndpoint> expected;
};

class ParseRelayList : public testing::TestWithParam<ListCase> {};

TEST_P(ParseRelayList, GivesTheEntriesUdpFirst) {
    EXPECT_EQ(parse_relay_list(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRelayList,
    testing::Values(
        // A tcp entry, a udp entry with blanks, an entry without prefix and two empty pieces.
        ListCase{"tcp://t.example:443,  udp://u.example:3478 ,plain.example:80,,  ",
                 {{Kind::Udp, "u.example:3478"}, {Kind::Tcp, "t.example:443"}, {Kind::Tcp, "plain.example:80"}}},
        ListCase{"UDP://u.example:1", {{Kind::Tcp, "UDP://u.example:1"}}}, ListCase{"", {}}, ListCase{" , ,", {}},
        ListCase{"udp://", {{Kind::Udp, ""}}}, ListCase{"tcp://", {{Kind::Tcp, ""}}},
        ListCase{"udp:/", {{Kind::Tcp, "udp:/"}}}, ListCase{"abc", {{Kind::Tcp, "abc"}}},
        ListCase{"udp://a:1,tcp://b:2,udp://c:3,d:4",
                 {{Kind::Udp, "a:1"}, {Kind::Udp, "c:3"}, {Kind::Tcp, "b:2"}, {Kind::Tcp, "d:4"}}},
        ListCase{"\tudp://a:1\n", {{Kind::Udp, "a:1"}}},
        // White space beyond ASCII is trimmed too: no-break, ideographic and line separator spaces, and a
        // piece of nothing but such space is empty.
        ListCase{"\u00a0udp://a:1\u3000,\u2028tcp://b:2\u0085,\u2003", {{Kind::Udp, "a:1"}, {Kind::Tcp, "b:2"}}},
        // Only the ends are trimmed.
        ListCase{"\u00a0a\u00a0b:1", {{Kind::Tcp, "a\u00a0b:1"}}}));

TEST(RelayEndpoint, DebugFormIsTheVariantWithTheQuotedText) {
    EXPECT_EQ((RelayEndpoint{Kind::Udp, "relay.example:3478"}.debug()), "Udp(\"relay.example:3478\")");
    EXPECT_EQ((RelayEndpoint{Kind::Tcp, "a\"b"}.debug()), "Tcp(\"a\\\"b\")");
}

}  // namespace
}  // namespace brivel::transport
