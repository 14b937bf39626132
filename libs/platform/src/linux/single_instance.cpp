// The single-copy guard: `flock` on "<name>.lock" in the user's runtime folder, held by an open descriptor
// until the process ends (the system releases it however the process ends), and a Unix socket "<name>.sock"
// beside it on which the first copy hears a later copy's "show".
#include "brivel/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "brivel/log/log.hpp"
#include "brivel/platform/folders.hpp"
#include "linux/environment.hpp"
#include "linux/posix_file.hpp"

namespace brivel::platform {
namespace {

using posix::UniqueFd;

constexpr std::string_view show_request = "show";
// A request is a few bytes from another copy of this program; anything longer is not one, and a peer that
// sends nothing is given up on, so no local program can hold the listener.
constexpr std::size_t request_limit = 16;
constexpr int request_timeout_ms = 1000;
// A first copy that has just taken the lock may not be listening yet; a later copy tries for this long.
constexpr auto connect_patience = std::chrono::seconds(1);
constexpr auto connect_retry = std::chrono::milliseconds(50);

constexpr std::string_view target = "platform::single_instance";

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::expected<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::expected<UniqueFd, std::error_code> listen_on(const std::filesystem::path& path) {
    const auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(last_error());
    // Holding the lock proves that no copy listens here any more: a socket file left by a copy that died is
    // replaced.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(last_error());
    }
    if (::listen(fd.get(), 4) != 0) return std::unexpected(last_error());
    return fd;
}

bool from_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Reads one request of at most `request_limit` bytes, ended by the peer closing its side.
std::string read_request(int fd) {
    std::string request;
    char buffer[request_limit + 1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms);
    while (request.size() <= request_limit) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        const auto got = ::recv(fd, buffer, request_limit + 1 - request.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) return request;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    return {};
}

class LinuxSingleInstanceGuard final : public SingleInstanceGuard {
public:
    LinuxSingleInstanceGuard(UniqueFd lock, std::filesystem::path socket_path, UniqueFd listener,
                             std::function<void()> on_show)
        : lock_(std::move(lock)),
          socket_path_(std::move(socket_path)),
          listener_(std::move(listener)),
          stop_(::eventfd(0, EFD_CLOEXEC)),
          on_show_(std::move(on_show)) {
        if (listener_.get() >= 0 && stop_.get() >= 0) thread_ = std::thread([this] { listen(); });
    }

    ~LinuxSingleInstanceGuard() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
        if (listener_.get() >= 0) ::unlink(socket_path_.c_str());
    }

private:
    void listen() {
        for (;;) {
            pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents != 0) return;
            if (waits[0].revents == 0) continue;
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            if (!from_this_user(peer.get())) continue;
            if (read_request(peer.get()) == show_request && on_show_) on_show_();
        }
    }

    UniqueFd lock_;
    std::filesystem::path socket_path_;
    UniqueFd listener_;
    UniqueFd stop_;
    std::function<void()> on_show_;
    std::thread thread_;
};

// Asks the copy that listens on `path` to show its window. A copy that cannot be reached is left alone: it is
// starting or ending, and either way this copy has nothing more to do.
void ask_to_show(const std::filesystem::path& path) {
    const auto address = socket_address(path);
    if (!address) return;
    const auto give_up = std::chrono::steady_clock::now() + connect_patience;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            (void)!::send(fd.get(), show_request.data(), show_request.size(), MSG_NOSIGNAL);
            return;
        }
        if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(connect_retry);
    }
}

// A folder of the user's own under the temporary folder: made 0700 when missing, refused when it is anybody
// else's or open to others.
std::expected<std::filesystem::path, std::error_code> private_temp_folder() {
    const auto folder = temp_dir() / ("brivel-ruzuror-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return folder;
}

}  // namespace

std::expected<std::filesystem::path, WindowsPlatformError> single_instance_folder() {
    if (auto runtime = linux_env::absolute_folder("XDG_RUNTIME_DIR")) return *runtime;
    auto folder = private_temp_folder();
    if (!folder) return std::unexpected(system_call_error("preparing the single-instance folder", folder.error()));
    return *folder;
}

std::expected<SingleInstance, WindowsPlatformError> acquire_single_instance(const std::filesystem::path& folder,
                                                                            std::string_view name, bool hidden,
                                                                            std::function<void()> on_show) {
    const auto lock_path = folder / (std::string(name) + ".lock");
    const auto socket_path = folder / (std::string(name) + ".sock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return std::unexpected(system_call_error("opening the single-instance lock", last_error()));
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(system_call_error("flock", last_error()));
        if (!hidden) ask_to_show(socket_path);
        return SingleInstance{};
    }

    auto listener = listen_on(socket_path);
    if (!listener) {
        // The lock alone keeps other copies out; they only cannot ask for the window.
        log::warn(target, "could not listen for another copy", {log::shown("error", listener.error().message())});
        return SingleInstance{
            std::make_unique<LinuxSingleInstanceGuard>(std::move(lock), socket_path, UniqueFd{}, std::move(on_show))};
    }
    return SingleInstance{std::make_unique<LinuxSingleInstanceGuard>(std::move(lock), socket_path, std::move(*listener),
                                                                     std::move(on_show))};
}

}  // namespace brivel::platform
