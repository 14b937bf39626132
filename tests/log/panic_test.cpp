/*
 * Tests how an exception that ends a coroutine, thread or process becomes a "panic" log record.
 * The Panics fixture routes records at info and above into a MemorySink and picks out those whose
 * message is panic_message. Each test spawns work through the async panic-logging helpers or
 * start_thread, then checks the record's level, target, fields and reported location. Cancellation
 * is checked never to count as a panic. A forked child checks that the panic hook writes an
 * uncaught exception to the log file before the process aborts.
 */
#include "brivel/log/panic.hpp"

#include <csignal>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brivel/async/broadcast.hpp"
#include "brivel/async/log_panics.hpp"
#include "brivel/log/init_logging.hpp"
#include "brivel/log/log.hpp"
#include "file_contents.hpp"
#include "log_files.hpp"
#include "scratch_home.hpp"

namespace brivel::log {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

class Panics : public ::testing::Test {
protected:
    // Each test gets a fresh sink, so the panic counts start at zero.
    Panics() { install(sink, *Filter::parse("info")); }

    std::vector<Record> panics() const {
        std::vector<Record> found;
        for (auto& record : sink->records()) {
            if (record.message == panic_message) found.push_back(record);
        }
        return found;
    }

    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

asio::awaitable<void> failing_task() {
    // The post makes the throw happen inside io.run rather than during co_spawn.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("boom");
}

asio::awaitable<int> answer_task() {
    co_await asio::post(asio::use_awaitable);
    co_return 42;
}

asio::awaitable<void> long_wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Prefix of a reported location: the path relative to the source root, the line, and the colon
// before the column.
std::string expected_location(int line) {
    return "tests/log/panic_test.cpp:" + std::to_string(line) + ":";
}

TEST_F(Panics, APanicInATaskIsLoggedOnceAndTheProgramGoesOn) {
    asio::io_context io;
    bool later_task_ran = false;
    // For a spawned task the location is the spawning call, not the throw inside failing_task, so
    // the line is taken from the co_spawn below.
    const int spawn_line = __LINE__ + 1;
    asio::co_spawn(io, failing_task(), async::log_panics());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Two posts keep this task alive until after the failing task has thrown, so the flag
            // shows io.run went on past the panic.
            co_await asio::post(asio::use_awaitable);
            co_await asio::post(asio::use_awaitable);
            later_task_ran = true;
        },
        async::log_panics());
    io.run();

    EXPECT_TRUE(later_task_ran);
    const auto found = panics();
    ASSERT_EQ(found.size(), 1u);
    const auto& panic = found[0];
    EXPECT_EQ(panic.level, Level::Error);
    EXPECT_EQ(panic.target, "brivel_durezud_lib");
    ASSERT_EQ(panic.fields.size(), 2u);
    EXPECT_EQ(panic.fields[0].name, "info");
    EXPECT_FALSE(panic.fields[0].quoted);
    // With spawn_line 201 the value reads "panicked at
    // tests/log/panic_test.cpp:201:<column>:\nboom".
    EXPECT_TRUE(panic.fields[0].value.starts_with("panicked at " + expected_location(spawn_line)))
        << panic.fields[0].value;
    EXPECT_TRUE(panic.fields[0].value.ends_with(":\nboom")) << panic.fields[0].value;
    EXPECT_EQ(panic.fields[1].name, "backtrace");
    EXPECT_FALSE(panic.fields[1].quoted);
    // The backtrace starts at frame 0, numbered in a four-wide column.
    EXPECT_TRUE(panic.fields[1].value.starts_with("   0: ")) << panic.fields[1].value;
}

TEST_F(Panics, TasksWithResultsAndSpawnLoggedReportOnlyFailures) {
    asio::io_context io;
    // A task that finishes with a value logs nothing; only the failing lambda below is reported.
    async::spawn_logged(io.get_executor(), answer_task());
    const int spawn_line = __LINE__ + 1;
    async::spawn_logged(io.get_executor(), [text = std::string("no answer")]() -> asio::awaitable<int> {
        co_await asio::post(asio::use_awaitable);
        throw std::out_of_range(text);  // the captured text outlives the first suspension
        co_return 0;
    });
    io.run();
    const auto found = panics();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].fields[0].value.starts_with("panicked at " + expected_location(spawn_line)));
    EXPECT_TRUE(found[0].fields[0].value.ends_with(":\nno answer"));
}

TEST_F(Panics, ACancelledTaskDidNotPanic) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, long_wait(), asio::bind_cancellation_slot(cancel.slot(), async::log_panics()));
    // Without this, the timer would hold io.run for an hour. Terminal cancellation ends the wait
    // with operation_aborted, which is not a panic.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(panics().empty());
}

asio::awaitable<void> wait_for_news(async::BroadcastReceiver<int> news) {
    (void)co_await news.recv();
}

