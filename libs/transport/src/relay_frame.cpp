/*
 * Frames datagrams for a byte stream by putting a two-byte big-endian length before each one, and
 * reads them back. RelayFrameReader owns one buffer in which begin_ to end_ holds the unread
 * bytes. The caller writes into free_space, reports the byte count with commit, then calls next
 * until it returns NeedMore.
 */
#include "brivel/transport/relay_frame.hpp"

#include <algorithm>
#include <cstring>

namespace brivel::transport {

void append_relay_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> datagram) {
    out.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(datagram.size()));
    out.insert(out.end(), datagram.begin(), datagram.end());
}

RelayFrameReader::RelayFrameReader(std::size_t datagram_limit, std::size_t capacity)
    : limit_(datagram_limit), buffer_(std::max(capacity, 2 * (datagram_limit + relay_frame_header_size))) {}

std::span<std::uint8_t> RelayFrameReader::free_space() {
    // Keep room for at least one whole frame behind the unread bytes.
    if (buffer_.size() - end_ < limit_ + relay_frame_header_size) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return std::span(buffer_).subspan(end_);
}

void RelayFrameReader::commit(std::size_t count) {
    end_ = std::min(buffer_.size(), end_ + count);
}

RelayFrameReader::Result RelayFrameReader::next() {
    if (buffered() < relay_frame_header_size) return NeedMore{};
    // The length is big-endian: bytes 0x01 0x02 give 258. The span returned below points into
    // buffer_, so it is good only until the caller next calls free_space and writes there.
    std::size_t length = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
    if (length > limit_) return Oversized{length};
    if (buffered() < relay_frame_header_size + length) return NeedMore{};
    auto datagram = std::span<const std::uint8_t>(buffer_).subspan(begin_ + relay_frame_header_size, length);
    begin_ += relay_frame_header_size + length;
    if (begin_ == end_) begin_ = end_ = 0;
    return Frame{datagram};
}

}  // namespace brivel::transport
