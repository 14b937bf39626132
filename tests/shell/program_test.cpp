// The real program on a display and a session bus of the test's own: its window, the interface drawn in it and
// answered through the bridge, the tray menu, hiding on close, quitting, and one copy per data directory.
#include <gtest/gtest.h>

#include <regex>

#include "desktop_session.hpp"

namespace brivel::shell::test {
namespace {

const std::string main_title = "Brivel Ruzuror Client";
const std::vector<std::string> tray_texts = {"Open Brivel Ruzuror Client", "Open received files",
                                             "Quit (stop receiving)"};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session_.skip_reason().empty()) GTEST_SKIP() << session_.skip_reason();
    }

    bool main_window_viewable() {
        for (const auto& window : session_.windows_titled(main_title)) {
            if (window.viewable) return true;
        }
        return false;
    }
    std::optional<WindowFacts> viewable_main_window() {
        for (const auto& window : session_.windows_titled(main_title)) {
            if (window.viewable) return window;
        }
        return std::nullopt;
    }
    bool tray_ready(pid_t program) { return session_.tray_labels(program) == tray_texts; }
    std::string page_text(const std::string& name) { return read_text(session_.probe_folder(name) / "main.txt"); }

    DesktopSession session_;
};

TEST_F(ProgramTest, ShowsItsWindowDrawsTheInterfaceAndAnswersThroughTheBridge) {
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); })) << "the main window never showed";
    const auto window = viewable_main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 1040);
    EXPECT_EQ(window->height, 720);

    // The page's "This PC" card shows the connection with our server and this PC's ID, both answers of the
    // program's `this_pc` command through the bridge.
    const std::regex connected_with_id(R"(ready to receive files[\s\S]*This PC.{1,3}s ID\s+\d{3} \d{3} \d{3})");
    ASSERT_TRUE(eventually([&] { return std::regex_search(page_text("pc"), connected_with_id); }, 60s))
        << "page text: " << page_text("pc");
    EXPECT_GT(session_.distinct_colours(window->id), 8u) << "the window looks blank";
    EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, StartedHiddenHasOnlyTheTrayAndItsMenuShowsTheWindowAndQuits) {
    auto program = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }))
        << "tray menu: " << ::testing::PrintToString(session_.tray_labels(program->pid()));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(main_window_viewable());

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); })) << "the tray's open item showed no window";

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Quit (stop receiving)"));
    EXPECT_EQ(program->wait_exit(10s), std::optional<int>(0));
}

TEST_F(ProgramTest, ClosingTheMainWindowHidesItAndTheTrayBringsItBack) {
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }));
    session_.request_close(viewable_main_window()->id);
    ASSERT_TRUE(eventually([&] { return !main_window_viewable(); })) << "the close request did not hide the window";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    EXPECT_TRUE(eventually([&] { return main_window_viewable(); }));
}

TEST_F(ProgramTest, ASecondCopyEndsAtOnceAndShowsTheFirstCopysWindowUnlessHidden) {
    auto first = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(first->pid()); }));

    auto hidden_second = session_.start_program("pc", {"--hidden"});
    EXPECT_EQ(hidden_second->wait_exit(15s), std::optional<int>(0));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(main_window_viewable()) << "a hidden second copy showed the window";

    auto second = session_.start_program("pc");
    EXPECT_EQ(second->wait_exit(15s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return main_window_viewable(); })) << "the first copy's window was not shown";
    EXPECT_TRUE(first->running());
    EXPECT_EQ(session_.windows_titled(main_title).size(), 1u) << "the second copy made a window of its own";
}

TEST_F(ProgramTest, CopiesOnDifferentDataDirectoriesRunSideBySide) {
    auto first = session_.start_program("first");
    auto second = session_.start_program("second");
    ASSERT_TRUE(eventually([&] {
        std::size_t shown = 0;
        for (const auto& window : session_.windows_titled(main_title)) shown += window.viewable ? 1 : 0;
        return shown == 2;
    })) << "not both windows showed";
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
}

}  // namespace
}  // namespace brivel::shell::test