TEST_F(Panics, ACancelledRaceDidNotPanicButARaceOfFailuresDid) {
    // A race whose branches all throw ends in multiple_exceptions holding the first branch's exception; a
    // wait on a broadcast ends in channel_cancelled, a timer's in operation_aborted.
    asio::io_context io;
    async::BroadcastSender<int> news(4);
    asio::cancellation_signal cancel;
    asio::co_spawn(io, wait_for_news(news.subscribe()) || long_wait(),
                   asio::bind_cancellation_slot(cancel.slot(), async::log_panics()));
    // Cancelling the race cancels both of its branches.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(panics().empty());

    // io.run returned once it ran out of work, and the context must be restarted before it runs
    // again.
    io.restart();
    asio::co_spawn(io, failing_task() || failing_task(), async::log_panics());
    io.run();
    // Both branches throw, yet the single spawned task gives a single record.
    EXPECT_EQ(panics().size(), 1u);
}

// is_cancellation unwraps multiple_exceptions, nested ones included. It answers true only when the
// innermost exception is operation_aborted or channel_cancelled; a null pointer, alone or wrapped,
// and any other error are not cancellations.
TEST(Cancellation, IsAnAbortedOperationAloneOrFirstInARace) {
    const auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    const auto boom = std::make_exception_ptr(std::runtime_error("boom"));
    const auto nested_race = std::make_exception_ptr(asio::multiple_exceptions(aborted));
    const struct {
        std::exception_ptr failure;
        bool cancellation;
    } cases[] = {
        {aborted, true},
        {std::make_exception_ptr(boost::system::system_error(asio::experimental::error::channel_cancelled)), true},
        {std::make_exception_ptr(asio::multiple_exceptions(aborted)), true},
        {std::make_exception_ptr(asio::multiple_exceptions(nested_race)), true},
        {boom, false},
        {std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)), false},
        {std::make_exception_ptr(asio::multiple_exceptions(boom)), false},
        {std::make_exception_ptr(asio::multiple_exceptions(nullptr)), false},
        {nullptr, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(async::is_cancellation(cases[i].failure), cases[i].cancellation) << "case " << i;
    }
}

TEST_F(Panics, APanicInAThreadEndsThatThreadOnly) {
    const int start_line = __LINE__ + 1;
    // The location reported is this start_thread call; an int carries no text.
    auto thread = start_thread([] { throw 7; });
    // join returns normally, so only that thread ended and the test goes on.
    thread.join();
    const auto found = panics();
    ASSERT_EQ(found.size(), 1u);
    // An exception without a text: the report is the location alone, ending in the column.
    const auto prefix = "panicked at " + expected_location(start_line);
    const auto& info = found[0].fields[0].value;
    ASSERT_TRUE(info.starts_with(prefix)) << info;
    const auto column = info.substr(prefix.size());
    EXPECT_FALSE(column.empty());
    // With no text, what follows the prefix is the column alone, only digits, with no trailing
    // ":\n".
    EXPECT_EQ(column.find_first_not_of("0123456789"), std::string::npos) << info;
}

TEST(PanicReport, LocationThenTextOnTheNextLine) {
    EXPECT_EQ(panic_report("src/main.cpp:12:5", "failed to initialize application state: x"),
              "panicked at src/main.cpp:12:5:\nfailed to initialize application state: x");
    // Without a text there is no trailing colon or line break.
    EXPECT_EQ(panic_report("src/main.cpp:12:5", std::nullopt), "panicked at src/main.cpp:12:5");
}

TEST(PanicText, IsTheTextTheExceptionCarries) {
    EXPECT_EQ(panic_text(std::make_exception_ptr(std::logic_error("broken"))), "broken");
    EXPECT_EQ(panic_text(std::make_exception_ptr(std::string("a string"))), "a string");
    EXPECT_EQ(panic_text(std::make_exception_ptr("a literal")), "a literal");
    // Only a std::exception, std::string or string-literal payload gives a text; an int or a null
    // pointer gives none.
    EXPECT_EQ(panic_text(std::make_exception_ptr(42)), std::nullopt);
    EXPECT_EQ(panic_text(nullptr), std::nullopt);
}

// noinline keeps this function in its own frame, so its name shows in the backtrace checked below.
[[noreturn]] __attribute__((noinline)) void throw_from_here(const char* text) {
    throw std::runtime_error(text);
}
// Two lines above is the throw statement, the location the panic hook reports.
constexpr int throw_line = __LINE__ - 2;

TEST(PanicHook, AnExceptionEndingTheProcessIsLoggedWithWhereItWasThrownAndWrittenOut) {
    brivel::test::ScratchFolder data_dir;
    // The uncaught exception ends the whole process, so it runs in a child. The parent reads the
    // child's log through the shared scratch folder.
    const auto status = testing::run_in_child([&] {
        auto guard = init_logging(data_dir.path());
        // If logging cannot start, the child returns and exits with 0, which fails the signal
        // check below.
        if (!guard) return;
        install_panic_hook();
        // An exception escaping a thread calls std::terminate, which aborts; the hook must write
        // the log before that happens.
        std::thread([] { throw_from_here("unrecoverable"); }).join();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const auto logs = data_dir.path() / "logs";
    const auto names = testing::file_names(logs);
    ASSERT_EQ(names.size(), 1u);
    const auto text = testing::read_text(logs / names[0]);
    // Unlike the spawned-task case, the location here is where the exception was thrown.
    EXPECT_NE(text.find(" ERROR brivel_durezud_lib: panic info=panicked at tests/log/panic_test.cpp:" +
                        std::to_string(throw_line) + ":\nunrecoverable backtrace=   0: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("throw_from_here"), std::string::npos) << text;
}

}  // namespace
}  // namespace brivel::log
