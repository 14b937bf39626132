// Decodes arbitrary bytes as a signaling event. Whatever decodes must encode and decode again to the same
// event; the encoding, with the shortest varints, is never longer than the input it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brivel/signaling/signaling_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel::signaling;
    const auto decoded = decode_signaling_event(std::span(data, size));
    if (!decoded) {
        (void)decoded.error().display();
        return 0;
    }
    const std::vector<std::uint8_t> encoded = encode_signaling_event(*decoded);
    if (encoded.size() > size) std::abort();
    const auto again = decode_signaling_event(encoded);
    if (!again || *again != *decoded) std::abort();
    return 0;
}
