/*
 * Tests the STUN helpers: reading the server list from an environment variable, encoding a binding
 * request, drawing transaction ids and parsing a binding answer. Parameterised suites pair each
 * input with its expected output. Answers come from the StunAnswer builder, which lets a case
 * change one header field, cut or extend the datagram, or add chosen attributes. The parser must
 * return the mapped address only when every check passes.
 */
#include "brivel/transport/stun.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "stun_test_servers.hpp"

namespace brivel::transport::test {
namespace {

namespace ip = boost::asio::ip;

struct EnvironmentCase {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
    std::vector<std::string> servers;
};

class StunServersFromEnv : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(StunServersFromEnv, ReadsTheListAsWritten) {
    if (GetParam().value) {
        ::setenv(stun_environment_variable, GetParam().value->c_str(), 1);
    } else {
        ::unsetenv(stun_environment_variable);
    }
    // Each case sets or clears the variable itself, so the order of cases does not matter;
    // afterwards the variable is left as "none", which by the NoneMixedCase row gives later tests
    // in the process an empty list.
    EXPECT_EQ(stun_servers_from_env(), GetParam().servers);
    ::setenv(stun_environment_variable, "none", 1);
}

// Unset or non-Unicode values fall back to the default list. "none" in any letter case with blanks
// around it, an empty value and a blank value all give no servers. Any other value is split on
// commas, each piece is trimmed including Unicode blanks, empty pieces are dropped, and entries
// are kept as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunServersFromEnv,
    testing::Values(EnvironmentCase{"Unset", std::nullopt, {"stun.cloudflare.com:3478"}},
                    EnvironmentCase{"NotUnicode", std::string("stun.example:3478\xff"), {"stun.cloudflare.com:3478"}},
                    EnvironmentCase{"NoneInCapitalsWithBlanks", std::string("  NONE \t"), {}},
                    EnvironmentCase{"NoneMixedCase", std::string("nOnE"), {}},
                    EnvironmentCase{"TwoEntriesBlanksEmptyPieceTrailingComma",
                                    std::string(" a.example:3478 , ,  10.0.0.1:19302 ,"),
                                    {"a.example:3478", "10.0.0.1:19302"}},
                    EnvironmentCase{"Empty", std::string(""), {}}, EnvironmentCase{"Blank", std::string("   "), {}},
                    EnvironmentCase{"UnicodeBlanksAround", std::string("\u00a0host:1\u3000"), {"host:1"}},
                    EnvironmentCase{"NoneAmongOthersIsAName", std::string("none,b:2"), {"none", "b:2"}},
                    EnvironmentCase{"EntriesAreNotChecked", std::string("no port here"), {"no port here"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One fixed transaction id shared by the request test and every answer case, so that expected
// bytes can be written out.
const StunTransactionId transaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunBindingRequest, IsTwentyBytesOfTypeLengthCookieAndTransaction) {
    const auto request = stun_binding_request(transaction);
    // Type 0x0001, length 0, the magic cookie, then the 12 transaction bytes unchanged: 20 bytes
    // in all.
    const std::vector<std::uint8_t> expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                                             0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()), expected);
}

TEST(StunTransaction, IsDrawnAfreshEachTime) {
    EXPECT_NE(new_stun_transaction_id(), new_stun_transaction_id());
}

// Starts from the shared transaction id and the builder's default type and cookie, which the Valid
// case shows the parser accepts.
StunAnswer answer() {
    StunAnswer built;
    built.transaction = transaction;
    return built;
}

const ip::udp::endpoint mapped_v4(ip::make_address("192.0.2.1"), 32853);

// resize both shortens and, when size is larger, appends zero bytes; TrailingBytesWithoutAnAddress
// uses the second.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

struct AnswerCase {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<ip::udp::endpoint> address;
};

class StunAnswerChecks : public testing::TestWithParam<AnswerCase> {};

TEST_P(StunAnswerChecks, TakeOnlyAnAddressThatPassesEveryCheck) {
    EXPECT_EQ(parse_stun_answer(GetParam().datagram, transaction), GetParam().address);
}

std::vector<AnswerCase> answer_cases() {
    std::vector<AnswerCase> cases;
    cases.push_back({"Valid", answer().xor_mapped(mapped_v4).bytes(), mapped_v4});
    // 19 bytes is one short of the 20-byte header.
    cases.push_back({"ShorterThanAHeader", truncated(answer().xor_mapped(mapped_v4).bytes(), 19), std::nullopt});
    auto error_response = answer().xor_mapped(mapped_v4);
    error_response.type = 0x0111;
    cases.push_back({"ErrorResponse", error_response.bytes(), std::nullopt});
    auto request_type = answer().xor_mapped(mapped_v4);
    request_type.type = 0x0001;
    cases.push_back({"NotAResponse", request_type.bytes(), std::nullopt});
    auto wrong_cookie = answer().xor_mapped(mapped_v4);
    // Differs from the real cookie only in the lowest bit.
    wrong_cookie.cookie = 0x2112A443;
    cases.push_back({"WrongCookie", wrong_cookie.bytes(), std::nullopt});
    auto other_transaction = answer();
    // The id is changed before xor_mapped, so the attribute matches the wrong id and only the
    // transaction check can reject it.
    other_transaction.transaction[11] ^= 1;
    other_transaction.xor_mapped(mapped_v4);
    cases.push_back({"OtherTransaction", other_transaction.bytes(), std::nullopt});
    cases.push_back({"ExactlyTwentyBytes", answer().bytes(), std::nullopt});
    // 23 bytes leave only three of the four attribute-header bytes.
    cases.push_back({"TwentyThreeBytes", truncated(answer().xor_mapped(mapped_v4).bytes(), 23), std::nullopt});
    // An IPv4 XOR-MAPPED-ADDRESS answer is 32 bytes (20 header, 4 attribute header, 8 value);
    // cutting it to 30 leaves the value two bytes short.
    cases.push_back({"AttributeRunsPastTheEnd", truncated(answer().xor_mapped(mapped_v4).bytes(), 30), std::nullopt});
    // Type 0x0001 carries the same address without XOR; the parser must ignore it and find
    // nothing.
    cases.push_back(
        {"OnlyMappedAddress", answer().attribute(0x0001, {0, 1, 0x80, 0x55, 192, 0, 2, 1}).bytes(), std::nullopt});
    cases.push_back({"MappedAddressThenXorMapped",
                     answer().attribute(0x0001, {0, 1, 0, 80, 10, 0, 0, 1}).xor_mapped(mapped_v4).bytes(), mapped_v4});
    // A 4-byte XOR-MAPPED value is too short for an address and is passed over for the valid one
    // after it; in FirstXorMappedDecides, a full-length value with an unknown family rejects the
    // whole answer instead.
    cases.push_back(
        {"ShortXorMappedIsSkipped", answer().attribute(0x0020, {0, 1, 0, 0}).xor_mapped(mapped_v4).bytes(), mapped_v4});
    // A 3-byte value without padding ends the datagram at 27 bytes, short of the 4-byte boundary;
    // the parser must find no address without reading past the end.
    cases.push_back({"SkippedAttributesPaddingRunsPastTheEnd",
                     answer().attribute(0x8022, {'a', 'b', 'c'}, false).bytes(), std::nullopt});
    // 20 + 4 + 4 = 28 bytes, so resizing to 30 appends two zero bytes, too few for another
    // attribute header.
    cases.push_back({"TrailingBytesWithoutAnAddress",
                     truncated(answer().attribute(0x8022, {'a', 'b', 'c', 'd'}).bytes(), 30), std::nullopt});
    cases.push_back({"Ipv4FamilyWithIpv6Length", answer().attribute(0x0020, std::vector<std::uint8_t>(20, 0)).bytes(),
                     std::nullopt});
    std::vector<std::uint8_t> v6_family_short{0, 2, 0, 0, 0, 0, 0, 0};
    cases.push_back({"Ipv6FamilyWithIpv4Length", answer().attribute(0x0020, v6_family_short).bytes(), std::nullopt});
    std::vector<std::uint8_t> unknown_family{0, 3, 0, 0, 0, 0, 0, 0};
    cases.push_back({"UnknownFamily", answer().attribute(0x0020, unknown_family).bytes(), std::nullopt});
    cases.push_back({"FirstXorMappedDecides", answer().attribute(0x0020, unknown_family).xor_mapped(mapped_v4).bytes(),
                     std::nullopt});
    // Zeroing the header's length bytes still yields the address, so the parser walks the
    // datagram's real size.
    auto lying_length = answer().xor_mapped(mapped_v4).bytes();
    lying_length[2] = lying_length[3] = 0;
    cases.push_back({"HeaderLengthIsNotConsulted", lying_length, mapped_v4});
    // The IPv6 answer of RFC 5769, section 2.3: its XOR-MAPPED-ADDRESS as it stands on the wire.
    cases.push_back({"Ipv6KnownAnswer",
                     answer()
                         .attribute(0x0020, {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
                                             0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9})
                         .bytes(),
                     ip::udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)});
    cases.push_back({"Ipv4KnownAnswer",
                     answer().attribute(0x0020, {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}).bytes(), mapped_v4});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StunAnswerChecks, testing::ValuesIn(answer_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace brivel::transport::test
