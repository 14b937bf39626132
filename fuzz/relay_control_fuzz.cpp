// Arbitrary bytes as a UDP relay datagram and as a TCP relay stream. A datagram that decodes as a control
// message must encode back to exactly its bytes. The frame reader, fed the stream in pieces of varying size,
// hands out frames within the limit that re-frame to the bytes it consumed, and stops at an oversized one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brivel/transport/relay_control.hpp"
#include "brivel/transport/relay_frame.hpp"

namespace {

using namespace brivel::transport;

void check_control(std::span<const std::uint8_t> datagram) {
    auto decoded = decode_relay_control(datagram);
    if (!decoded) return;
    auto encoded = encode_relay_control(*decoded);
    if (!std::equal(encoded.begin(), encoded.end(), datagram.begin(), datagram.end())) std::abort();
}

void check_frames(std::span<const std::uint8_t> stream) {
    RelayFrameReader reader;
    std::vector<std::uint8_t> reframed;
    std::size_t offset = 0;
    std::size_t round = 0;
    while (offset < stream.size()) {
        auto space = reader.free_space();
        if (space.empty()) std::abort();
        // Piece sizes taken from the stream itself, so the fuzzer explores how the stream is cut.
        std::size_t piece = 1 + (stream[round++ % stream.size()] * 37u) % 4096u;
        auto count = std::min({piece, space.size(), stream.size() - offset});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, space.begin());
        reader.commit(count);
        offset += count;
        while (true) {
            auto next = reader.next();
            if (auto* frame = std::get_if<RelayFrameReader::Frame>(&next)) {
                if (frame->datagram.size() > relay_datagram_limit) std::abort();
                append_relay_frame(reframed, frame->datagram);
                continue;
            }
            if (auto* oversized = std::get_if<RelayFrameReader::Oversized>(&next)) {
                if (oversized->length <= relay_datagram_limit) std::abort();
                offset = stream.size();
            }
            break;
        }
    }
    if (reframed.size() > stream.size() || !std::equal(reframed.begin(), reframed.end(), stream.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    check_control(input);
    check_frames(input);
    return 0;
}
