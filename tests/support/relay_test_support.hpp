// Test helpers for the relay client: an io_context on a thread of its own, a log sink that keeps every
// record, and plain sockets that play the relay and the local QUIC endpoint.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "brivel/log/log.hpp"
#include "ready_wait.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace brivel::relay_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A loopback address other than 127.0.0.1: clients bound to it come from another source.
inline const asio::ip::address another_source = asio::ip::make_address("127.0.0.2");

// `count` datagrams of `size` bytes, each filled with its own number, then one of `last` bytes.
inline std::vector<Bytes> numbered_datagrams(int count, std::size_t size, std::size_t last) {
    std::vector<Bytes> datagrams;
    for (int i = 0; i < count; ++i) datagrams.push_back(Bytes(size, static_cast<std::uint8_t>(i)));
    datagrams.push_back(Bytes(last, 0xEE));
    return datagrams;
}

inline Bytes joined(const std::vector<Bytes>& datagrams) {
    Bytes all;
    for (const auto& datagram : datagrams) all.insert(all.end(), datagram.begin(), datagram.end());
    return all;
}

// Runs its io_context on a background thread. When destroyed it either stops the context at once, or lets
// the work under way wind down by itself and fails the test when that takes too long.
class IoThread {
public:
    enum class End { Stop, WindDown };

    explicit IoThread(End end = End::Stop)
        : end_(end), thread_([this] {
              io.run();
              finished_.set_value();
          }) {}
    ~IoThread() {
        work_.reset();
        if (end_ == End::Stop) {
            io.stop();
        } else if (done_.wait_for(test::ready_limit(wind_down_base)) != std::future_status::ready) {
            ADD_FAILURE() << "work was still running when the test ended";
            io.stop();
        }
        thread_.join();
    }

    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }

    asio::io_context io;

private:
    // Closing connections linger three probe time-outs, seconds on a loaded machine; work left behind by
    // mistake runs on until the idle time-out (30 s).
    static constexpr std::chrono::seconds wind_down_base{20};

    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    End end_;
    std::promise<void> finished_;
    std::future<void> done_ = finished_.get_future();
    std::thread thread_;
};

// Installs a memory sink that takes every level for the life of the object.
class CapturedLog {
public:
    CapturedLog() { log::install(sink_, *log::Filter::parse("trace")); }

    std::vector<log::Record> with_message(std::string_view message) const {
        std::vector<log::Record> found;
        for (auto& record : sink_->records()) {
            if (record.message == message) found.push_back(record);
        }
        return found;
    }

    // Waits until `message` has been logged (by a task on another thread); what was found by then.
    std::vector<log::Record> wait_for(std::string_view message,
                                      std::chrono::milliseconds limit = test::ready_limit(10s)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto found = with_message(message);
        while (found.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            found = with_message(message);
        }
        return found;
    }

    static std::optional<std::string> field(const log::Record& record, std::string_view name) {
        for (const auto& field : record.fields) {
            if (field.name == name) return field.value;
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

inline bool readable_within(int handle, std::chrono::milliseconds limit) {
    pollfd entry{handle, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// A UDP socket on 127.0.0.1 driven synchronously from the test thread.
class UdpPeer {
public:
    // `at`: another loopback address (127.0.0.2 ...) plays a client from another source.
    explicit UdpPeer(asio::ip::address at = asio::ip::address_v4::loopback())
        : socket_(context_, udp::endpoint(at, 0)) {}

    udp::endpoint address() const { return socket_.local_endpoint(); }

    void send(const Bytes& datagram, const udp::endpoint& to) { socket_.send_to(asio::buffer(datagram), to); }

    // Many datagrams of `segment_size` bytes (the last possibly shorter) in one call, as the QUIC endpoint
    // sends them, with the system's segmentation offload.
    void send_segmented(const Bytes& datagrams, std::size_t segment_size, const udp::endpoint& to) {
        iovec vector{const_cast<std::uint8_t*>(datagrams.data()), datagrams.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(to.data());
        message.msg_namelen = static_cast<socklen_t>(to.size());
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment = static_cast<std::uint16_t>(segment_size);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        ASSERT_GE(::sendmsg(socket_.native_handle(), &message, 0), 0) << std::strerror(errno);
    }

    struct Datagram {
        Bytes bytes;
        udp::endpoint from;
    };

    // The next datagram, or nullopt when none comes within the limit (by default a wait for one that is sure
    // to come; a test that looks for silence gives its own).
    std::optional<Datagram> receive(std::chrono::milliseconds limit = test::ready_limit(10s)) {
        if (!readable_within(socket_.native_handle(), limit)) return std::nullopt;
        Datagram datagram{Bytes(65536), {}};
        auto size = socket_.receive_from(asio::buffer(datagram.bytes), datagram.from);
        datagram.bytes.resize(size);
        return datagram;
    }

private:
    asio::io_context context_;
    udp::socket socket_;
};

// One end of a TCP connection, driven synchronously from the test thread.
class TcpStream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

    // Connects to `to` with an io_context of its own, from `from` when given (another loopback address plays
    // a client from another source).
    static TcpStream connect(const tcp::endpoint& to, std::optional<asio::ip::address> from = std::nullopt) {
        auto context = std::make_shared<asio::io_context>();
        tcp::socket socket(*context);
        if (from) {
            socket.open(to.protocol());
            socket.bind(tcp::endpoint(*from, 0));
        }
        socket.connect(to);
        TcpStream stream(std::move(socket));
        stream.context_ = std::move(context);
        return stream;
    }

    Bytes read(std::size_t count) {
        Bytes bytes(count);
        asio::read(socket_, asio::buffer(bytes));
        return bytes;
    }

    // The next frame's datagram.
    Bytes read_frame() {
        auto header = read(2);
        return read((std::size_t{header[0]} << 8) | header[1]);
    }

    void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // True when the other side closed the stream (reading ends with no data) within the limit (by default a wait
    // for a close that is sure to come; a test that looks for a stream left open gives its own).
    bool closed_within(std::chrono::milliseconds limit = test::ready_limit(10s)) {
        if (!readable_within(socket_.native_handle(), limit)) return false;
        std::uint8_t byte;
        boost::system::error_code error;
        auto size = socket_.read_some(asio::buffer(&byte, 1), error);
        return size == 0 && error;
    }

private:
    std::shared_ptr<asio::io_context> context_;  // declared first: outlives the socket
    tcp::socket socket_;
};

// A TCP listener on 127.0.0.1 that plays a relay for one connection, driven from the test thread.
class TcpRelayDouble {
public:
    TcpRelayDouble() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

    tcp::endpoint address() const { return acceptor_.local_endpoint(); }
    std::string text() const { return "127.0.0.1:" + std::to_string(address().port()); }

    void accept() { stream_.emplace(acceptor_.accept()); }
    TcpStream& stream() { return *stream_; }
    void close_stream() { stream_.reset(); }

private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::optional<TcpStream> stream_;
};

}  // namespace brivel::relay_test
