// Decodes arbitrary bytes as a signaling request, as the signaling server does with every binary message.
// Whatever decodes must encode and decode again to the same request, never longer than its input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brivel/signaling/signaling_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel::signaling;
    const auto decoded = decode_signaling_request(std::span(data, size));
    if (!decoded) {
        (void)decoded.error().display();
        return 0;
    }
    const std::vector<std::uint8_t> encoded = encode_signaling_request(*decoded);
    if (encoded.size() > size) std::abort();
    const auto again = decode_signaling_request(encoded);
    if (!again || *again != *decoded) std::abort();
    return 0;
}
