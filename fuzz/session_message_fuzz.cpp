// Decodes arbitrary bytes as a session message payload. Whatever decodes must encode and decode again to the
// same message; the encoding, with the shortest varints, is never longer than the input it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brivel/transport/session_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brivel::transport;
    const auto decoded = decode_session_message(std::span(data, size));
    if (!decoded) {
        (void)decoded.error().display();
        return 0;
    }
    const std::vector<std::uint8_t> encoded = encode_session_message(*decoded);
    if (encoded.size() > size) std::abort();
    const auto again = decode_session_message(encoded);
    if (!again || *again != *decoded) std::abort();
    return 0;
}
