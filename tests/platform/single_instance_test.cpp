/*
 * Tests the single-instance machinery: a name made by hashing a data folder's path, and a guard
 * that keeps a lock file and a Unix socket named after it in one folder. The first copy to acquire
 * a name owns it and receives "show" requests through the socket, passed to its callback. Later
 * copies find the owner and report another_copy_runs, and a copy that is not hidden also sends a
 * request. The name tests pin down path normalisation and the hash. The guard tests cover release,
 * stale sockets and misbehaving peers.
 */
#include "brivel/platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ready_wait.hpp"
#include "scratch_home.hpp"

namespace brivel::platform {
namespace {

using namespace std::chrono_literals;

// The expected names were worked out by hand from the hash's definition (SipHash-1-3, keys zero, over the
// prefix, the pieces and the folded counter) with an implementation written separately from this one.
TEST(SingleInstanceName, NamesOfKnownDataDirectories) {
    struct Case {
        std::string_view data_dir;
        std::string_view name;
    };
    // The cases cover drive, UNC, verbatim, device, relative and empty paths, so each prefix form
    // keeps its own expected hash.
    const Case cases[] = {
        {R"(C:\Users\user\AppData\Local\Brivel Ruzuror)", "BrivelDurezud.App.7d51705e0feb0307"},
        {"/home/user/.local/share/Brivel Ruzuror", "BrivelDurezud.App.cd61794ddc760d5a"},
        {R"(\\server\share\Brivel)", "BrivelDurezud.App.e634365d8e94083f"},
        {R"(\\?\C:\A\.\B)", "BrivelDurezud.App.0e40882afcb747d9"},
        {R"(\\?\UNC\srv\shr\B)", "BrivelDurezud.App.281e427e7be1cbaa"},
        {R"(\\.\COM42\B)", "BrivelDurezud.App.95ec83908f11c9b3"},
        {R"(\\?\GLOBALROOT\B)", "BrivelDurezud.App.bc9e9c67a3ebc181"},
        {"./a", "BrivelDurezud.App.d9127419e9f03fd2"},
        {"", "BrivelDurezud.App.bd60acb658c79e45"},
    };
    for (const auto& [data_dir, name] : cases) EXPECT_EQ(single_instance_name(data_dir), name) << data_dir;
}

TEST(SingleInstanceName, SipHashOfKnownInputs) {
    // These known outputs test the hash alone, so a failure here points at SipHash rather than at
    // path normalisation.
    EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
    EXPECT_EQ(siphash13("abcdefghijk"), 0x14215fc65e2c3bd4ULL);
}

TEST(SingleInstanceName, SpellingsOfOneFolderGiveOneName) {
    // Each group holds spellings of one folder. Repeated or trailing separators, "." pieces,
    // forward or back slashes and a lowercase drive letter must all give the first spelling's
    // name.
    const std::vector<std::vector<std::string_view>> groups = {
        {"/a/b", "/a/./b", "/a//b", "/a/b/", "/a/b/.", "/a/./././b"},
        {R"(C:\A\B)", R"(C:\A\.\B)", R"(C:\A\\B)", R"(c:\A\B)", "C:/A/B", R"(C:\A/./B\)"},
        {R"(\\server\share\x)", "//server/share/x", R"(\\server\share\.\x)"},
    };
    for (const auto& group : groups) {
        for (const auto spelling : group)
            EXPECT_EQ(single_instance_name(spelling), single_instance_name(group[0])) << spelling;
    }
}

TEST(SingleInstanceName, DifferentFoldersGiveDifferentNames) {
    const std::string_view folders[] = {
        "/a/b", "/a/bb", "/ab", "/a/b/c", R"(C:\a\b)", R"(D:\a\b)", R"(\\?\C:\a\b)", R"(\\?\C:\a\.\b)", "/a/b/.."};
    std::set<std::string> names;
    for (const auto folder : folders) names.insert(single_instance_name(folder));
    // The set reaches the array's size only if every name is distinct.
    EXPECT_EQ(names.size(), std::size(folders));
    // Only the pieces count, not whether a separator leads them; a drive prefix counts.
    EXPECT_EQ(single_instance_name("/a/b"), single_instance_name("a/b"));
    // A drive path with its drive prefix differs from the same pieces without one ("\a\b" has none).
    EXPECT_NE(single_instance_name(R"(C:\a\b)"), single_instance_name(R"(\a\b)"));
}

TEST(SingleInstanceName, LooksLikeANameOfSixteenHexDigits) {
    const auto name = single_instance_name("/x");
    // The name is the prefix followed by 16 lowercase hex digits, which is one 64-bit hash value.
    ASSERT_EQ(name.size(), single_instance_prefix.size() + 16);
    EXPECT_TRUE(name.starts_with(single_instance_prefix));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", single_instance_prefix.size()), std::string::npos);
}

// Counts the "show" requests that reach a guard.
class ShowCounter {
public:
    // The callback captures this, so the counter must outlive any guard that calls it. notify_all
    // wakes a wait_for that is blocked on the count.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        // The predicate handles spurious wakeups and a count that was already reached before the
        // wait. The result is false if the limit passes first.
        return changed_.wait_for(lock, test::ready_limit(20s), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class SingleInstanceGuardTest : public ::testing::Test {
protected:
    test::ScratchFolder folder_;
    // Each guard test gets a fresh scratch folder, so it never sees another test's lock or socket
    // files.
    std::string name_ = single_instance_name("/data/one");
};

TEST_F(SingleInstanceGuardTest, TheSecondCopyFindsTheFirstAndAsksItToShowItsWindow) {
    ShowCounter shown;
    // The third argument is false for a visible copy; the hidden-copy test below passes true.
    auto first = acquire_single_instance(folder_.path(), name_, false, shown.callback());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_FALSE(first->another_copy_runs());
    // Acquiring creates both a .lock and a .sock file named after the instance name.
    EXPECT_TRUE(std::filesystem::exists(folder_ / (name_ + ".lock")));
    EXPECT_TRUE(std::filesystem::exists(folder_ / (name_ + ".sock")));

    // Two later copies run in turn. The first copy's count must reach 1 and then 2, while each
    // later copy's own callback never runs.
    for (int copy = 1; copy <= 2; ++copy) {
        ShowCounter never;
        auto second = acquire_single_instance(folder_.path(), name_, false, never.callback());
        ASSERT_TRUE(second.has_value()) << second.error().display();
        EXPECT_TRUE(second->another_copy_runs());
        ASSERT_TRUE(shown.wait_for(copy));
        EXPECT_EQ(never.count(), 0);
    }
}

TEST_F(SingleInstanceGuardTest, AHiddenSecondCopyAsksForNothing) {
    ShowCounter shown;
    auto first = acquire_single_instance(folder_.path(), name_, false, shown.callback());
    ASSERT_TRUE(first.has_value());
    // A hidden copy finds the owner but sends nothing, so the first request to arrive comes from
    // the visible copy after it.
    auto hidden = acquire_single_instance(folder_.path(), name_, true, {});
    ASSERT_TRUE(hidden.has_value());
    EXPECT_TRUE(hidden->another_copy_runs());
    // A later visible copy's request is the first one to arrive.
    auto visible = acquire_single_instance(folder_.path(), name_, false, {});
    ASSERT_TRUE(shown.wait_for(1));
    // The pause gives any extra request time to arrive before the test checks that exactly one
    // came.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(SingleInstanceGuardTest, DifferentNamesRunSideBySide) {
    auto one = acquire_single_instance(folder_.path(), name_, false, {});
    auto other = acquire_single_instance(folder_.path(), single_instance_name("/data/two"), false, {});
    ASSERT_TRUE(one.has_value() && other.has_value());
    EXPECT_FALSE(one->another_copy_runs());
    EXPECT_FALSE(other->another_copy_runs());
}

TEST_F(SingleInstanceGuardTest, TheNameIsFreeAgainWhenTheFirstCopyEnds) {
    {
        // The inner scope destroys this guard, which frees the name for the next acquire.
        auto first = acquire_single_instance(folder_.path(), name_, false, {});
        ASSERT_TRUE(first.has_value() && !first->another_copy_runs());
    }
    auto next = acquire_single_instance(folder_.path(), name_, false, {});
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->another_copy_runs());
}

TEST_F(SingleInstanceGuardTest, ASocketLeftByACopyThatDiedIsReplaced) {
    // A copy that died left its socket file behind (and its lock went with it).
    const auto socket_path = folder_ / (name_ + ".sock");
    // The first copy must be a separate process, so that its exit, not a destructor in this
    // process, is what ends it.
    const pid_t child = ::fork();
    if (child == 0) {
        auto guard = acquire_single_instance(folder_.path(), name_, false, {});
        ::_exit(guard && !guard->another_copy_runs() ? 0 : 1);  // no destructor: the socket file stays
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 means the child acquired the name as the first copy.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(socket_path));

    ShowCounter shown;
    // This copy must take over despite the stale socket file. The later copy's request reaching
    // its callback shows that it is listening.
    auto first = acquire_single_instance(folder_.path(), name_, false, shown.callback());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_FALSE(first->another_copy_runs());
    auto second = acquire_single_instance(folder_.path(), name_, false, {});
    ASSERT_TRUE(second.has_value() && second->another_copy_runs());
    EXPECT_TRUE(shown.wait_for(1));
}

// Connects to the first copy's socket as any local program could.
int connect_to(const std::filesystem::path& path) {
    // Returns -1 when the connect fails, for example when nothing is listening. strncpy leaves the
    // last byte of sun_path zero, so an overlong path is cut short rather than left unterminated.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SingleInstanceGuardTest, OnlyAnExactShowRequestCountsAndASilentPeerDoesNotHoldTheListener) {
    ShowCounter shown;
    auto first = acquire_single_instance(folder_.path(), name_, false, shown.callback());
    ASSERT_TRUE(first.has_value());
    const auto socket_path = folder_ / (name_ + ".sock");

    // A peer that connects and says nothing, and one that sends far more than a request.
    const int silent = connect_to(socket_path);
    ASSERT_GE(silent, 0);
    const int flooding = connect_to(socket_path);
    ASSERT_GE(flooding, 0);
    // One megabyte is far more than a request. It is sent from its own thread because send can
    // block once the socket buffers fill.
    const std::string flood(1 << 20, 's');
    std::thread writer([&] { (void)!::send(flooding, flood.data(), flood.size(), MSG_NOSIGNAL); });
    // Near misses of the request word, including an empty message, must not count as show
    // requests.
    for (std::string_view wrong : {"shows", "SHOW", "sho", ""}) {
        const int fd = connect_to(socket_path);
        ASSERT_GE(fd, 0);
        (void)!::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    // A real request behind them all still arrives.
    auto second = acquire_single_instance(folder_.path(), name_, false, {});
    ASSERT_TRUE(second.has_value() && second->another_copy_runs());
    EXPECT_TRUE(shown.wait_for(1));
    ::shutdown(flooding, SHUT_RDWR);
    writer.join();
    ::close(flooding);
    ::close(silent);
    // Only the real request counted; the silent peer, the flooding peer and the wrong words added
    // nothing.
    EXPECT_EQ(shown.count(), 1);
}

TEST(SingleInstanceFolder, TheRuntimeFolderElseAPrivateOneUnderTheTemporaryFolder) {
    test::ScratchHome home;
    // A set XDG_RUNTIME_DIR is used as it is.
    home.environment().set("XDG_RUNTIME_DIR", (home.path() / "runtime").string());
    EXPECT_EQ(single_instance_folder(), home.path() / "runtime");

    home.environment().unset("XDG_RUNTIME_DIR");
    // The fallback folder is expected as a child of the scratch home's tmp folder, which is
    // created here first.
    std::filesystem::create_directories(home.path() / "tmp");
    const auto folder = single_instance_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    EXPECT_EQ(folder->parent_path(), home.path() / "tmp");
    struct stat status {};
    ASSERT_EQ(::stat(folder->c_str(), &status), 0);
    // Only the owner may read, write or enter the fallback folder.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A folder of that name that others may enter is not used.
    ::chmod(folder->c_str(), 0755);
    // After widening the folder to 0755, the next lookup returns an error instead of reusing it.
    EXPECT_FALSE(single_instance_folder().has_value());
}

}  // namespace
}  // namespace brivel::platform
