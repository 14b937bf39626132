/*
 * Checks parse_relay_command_line: the defaults when no arguments are given, where each option's
 * value lands in the UDP or TCP settings, and the exact error text for each kind of argument it
 * refuses.
 */
#include "brivel/relay_server/relay_command_line.hpp"

#include <gtest/gtest.h>

namespace brivel::relay_server {
namespace {

// Taking a vector lets each test write its arguments as a brace list. The result holds either the
// settings or an error text.
[[nodiscard]] std::expected<RelayCommandLine, std::string> parse(std::vector<std::string_view> arguments) {
    return parse_relay_command_line(arguments);
}

TEST(RelayCommandLine, DefaultsListenOnEveryAddressForBothRelays) {
    // With no arguments both relays are set up, and both use port 7400.
    auto parsed = parse({});
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->udp && parsed->tcp);
    EXPECT_EQ(parsed->udp->port(), 7400);
    EXPECT_TRUE(parsed->udp->address().is_unspecified());
    EXPECT_EQ(parsed->tcp->port(), 7400);
}

TEST(RelayCommandLine, TakesAddressesAndLimits) {
    // --idle-seconds feeds both udp_limits.client_idle and tcp_limits.idle_timeout, while each
    // per-address cap goes to only one of the two sets of limits.
    auto parsed = parse({"--udp", "127.0.0.1:0", "--tcp", "[::1]:9000", "--max-tokens", "5", "--max-connections", "6",
                         "--idle-seconds", "7", "--pairing-seconds", "8", "--token-seconds", "9",
                         "--max-clients-per-address", "10", "--max-connections-per-address", "11"});
    ASSERT_TRUE(parsed) << parsed.error();
    // A port of 0 is accepted as given.
    EXPECT_EQ(parsed->udp->address().to_string(), "127.0.0.1");
    EXPECT_EQ(parsed->tcp->address().to_string(), "::1");
    EXPECT_EQ(parsed->tcp->port(), 9000);
    EXPECT_EQ(parsed->udp_limits.max_tokens, 5u);
    EXPECT_EQ(parsed->tcp_limits.max_connections, 6u);
    EXPECT_EQ(parsed->udp_limits.client_idle, std::chrono::seconds(7));
    EXPECT_EQ(parsed->tcp_limits.idle_timeout, std::chrono::seconds(7));
    EXPECT_EQ(parsed->tcp_limits.pairing_timeout, std::chrono::seconds(8));
    EXPECT_EQ(parsed->tcp_limits.token_timeout, std::chrono::seconds(9));
    EXPECT_EQ(parsed->udp_limits.max_clients_per_address, 10u);
    EXPECT_EQ(parsed->tcp_limits.max_connections_per_address, 11u);
    EXPECT_TRUE(parsed->tokens.open()) << "without --token-key-file the relay takes any token";
}

TEST(RelayCommandLine, RefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;
    };
    // Each error names the option and echoes the rejected value. Numbers must lie from 1 to
    // 10000000, so 0 and -3 fail; a host name such as localhost is not taken as an address, and
    // port 70000 is out of range.
    for (const auto& [arguments, error] : std::vector<Case>{
             {{"--udp"}, "--udp needs a value"},
             {{"--udp", "localhost:1"}, "--udp: not an ADDRESS:PORT: localhost:1"},
             {{"--tcp", "1.2.3.4:70000"}, "--tcp: not an ADDRESS:PORT: 1.2.3.4:70000"},
             {{"--frobnicate"}, "unknown option --frobnicate"},
             {{"--max-tokens", "0"}, "--max-tokens: not a number from 1 to 10000000: 0"},
             {{"--idle-seconds", "-3"}, "--idle-seconds: not a number from 1 to 10000000: -3"},
             {{"--no-udp", "--no-tcp"}, "both relays are switched off"},
             {{"--max-clients-per-address", "0"}, "--max-clients-per-address: not a number from 1 to 10000000: 0"},
             {{"--token-key-file"}, "--token-key-file needs a value"},
             {{"--token-key-file", "/nonexistent/key"},
              "cannot read the relay token key file /nonexistent/key: No such file or directory"},
         }) {
        auto parsed = parse(arguments);
        ASSERT_FALSE(parsed) << error;
        EXPECT_EQ(parsed.error(), error);
    }
}

}  // namespace
}  // namespace brivel::relay_server
