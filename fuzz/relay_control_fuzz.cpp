// Arbitrary bytes as a UDP relay datagram, as a batch of coalesced datagrams and as a TCP relay stream. A
// datagram that decodes as a control message must encode back to exactly its bytes. A split batch keeps its
// bytes in order, control datagrams alone and data runs whole. The frame reader, fed the stream in pieces of
// varying size, hands out frames within the limit that re-frame to the bytes it consumed, and stops at an
// oversized one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brivel/transport/relay_batch.hpp"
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

void check_batch(std::span<const std::uint8_t> batch) {
    if (batch.empty()) return;
    const std::size_t segment_size = 1 + batch[0] % 64;
    auto split = split_relay_batch(batch, segment_size);
    const std::uint8_t* next = batch.data();
    for (const auto& piece : split.pieces) {
        if (piece.bytes.data() < next || piece.bytes.data() + piece.bytes.size() > batch.data() + batch.size())
            std::abort();
        if ((piece.bytes.data() - batch.data()) % static_cast<std::ptrdiff_t>(segment_size) != 0) std::abort();
        if (piece.control && decode_relay_control(piece.bytes) != piece.control) std::abort();
        if (!piece.control && piece.bytes.size() % segment_size != 0 &&
            piece.bytes.data() + piece.bytes.size() != batch.data() + batch.size()) {
            std::abort();
        }
        next = piece.bytes.data() + piece.bytes.size();
    }
    if (split.oversized != 0) std::abort();  // segments of at most 64 bytes are never over the limit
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
    check_batch(input);
    check_frames(input);
    return 0;
}
