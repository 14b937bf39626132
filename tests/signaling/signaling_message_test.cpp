/*
 * Checks the binary codec for signaling requests and events against exact byte examples, a fixed
 * tag for each message kind, round trips of every event variant and refusal of malformed payloads.
 * Request examples run as one parameterized suite where each case must both encode to its bytes
 * and decode back from them. The tag checks go through `expect_tags`, which compares the case
 * count to the variant's alternative count, so a new alternative with no tag case fails the test.
 * The remaining tests pin edge rules: link-local scope is dropped, trailing bytes are ignored, and
 * lengths and counts from the wire are checked against the bytes present.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"

namespace brivel::signaling {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Builds a UDP endpoint from address text; `make_address` throws on text it cannot parse, which
// would abort the test rather than fail it.
ip::udp::endpoint v4(const char* address, std::uint16_t port) {
    return {ip::make_address(address), port};
}

// One request case; `name` becomes the gtest case name, so it must be unique and use only letters,
// digits and underscores.
struct RequestExample {
    const char* name;
    SignalingRequest request;
    Bytes wire;
};

class RequestWireForm : public testing::TestWithParam<RequestExample> {};

// Both directions must hold: the encoder has to produce these exact bytes, and decoding them has
// to give back an equal request.
TEST_P(RequestWireForm, EncodesToExactBytesAndDecodesBack) {
    const auto& example = GetParam();
    EXPECT_EQ(encode_signaling_request(example.request), example.wire);
    auto decoded = decode_signaling_request(example.wire);
    // ASSERT stops here on failure so the dereference below never touches an empty result, and the
    // decoder's error text goes into the failure message.
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, example.request);
}

// The last argument turns each example's `name` into its test name, so a failing example is
// reported by name rather than by index.
INSTANTIATE_TEST_SUITE_P(
    Examples, RequestWireForm,
    testing::Values(RequestExample{"RegisterWithoutId", Register{}, {0x00, 0x00}},
                    RequestExample{"RegisterWithId", Register{123456789}, {0x00, 0x01, 0x95, 0x9A, 0xEF, 0x3A}},
                    RequestExample{"Heartbeat", Heartbeat{}, {0x04}},
                    RequestExample{"EmptyPresence", Presence{}, {0x05, 0x00}},
                    RequestExample{"CandidatesSessionFirst",
                                   Candidates{300, {v4("192.168.1.20", 50000)}},
                                   {0x03, 0xAC, 0x02, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x14, 0xD0, 0x86, 0x03}},
                    RequestExample{"DurezudTo", DurezudTo{5}, {0x01, 0x05}},
                    RequestExample{"OfferAnswer", OfferAnswer{2, true}, {0x02, 0x02, 0x01}},
                    RequestExample{"PresenceWithIds", Presence{{1, 128}}, {0x05, 0x02, 0x01, 0x80, 0x01}},
                    RequestExample{"LargestId",
                                   DurezudTo{UINT64_MAX},
                                   {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Each message of a family with the tag it must keep.
template <typename Message>
struct TagCase {
    Message message;
    // The byte that must open every encoding of `message`.
    std::uint8_t tag;
};

// Every message of the family is in `cases`, its encoding starts with its tag, and it decodes back.
template <typename Message, std::size_t N, typename Encode, typename Decode>
void expect_tags(const TagCase<Message> (&cases)[N], Encode encode, Decode decode) {
    // A family whose alternatives are not all listed fails here before any encoding happens.
    ASSERT_EQ(N, std::variant_size_v<Message>);
    for (const auto& [message, tag] : cases) {
        SCOPED_TRACE(tag);
        const Bytes wire = encode(message);
        // Asserted before `wire[0]` is read so that an empty encoding stops the loop instead of
        // indexing past the end.
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire[0], tag);
        const auto decoded = decode(wire);
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(*decoded, message);
    }
}

// The tags below are the wire between every client and server: none may ever change.
TEST(SignalingEvent, EachEventKeepsItsTag) {
    // Default-constructed events are enough here, because this test checks only the leading tag
    // and the round trip.
    const TagCase<SignalingEvent> cases[] = {
        {Registered{}, 0}, {IncomingOffer{}, 1}, {SessionOpened{}, 2}, {PeerCandidates{}, 3},
        {RelayInfo{}, 4},  {ServerError{}, 5},   {Online{}, 6},
    };
    expect_tags(cases, encode_signaling_event, decode_signaling_event);
}

TEST(SignalingRequest, EachRequestKeepsItsTag) {
    const TagCase<SignalingRequest> cases[] = {
        {Register{}, 0}, {DurezudTo{}, 1}, {OfferAnswer{}, 2}, {Candidates{}, 3}, {Heartbeat{}, 4}, {Presence{}, 5},
    };
    expect_tags(cases, encode_signaling_request, decode_signaling_request);
}

TEST(SignalingEvent, EveryVariantSurvivesEncodingAndDecoding) {
    // Each token byte gets a different nonzero value, so a decoder that shifts, swaps or drops
    // token bytes no longer compares equal.
    RelayToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i + 1);
    // Every field is set to a non-default value; the candidates mix IPv4 with IPv6 and include the
    // highest port, and the extra address uses port 0.
    const std::vector<SignalingEvent> events = {
        Registered{123456789},
        IncomingOffer{7, 987654321},
        SessionOpened{8, 111222333},
        PeerCandidates{9, 4, {v4("10.0.0.1", 1), {ip::make_address("2001:db8::1"), 65535}}, v4("1.2.3.4", 0)},
        RelayInfo{10, "udp://r.example:7400,tcp://r.example:7400", token},
        ServerError{"123456789 is offline"},
        Online{{1, 2, 3}},
    };
    for (const auto& event : events) {
        auto decoded = decode_signaling_event(encode_signaling_event(event));
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_EQ(*decoded, event);
    }
}

TEST(SignalingEvent, LinkLocalCandidateArrivesWithoutScope) {
    ip::address_v6 scoped = ip::make_address_v6("fe80::1%1");
    // Guards against a vacuous pass: if the parsed input had no scope, the zero-scope check below
    // would prove nothing.
    ASSERT_NE(scoped.scope_id(), 0u);
    PeerCandidates event{1, 2, {{scoped, 4000}}, v4("0.0.0.0", 0)};
    auto decoded = decode_signaling_event(encode_signaling_event(event));
    ASSERT_TRUE(decoded);
    const auto& candidate = std::get<PeerCandidates>(*decoded).candidates.at(0);
    // The address bytes survive while the scope id comes back as 0, since the scope is not carried
    // on the wire.
    EXPECT_EQ(candidate.address().to_v6().scope_id(), 0u);
    EXPECT_EQ(candidate.address().to_v6(), ip::make_address_v6("fe80::1"));
    EXPECT_EQ(candidate.port(), 4000);
}

TEST(SignalingEvent, BytesAfterACompleteEventAreIgnored) {
    Bytes wire = encode_signaling_event(Registered{42});
    // Bytes appended after a complete `Registered` must not change the result or make decoding
    // fail.
    wire.insert(wire.end(), {0xFF, 0xFF, 0x07});
    auto decoded = decode_signaling_event(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, SignalingEvent(Registered{42}));
}

TEST(SignalingEvent, EmptyCandidateListStillNeedsACompleteExtraAddress) {
    // A candidate list of length zero, followed by a full extra address.
    Bytes wire = {0x03, 0x01, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x05};
    auto decoded = decode_signaling_event(wire);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_TRUE(std::get<PeerCandidates>(*decoded).candidates.empty());
    EXPECT_EQ(std::get<PeerCandidates>(*decoded).extra_addr, v4("10.0.0.1", 5));

    // Removing the final byte truncates the extra address, which makes the whole event undecodable
    // even though the list is empty.
    wire.pop_back();
    EXPECT_FALSE(decode_signaling_event(wire));
}

struct Undecodable {
    const char* name;
    Bytes wire;
};

class UndecodableEvent : public testing::TestWithParam<Undecodable> {};

TEST_P(UndecodableEvent, IsRefused) {
    EXPECT_FALSE(decode_signaling_event(GetParam().wire));
}

// A RelayInfo payload whose token part is `token_bytes` copies of 0xAB; 15 bytes are refused below
// and 16 decode at 309.
Bytes relay_info_with_token_bytes(std::size_t token_bytes) {
    Bytes wire = {0x04, 0x01, 0x00};
    wire.insert(wire.end(), token_bytes, 0xAB);
    return wire;
}

// Every payload here must make the decoder return an error; the names say which rule each one
// breaks.
INSTANTIATE_TEST_SUITE_P(
    Cases, UndecodableEvent,
    testing::Values(
        Undecodable{"EmptyPayload", {}}, Undecodable{"TagSeven", {0x07}},
        Undecodable{"TagTooLongVarint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        Undecodable{"TagFifthByteTooLarge", {0x80, 0x80, 0x80, 0x80, 0x10}},
        Undecodable{"IdWithEleventhByte", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}},
        Undecodable{"IdWithTenthByteAboveOne", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
        Undecodable{"IdCutShort", {0x00, 0x80}}, Undecodable{"RelayTokenOf15Bytes", relay_info_with_token_bytes(15)},
        Undecodable{"ServerErrorNotUtf8", {0x05, 0x02, 0xC3, 0x28}},
        Undecodable{"ServerErrorShorterThanItsLength", {0x05, 0x05, 'a', 'b'}},
        Undecodable{"AddressTagTwo", {0x03, 0x01, 0x02, 0x01, 0x02}},
        Undecodable{"PortOfFourBytes", {0x03, 0x01, 0x02, 0x01, 0x00, 1, 2, 3, 4, 0x80, 0x80, 0x80, 0x00}},
        Undecodable{"PortThirdByteAboveThree", {0x03, 0x01, 0x02, 0x01, 0x00, 1, 2, 3, 4, 0xFF, 0xFF, 0x04}},
        Undecodable{"OnlineShorterThanItsCount", {0x06, 0x03, 0x01, 0x02}},
        Undecodable{"PeerCandidatesWithoutExtraAddress", {0x03, 0x01, 0x02, 0x00}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SignalingEvent, RelayTokenOfSixteenBytesDecodes) {
    EXPECT_TRUE(decode_signaling_event(relay_info_with_token_bytes(16)));
}

TEST(SignalingEvent, HugeCandidateCountIsRefusedWithoutTrustingIt) {
    // A count of 2^63 with one address behind it: refused for the missing elements, and the count itself
    // never turns into a reservation (it exceeds the bytes left).
    Bytes wire = {0x03, 0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 1, 2, 3, 4, 0x05};
    EXPECT_FALSE(decode_signaling_event(wire));
}

TEST(SignalingRequest, UndecodableCasesAreRefused) {
    // Request-side refusals: empty input, a tag one past the last request tag, bad option and
    // accept bytes, a truncated address, and fewer IDs than the stated count.
    const std::vector<Bytes> cases = {
        {},
        {0x06},
        {0x00, 0x02},                    // option marker 2
        {0x02, 0x01, 0x02},              // accept byte 2
        {0x03, 0x01, 0x01, 0x01, 0x00},  // IPv6 address cut short
        {0x05, 0x02, 0x01},              // one of two IDs
    };
    // The wire size is streamed into the message to help tell which case failed.
    for (const auto& wire : cases) EXPECT_FALSE(decode_signaling_request(wire)) << wire.size();
}

}  // namespace
}  // namespace brivel::signaling
