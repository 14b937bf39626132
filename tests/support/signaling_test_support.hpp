// Helpers shared by the signaling tests: running a coroutine to its end, the signaling server on a thread of
// its own, a bare WebSocket client speaking the signaling messages, and a throw-away TLS certificate.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "brivel/signaling/signaling_event.hpp"
#include "brivel/signaling/signaling_request.hpp"
#include "brivel/signaling/websocket_client.hpp"
#include "brivel/signaling_server/signaling_server.hpp"
#include "ready_wait.hpp"

namespace brivel::signaling::test {

namespace asio = boost::asio;

// The test program's one io_context. It is never destroyed, so that connections kept in state objects
// beyond one `run` (a signaling client in its slot) never outlive it.
inline asio::io_context& test_io() {
    static auto* io = new asio::io_context;
    return *io;
}

// Runs the coroutine on the test io_context until it ends; tasks it started stay behind and go on in later
// runs. The test fails if that takes over `limit` (scaled by `test::ready_limit`).
template <typename T>
T run(asio::awaitable<T> coroutine, std::chrono::seconds limit = std::chrono::seconds(20)) {
    asio::io_context& io = test_io();
    io.restart();
    auto result = asio::co_spawn(io, std::move(coroutine), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + brivel::test::ready_limit(limit);
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_one_until(deadline);
    }
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not end in time";
        std::abort();
    }
    return result.get();
}

// The signaling server on a thread of its own.
class InProcessServer {
public:
    explicit InProcessServer(signaling_server::ServerOptions options = {}) : work_(io_.get_executor()) {
        auto bound = signaling_server::SignalingServer::bind(io_.get_executor(), std::move(options));
        if (!bound) throw std::runtime_error(bound.error());
        server_ = std::move(*bound);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~InProcessServer() {
        server_->stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::string url() const {
        const auto address = server_->local_address();
        return fmt::format("{}://{}:{}/ws", server_->secure() ? "wss" : "ws", address.address().to_string(),
                           address.port());
    }
    signaling_server::SignalingServer& server() { return *server_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<signaling_server::SignalingServer> server_;
    std::thread thread_;
};

// Waits a little on the current executor.
inline asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The deadline of a wait for a connection to open, `seconds` from now before `test::ready_limit` scales it.
inline std::chrono::steady_clock::time_point in_seconds(int seconds) {
    return std::chrono::steady_clock::now() + brivel::test::ready_limit(std::chrono::seconds(seconds));
}

// A bare client: sends requests and reads events, nothing else.
class TestSocket {
public:
    static asio::awaitable<std::unique_ptr<TestSocket>> open(std::string url) {
        auto parsed = parse_websocket_url(url);
        EXPECT_TRUE(parsed) << url;
        auto opened = co_await WebSocketClient::open(co_await asio::this_coro::executor, *parsed, in_seconds(10));
        if (!opened) {
            ADD_FAILURE() << "cannot open " << url << ": " << opened.error().message();
            co_return nullptr;
        }
        co_await (*opened)->clear_deadline();
        co_return std::unique_ptr<TestSocket>(new TestSocket(std::move(*opened)));
    }

    // Encodes at once; the request may be a temporary.
    template <typename Request>
    asio::awaitable<void> send(const Request& request) {
        return send_raw(encode_signaling_request(SignalingRequest(request)));
    }
    asio::awaitable<void> send_raw(std::vector<std::uint8_t> bytes) {
        auto error = co_await connection_->write_binary(std::move(bytes));
        EXPECT_FALSE(error) << error.message();
    }

    // The next event; nullopt when the connection ended or the message could not be decoded.
    asio::awaitable<std::optional<SignalingEvent>> next() {
        for (;;) {
            auto message = co_await connection_->read();
            if (!message) co_return std::nullopt;
            if (!message->binary) continue;
            auto event = decode_signaling_event(message->payload);
            if (!event) co_return std::nullopt;
            co_return std::move(*event);
        }
    }

    template <typename Event>
    asio::awaitable<Event> expect() {
        auto event = co_await next();
        if (!event || !std::holds_alternative<Event>(*event)) {
            ADD_FAILURE() << "expected event " << SignalingEvent(Event{}).index() << ", got "
                          << (event ? std::to_string(event->index()) : std::string("nothing"));
            co_return Event{};
        }
        co_return std::get<Event>(*event);
    }

    asio::awaitable<std::uint64_t> register_as(std::optional<std::uint64_t> known_id = std::nullopt) {
        const Register registration{known_id};
        co_await send(registration);
        co_return (co_await expect<Registered>()).id;
    }

    WebSocketClient& connection() { return *connection_; }

private:
    explicit TestSocket(std::shared_ptr<WebSocketClient> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<WebSocketClient> connection_;
};

// A folder removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder() {
        path_ = std::filesystem::temp_directory_path() / fmt::format("brivel-signaling-{}-{}", ::getpid(), counter()++);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path path_;
};

// A self-signed certificate for 127.0.0.1 and "localhost", with its key, as PEM files.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

inline TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) + std::rand());
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());

    TestCertificate files{folder / "cert.pem", folder / "key.pem"};
    FILE* out = std::fopen(files.certificate.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(files.key.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace brivel::signaling::test
