// Parses arbitrary bytes as a STUN answer: once against a transaction id of its own, and once against the id
// the datagram carries, so that the attribute walk is reached. An address can only come out of a datagram
// long enough to hold a header and one XOR-MAPPED-ADDRESS of its family.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brivel/transport/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel::transport;
    const std::span<const std::uint8_t> datagram(data, size);
    const StunTransactionId fixed{};
    (void)parse_stun_answer(datagram, fixed);
    if (size < stun_header_size) return 0;

    StunTransactionId carried{};
    std::copy(data + 8, data + 20, carried.begin());
    const auto address = parse_stun_answer(datagram, carried);
    if (!address) return 0;
    const std::size_t smallest = stun_header_size + 4 + (address->address().is_v4() ? 8 : 20);
    if (size < smallest) std::abort();
    return 0;
}
