// The real program on a display and a session bus of the test's own: its window, the interface drawn in it and
// answered through the bridge, the tray menu, hiding on close, quitting, and one copy per data directory.
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_session.hpp"

namespace brivel::shell::test {
namespace {

const std::string main_title = "Brivel Ruzuror Client";
const std::vector<std::string> tray_texts = {"Open Brivel Ruzuror Client", "Open received files",
                                             "Quit (stop receiving)"};
// How long the program lets a window asked to show wait for its page before it shows the window anyway. A window
// seen shown sooner than this after it was asked for was shown because its page had filled.
constexpr auto reveal_limit = 10s;
// In the page probe's folder, it makes every web process the program starts from then on stall before it loads
// anything.
constexpr const char* stall_web_process_file = "stall-web-process";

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

    // The first match of the pattern's group in the page's text once it shows; the program may still be starting.
    std::string from_page(const std::string& name, const std::regex& pattern) {
        std::smatch match;
        std::string text;
        eventually(
            [&] {
                text = page_text(name);
                return std::regex_search(text, match, pattern);
            },
            program_start_limit);
        return match.empty() ? std::string() : match[1].str();
    }
    // A line of the test PC's output that begins with `start`, once it came.
    std::string pc_line(const std::string& name, const std::string& start, std::size_t skip = 0) {
        std::string found;
        eventually(
            [&] {
                std::istringstream lines(read_text(session_.folder() / (name + ".out")));
                std::string line;
                std::size_t seen = 0;
                while (std::getline(lines, line)) {
                    if (line.starts_with(start) && seen++ == skip) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            90s);
        return found;
    }
    std::vector<WindowFacts> viewable_toasts() {
        std::vector<WindowFacts> shown;
        for (const auto& window : session_.windows_titled(toast_title)) {
            if (window.viewable) shown.push_back(window);
        }
        return shown;
    }

    void toasts_after_receives(std::size_t rounds, const WindowFacts& expected, bool stalled = false);

    // The toolkit's complaints in the program's output: criticals (a misuse of GTK, GDK or GLib) and warnings.
    std::vector<std::string> toolkit_complaints(const std::string& name) {
        std::vector<std::string> found;
        std::istringstream lines(read_text(session_.folder() / (name + ".out")));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    static std::string digits(std::string text) {
        std::erase(text, ' ');
        return text;
    }

    const std::string toast_title = "Brivel Ruzuror notification";
    DesktopSession session_;
};

TEST_F(ProgramTest, ShowsItsWindowDrawsTheInterfaceAndAnswersThroughTheBridge) {
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit))
        << "the main window never showed";
    const auto window = viewable_main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 1040);
    EXPECT_EQ(window->height, 720);

    // The page's "This PC" card shows the connection with our server and this PC's ID, both answers of the
    // program's `this_pc` command through the bridge.
    const std::regex connected_with_id(R"(ready to receive files[\s\S]*This PC.{1,3}s ID\s+\d{3} \d{3} \d{3})");
    ASSERT_TRUE(eventually([&] { return std::regex_search(page_text("pc"), connected_with_id); }, program_start_limit))
        << "page text: " << page_text("pc");
    EXPECT_GT(session_.distinct_colours(window->id), 8u) << "the window looks blank";
    EXPECT_TRUE(program->running());
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
    // The start-up line names the version.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(session_.data_dir("pc") / "logs")) {
        log += read_text(entry.path());
    }
    EXPECT_NE(log.find(R"(starting product=Brivel Ruzuror Client version=0.4.1)"), std::string::npos) << log;
}

TEST_F(ProgramTest, TheMainWindowOpensWhereTheEnvironmentSays) {
    session_.set_program_variable("BRIVEL_WINDOW_POSITION", "130,70");
    auto program = session_.start_program("pc", {}, false);
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit))
        << "the main window never showed";
    const auto window = viewable_main_window();
    EXPECT_EQ(window->x, 130);
    EXPECT_EQ(window->y, 70);
    EXPECT_EQ(window->width, 1040);
}

TEST_F(ProgramTest, StartedHiddenHasOnlyTheTrayAndItsMenuShowsTheWindowAndQuits) {
    auto program = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit))
        << "tray menu: " << ::testing::PrintToString(session_.tray_labels(program->pid()));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(main_window_viewable());

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); })) << "the tray's open item showed no window";

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Quit (stop receiving)"));
    EXPECT_EQ(program->wait_exit(30s), std::optional<int>(0));
}

TEST_F(ProgramTest, APageNobodySeesPollsNothingUntilItsWindowIsShown) {
    auto program = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    // A hidden page is not laid out, so its text is read from the document rather than as drawn.
    const auto text = [&] { return session_.call_in_page("pc", "return document.body.textContent;", 5s); };
    // The page is loaded, its "This PC" card waiting for its first `this_pc` answer.
    ASSERT_TRUE(eventually([&] { return text().find("Settings") != std::string::npos; }, 60s)) << text();
    std::this_thread::sleep_for(4s);
    const std::regex with_id(R"(This PC.{1,3}s ID\s*\d{3} \d{3} \d{3})");
    EXPECT_FALSE(std::regex_search(text(), with_id)) << "the hidden page polled: " << text();

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));
    EXPECT_TRUE(eventually([&] { return std::regex_search(text(), with_id); }, 30s)) << text();
}

TEST_F(ProgramTest, ClosingTheMainWindowHidesItAndTheTrayBringsItBackAlsoFromMinimised) {
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit));
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    session_.request_close(viewable_main_window()->id);
    ASSERT_TRUE(eventually([&] { return !main_window_viewable(); })) << "the close request did not hide the window";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program->running());
    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }));

    // Minimised, the window is still shown as far as GTK is concerned; the tray's item un-minimises it.
    const auto window = viewable_main_window()->id;
    session_.minimise(window);
    ASSERT_TRUE(eventually([&] { return !main_window_viewable(); })) << "the window did not minimise";
    std::this_thread::sleep_for(ready_limit(500ms));
    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    EXPECT_TRUE(eventually([&] { return main_window_viewable(); })) << "the tray's open item left it minimised";
    EXPECT_EQ(viewable_main_window()->id, window);
}

TEST_F(ProgramTest, ASecondCopyEndsAtOnceAndShowsTheFirstCopysWindowUnlessHidden) {
    auto first = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(first->pid()); }, program_start_limit));

    auto hidden_second = session_.start_program("pc", {"--hidden"});
    EXPECT_EQ(hidden_second->wait_exit(60s), std::optional<int>(0));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(main_window_viewable()) << "a hidden second copy showed the window";

    auto second = session_.start_program("pc");
    EXPECT_EQ(second->wait_exit(60s), std::optional<int>(0));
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

// The program receives a file from a test PC `rounds` times; after each receive exactly one toast shows, a new
// one, with the place and size given in the display's pixels. With `stalled`, the toasts' web processes stall
// before their pages load: each toast shows all the same, at the time limit.
void ProgramTest::toasts_after_receives(std::size_t rounds, const WindowFacts& expected, bool stalled) {
    auto program = session_.start_program("pc");
    const auto id = digits(from_page("pc", std::regex(R"(ready to receive files[\s\S]*ID\s+(\d{3} \d{3} \d{3}))")));
    const auto password = digits(from_page("pc", std::regex(R"(password\s+(\d{4} \d{4}))")));
    ASSERT_FALSE(id.empty()) << "page text: " << page_text("pc");
    ASSERT_FALSE(password.empty()) << "page text: " << page_text("pc");

    auto sender = session_.start_test_pc("sender");
    ASSERT_FALSE(pc_line("sender", "ready ").empty()) << read_text(session_.folder() / "sender.out");
    sender->send_line("place\t" + id + "\t" + password);
    ASSERT_FALSE(pc_line("sender", "ok").empty());
    const auto file = session_.folder() / "hello.txt";
    std::ofstream(file) << "a file for the other PC\n";
    if (stalled) std::ofstream(session_.probe_folder("pc") / stall_web_process_file);

    std::optional<WindowFacts> first;
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto asked_before = std::chrono::steady_clock::now();
        sender->send_line("send\t" + id + "\t" + file.string());
        const auto job = pc_line("sender", "job ", round);
        ASSERT_FALSE(job.empty());
        std::istringstream words(job);
        std::string word, job_id;
        words >> word >> job_id;
        sender->send_line("wait\t" + job_id + "\t60");
        const auto ended = pc_line("sender", "ended ", round);
        ASSERT_NE(ended.find(" done "), std::string::npos) << ended;

        ASSERT_TRUE(eventually(
            [&] {
                const auto toasts = viewable_toasts();
                return toasts.size() == 1 && (!first || toasts[0].id != first->id);
            },
            reveal_limit + 50s))
            << "round " << round << ": no new toast";
        const bool within_limit = std::chrono::steady_clock::now() - asked_before < reveal_limit;
        const auto toast = viewable_toasts().at(0);
        if (stalled) {
            EXPECT_FALSE(std::filesystem::exists(session_.probe_folder("pc") / "toast.txt"))
                << "the toast's web process did not stall";
        } else {
            // The window became visible only once its page had put the notification in place, so no empty
            // frame ever showed (unless its page took longer than the limit). The page learns that it is visible
            // a moment after its window is mapped, later still on a busy machine, so its record is read until it
            // holds both times.
            std::string seen_text;
            nlohmann::json seen;
            EXPECT_TRUE(eventually([&] {
                seen_text = session_.call_in_page("pc", "return JSON.stringify(window.__brivelSeen);", 30s, "toast");
                seen = nlohmann::json::parse(seen_text, nullptr, false);
                return seen.is_object() && seen["visibleAt"].is_number() && seen["filledAt"].is_number();
            }));
            ASSERT_TRUE(seen.is_object() && seen["visibleAt"].is_number() && seen["filledAt"].is_number()) << seen_text;
            if (within_limit) {
                EXPECT_LE(seen["filledAt"].get<double>(), seen["visibleAt"].get<double>()) << seen;
            }
        }
        // A normal window as far as the window manager is concerned, not a dialog.
        EXPECT_NE(session_.window_type(toast.id), "_NET_WM_WINDOW_TYPE_DIALOG");
        EXPECT_EQ(toast.x, expected.x);
        EXPECT_EQ(toast.y, expected.y);
        EXPECT_EQ(toast.width, expected.width);
        EXPECT_EQ(toast.height, expected.height);
        EXPECT_LE(session_.windows_titled(toast_title).size(), 1u) << "an earlier toast is still there";
        first = toast;
    }
    sender->send_line("quit");
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
}

TEST_F(ProgramTest, AReceiveOpensTheToastAtTheBottomRightAndTheNextReceiveReplacesIt) {
    // The display is 1920 x 1080 at scale 1: x = 1920 - 380 - 16, y = 1080 - 132 - 64.
    toasts_after_receives(2, WindowFacts{.x = 1524, .y = 884, .width = 380, .height = 132});
}

TEST_F(ProgramTest, AToastWhoseWebProcessStallsShowsAtTheTimeLimit) {
    toasts_after_receives(1, WindowFacts{.x = 1524, .y = 884, .width = 380, .height = 132}, true);
}

TEST_F(ProgramTest, AtScaleTwoTheToastKeepsItsPlaceAndSizeInLogicalPixels) {
    // GTK draws every logical pixel as 2 x 2: the monitor is 960 x 540 logical, the toast 380 x 132 logical at
    // (960 - 396, 540 - 196), all doubled on the display.
    session_.set_program_variable("GDK_SCALE", "2");
    toasts_after_receives(1, WindowFacts{.x = 1128, .y = 688, .width = 760, .height = 264});
}

// The body of an async function that calls a command through the bridge as the interface does and returns
// {"ok": reply} or {"error": text} as JSON.
std::string bridge_call(const std::string& command, const std::string& arguments = "{}") {
    return "try { const reply = await window.webkit.messageHandlers.core.postMessage({cmd: '" + command +
           "', args: " + arguments +
           "}); return JSON.stringify({ok: reply}); } catch (e) { return JSON.stringify({error: String(e && e.message "
           "|| e)}); }";
}

TEST_F(ProgramTest, TheFileDialogCancelledGivesNothingAndAChosenFileGivesItsRecord) {
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit));
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    const auto main = viewable_main_window()->id;

    struct Case {
        std::string command;
        std::string arguments;
        std::string cancelled;
    };
    for (const auto& test :
         {Case{"browse", "{folders: false}", R"({"ok":[]})"}, Case{"browse", "{folders: true}", R"({"ok":[]})"},
          Case{"browse_receive_folder", "{}", R"({"ok":null})"}}) {
        std::string reply;
        std::thread caller([&] { reply = session_.call_in_page("pc", bridge_call(test.command, test.arguments)); });
        std::vector<unsigned long> dialogs;
        const bool shown = eventually([&] { return !(dialogs = session_.dialogs_of(main)).empty(); });
        if (shown) session_.type_into(dialogs[0], "", "Escape");
        caller.join();
        ASSERT_TRUE(shown) << test.command << ": no dialog belonging to the main window";
        EXPECT_EQ(reply, test.cancelled) << test.command << " " << test.arguments;
    }

    const auto file = session_.folder() / "chosen.txt";
    std::ofstream(file) << "twelve bytes";
    std::string reply;
    std::thread caller([&] { reply = session_.call_in_page("pc", bridge_call("browse", "{folders: false}")); });
    std::vector<unsigned long> dialogs;
    ASSERT_TRUE(eventually([&] { return !(dialogs = session_.dialogs_of(main)).empty(); }));
    // A "/" opens the dialog's location field (and may be lost while it opens); the path is then typed whole
    // over what the field holds. The field's name completion may take the first Return.
    session_.type_into(dialogs[0], "/");
    std::this_thread::sleep_for(ready_limit(1s));
    session_.press_control(dialogs[0], 'a');
    session_.type_into(dialogs[0], file.string(), "Return");
    if (!eventually([&] { return session_.dialogs_of(main).empty(); }, 3s)) {
        session_.type_into(dialogs[0], "", "Return");
    }
    caller.join();
    // The page sees an object; the order of its keys is the web engine's.
    const auto expected = nlohmann::json::parse(R"({"ok":[{"path":")" + file.string() +
                                                R"(","name":"chosen.txt","isFolder":false,"size":12}]})");
    EXPECT_EQ(nlohmann::json::parse(reply, nullptr, false), expected) << reply;
}

TEST_F(ProgramTest, FileDialogsSayWhatIsChosenOpenWhereItMakesSenseTakeATypedPathAndFitTheScreen) {
    const auto receive_folder = session_.folder() / "received here";
    std::filesystem::create_directories(receive_folder);
    std::filesystem::create_directories(session_.data_dir("pc"));
    std::ofstream(session_.data_dir("pc") / "settings.json")
        << nlohmann::json{{"receiveDir", receive_folder.string()}, {"startWithWindows", false}}.dump();
    // At scale 2 the screen is 960 x 540 logical pixels: smaller than the size the chooser gives itself.
    session_.set_program_variable("GDK_SCALE", "2");
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit));
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    const auto main = viewable_main_window()->id;

    // Opens the dialog of a command, checks its title and place on the screen, and answers it with what is
    // typed (nothing: the folder it shows) and Return; the command's reply.
    const auto choose = [&](const std::string& command, const std::string& arguments, const std::string& title,
                            const std::string& typed) -> nlohmann::json {
        std::string reply;
        std::thread caller([&] { reply = session_.call_in_page("pc", bridge_call(command, arguments)); });
        std::vector<unsigned long> dialogs;
        const bool shown = eventually([&] { return !(dialogs = session_.dialogs_of(main)).empty(); });
        if (shown) {
            EXPECT_EQ(session_.window_title(dialogs[0]), title);
            std::optional<WindowFacts> facts;
            for (const auto& window : session_.windows_titled(title)) facts = window;
            if (!facts) facts = WindowFacts{};
            // Wholly on the 1920 x 1080 screen, which has no panel: nine tenths of it at most.
            EXPECT_GE(facts->x, 0);
            EXPECT_GE(facts->y, 0);
            EXPECT_LE(facts->x + facts->width, 1920);
            EXPECT_LE(facts->y + facts->height, 1080);
            EXPECT_LE(facts->width, 1728);
            EXPECT_LE(facts->height, 972);
            std::this_thread::sleep_for(ready_limit(500ms));
            session_.type_into(dialogs[0], typed, "Return");
            // The name completion of the location field may take the first Return.
            if (!eventually([&] { return session_.dialogs_of(main).empty(); }, 3s)) {
                session_.type_into(dialogs[0], "", "Return");
            }
        }
        caller.join();
        EXPECT_TRUE(shown) << command << ": no dialog belonging to the main window";
        return nlohmann::json::parse(reply, nullptr, false);
    };

    // The receive folder's dialog opens at the receive folder: choosing at once keeps it.
    EXPECT_EQ(choose("browse_receive_folder", "{}", "Choose the folder for received files", ""),
              nlohmann::json({{"ok", receive_folder.string()}}));

    // A typed path is taken as it is.
    const auto file = session_.folder() / "typed.txt";
    std::ofstream(file) << "typed";
    const auto typed = choose("browse", "{folders: false}", "Choose files to send", file.string());
    ASSERT_TRUE(typed.contains("ok")) << typed;
    EXPECT_EQ(typed["ok"].at(0)["path"], file.string()) << typed;

    // The folders' dialog opens where the last choice was made.
    const auto folders = choose("browse", "{folders: true}", "Choose folders to send", "");
    ASSERT_TRUE(folders.contains("ok")) << folders;
    EXPECT_EQ(folders["ok"].at(0)["path"], session_.folder().string()) << folders;
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
}

// Types a path into a file dialog's location field as a person does and presses Return once: a "/" opens the
// field (and may be lost while it opens), then the path is typed whole over what the field holds.
void type_path_and_return(DesktopSession& session, unsigned long dialog, const std::string& path) {
    session.type_into(dialog, "/");
    std::this_thread::sleep_for(ready_limit(1s));
    session.press_control(dialog, 'a');
    session.type_into(dialog, path, "Return");
}

TEST_F(ProgramTest, ATypedFolderPathChoosesThatFolderAndTheFilesDialogStaysOpen) {
    // Each folder holds exactly one folder, the one thing the location field could complete a typed path to.
    const auto parent = session_.folder() / "parent";
    const auto picked = parent / "picked";
    std::filesystem::create_directories(picked / "sub");
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit));
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    const auto main = viewable_main_window()->id;

    // Runs a command whose dialog is answered by `answer`; the command's reply.
    const auto run = [&](const std::string& command, const std::string& arguments,
                         const std::function<void(unsigned long dialog)>& answer) {
        std::string reply;
        std::thread caller([&] { reply = session_.call_in_page("pc", bridge_call(command, arguments)); });
        std::vector<unsigned long> dialogs;
        const bool shown = eventually([&] { return !(dialogs = session_.dialogs_of(main)).empty(); });
        if (shown) {
            std::this_thread::sleep_for(ready_limit(500ms));
            answer(dialogs[0]);
        }
        caller.join();
        EXPECT_TRUE(shown) << command << ": no dialog belonging to the main window";
        return nlohmann::json::parse(reply, nullptr, false);
    };
    // The field's list of matches, when it shows, may take the first Return.
    const auto return_again_while_open = [&](unsigned long dialog) {
        if (!eventually([&] { return session_.dialogs_of(main).empty(); }, 3s)) {
            session_.type_into(dialog, "", "Return");
        }
    };
    const auto folder_record = [](const std::filesystem::path& folder) {
        return nlohmann::json{
            {"path", folder.string()}, {"name", folder.filename().string()}, {"isFolder", true}, {"size", 0}};
    };

    struct Case {
        std::string command;
        std::string arguments;
        std::filesystem::path typed;
        nlohmann::json chosen;
    };
    for (const auto& test : {
             Case{"browse", "{folders: true}", picked, {{"ok", nlohmann::json::array({folder_record(picked)})}}},
             Case{"browse", "{folders: true}", parent, {{"ok", nlohmann::json::array({folder_record(parent)})}}},
             Case{"browse_receive_folder", "{}", picked, {{"ok", picked.string()}}},
             Case{"browse_receive_folder", "{}", parent, {{"ok", parent.string()}}},
         }) {
        const auto reply = run(test.command, test.arguments, [&](unsigned long dialog) {
            type_path_and_return(session_, dialog, test.typed.string());
            return_again_while_open(dialog);
        });
        EXPECT_EQ(reply, test.chosen) << test.command << " " << test.typed;
    }

    // The files dialog takes a typed folder as no choice (it opens it) and stays open: the file typed next is
    // what it gives. The folder holds a single file, the one thing the location field could complete its path
    // to. The file's path is typed whole, since how long the folder takes to open on a busy machine is not for
    // the test to guess.
    const auto lone = session_.folder() / "lone";
    const auto later = lone / "later.txt";
    std::filesystem::create_directories(lone);
    std::ofstream(later) << "later";
    bool stayed_open = false;
    const auto reply = run("browse", "{folders: false}", [&](unsigned long dialog) {
        type_path_and_return(session_, dialog, lone.string());
        std::this_thread::sleep_for(3s);
        stayed_open = !session_.dialogs_of(main).empty();
        if (!stayed_open) return;
        type_path_and_return(session_, dialog, later.string());
        return_again_while_open(dialog);
    });
    EXPECT_TRUE(stayed_open) << "the typed folder was taken as the choice: " << reply;
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"ok":[{"path":")" + later.string() +
                                           R"(","name":"later.txt","isFolder":false,"size":5}]})"));
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
}

TEST_F(ProgramTest, TheMainWindowShowsOnlyOnceItsPageHasFilled) {
    const auto asked_before = std::chrono::steady_clock::now();
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, program_start_limit));
    // Shown later than the limit, the window may have shown before its page filled: a machine that slow cannot
    // tell whether it waited.
    const bool within_limit = std::chrono::steady_clock::now() - asked_before < reveal_limit;
    // The page's record of when it filled its root element and when it became visible, which it learns a
    // moment after its window is mapped: read until it holds both.
    const auto both_times = [](const nlohmann::json& seen) {
        return seen.is_object() && seen["visibleAt"].is_number() && seen["filledAt"].is_number();
    };
    std::string seen_text;
    nlohmann::json seen;
    ASSERT_TRUE(eventually([&] {
        seen_text = session_.call_in_page("pc", "return JSON.stringify(window.__brivelSeen);", 30s);
        seen = nlohmann::json::parse(seen_text, nullptr, false);
        return both_times(seen);
    })) << seen_text;
    if (within_limit) {
        EXPECT_LE(seen["filledAt"].get<double>(), seen["visibleAt"].get<double>())
            << "an empty window showed: " << seen;
    }
}

TEST_F(ProgramTest, AMainWindowWhoseWebProcessStallsShowsAtTheTimeLimitAndComesForward) {
    // The copy's web processes stall before the page begins to load, so it never commits nor fills.
    std::filesystem::create_directories(session_.probe_folder("pc"));
    std::ofstream(session_.probe_folder("pc") / stall_web_process_file);
    auto program = session_.start_program("pc", {"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open Brivel Ruzuror Client"));
    ASSERT_TRUE(eventually([&] { return main_window_viewable(); }, reveal_limit + 50s))
        << "the tray's open item showed no window";
    EXPECT_FALSE(std::filesystem::exists(session_.probe_folder("pc") / "main.txt")) << "the web process did not stall";
    // Shown late, it comes forward as a window shown at once does: it has the keyboard focus.
    const auto window = viewable_main_window()->id;
    EXPECT_TRUE(eventually([&] { return session_.focused_window() == window; }, 10s))
        << "focus on " << session_.focused_window() << ", the window is " << window;
}

// Unlocks sending as a person does on the Home screen: a test PC plays the admin, and its ID and password
// are saved as the place. The test PC is returned; it must outlive the use.
std::unique_ptr<Child> unlock_sending(DesktopSession& session, const std::string& name,
                                      const std::function<std::string(const std::string&)>& pc_line) {
    auto admin = session.start_test_pc("admin");
    std::istringstream ready(pc_line("ready "));
    std::string word, admin_id, admin_password;
    ready >> word >> admin_id >> admin_password;
    EXPECT_FALSE(admin_password.empty()) << read_text(session.folder() / "admin.out");
    const auto saved = session.call_in_page(
        name,
        bridge_call("save_place", "{deviceId: '" + admin_id + "', name: 'admin', password: '" + admin_password + "'}"));
    EXPECT_EQ(saved.find("error"), std::string::npos) << saved;
    return admin;
}

TEST_F(ProgramTest, FilesDraggedOntoTheWindowReachThePageAsTheirPaths) {
    auto program = session_.start_program("pc");
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    auto admin = unlock_sending(session_, "pc", [&](const std::string& start) { return pc_line("admin", start); });
    ASSERT_FALSE(from_page("pc", std::regex(R"((Sending is unlocked))")).empty()) << page_text("pc");

    // What the shell hands to the page's events, kept where a call can read it.
    ASSERT_EQ(session_.call_in_page("pc",
                                    "const hub = window.__brivelShell; const emit = hub.emit; window.__drops = []; "
                                    "hub.emit = (name, payload) => { if (name === 'drag-drop') "
                                    "window.__drops.push(payload.paths); emit(name, payload); }; return 'ready';"),
              "ready");

    // A name with a space and a character outside ASCII: the URI list carries them escaped.
    const auto folder = session_.folder() / "to drop";
    std::filesystem::create_directories(folder / "inner");
    const auto file = session_.folder() / "d\xc3\xa9j\xc3\xa0 vu.txt";
    std::ofstream(file) << "dropped\n";
    std::ofstream(folder / "inner" / "deep.txt") << "deep\n";
    auto source = session_.start_on_display("drag-source",
                                            {BRIVEL_DRAG_SOURCE_PROGRAM, "20", "20", file.string(), folder.string()});
    std::optional<WindowFacts> from;
    ASSERT_TRUE(eventually([&] {
        for (const auto& window : session_.windows_titled("drag source")) {
            if (window.viewable) from = window;
        }
        return from.has_value();
    })) << read_text(session_.folder() / "drag-source.out");
    const auto to = viewable_main_window();
    ASSERT_TRUE(to);

    std::string drops;
    const bool dropped = eventually(
        [&] {
            session_.drag(from->x + from->width / 2, from->y + from->height / 2, to->x + to->width / 2,
                          to->y + to->height / 2);
            drops = session_.call_in_page("pc", "return JSON.stringify(window.__drops);");
            return drops != "[]";
        },
        60s);
    ASSERT_TRUE(dropped) << "no drop reached the page";
    EXPECT_EQ(nlohmann::json::parse(drops, nullptr, false).at(0),
              nlohmann::json::array({file.string(), folder.string()}))
        << drops;
    // The interface describes the paths and adds them to what is chosen for sending.
    EXPECT_TRUE(eventually([&] {
        const auto text = page_text("pc");
        return text.find("d\xc3\xa9j\xc3\xa0 vu.txt") != std::string::npos && text.find("to drop") != std::string::npos;
    })) << page_text("pc");
    admin->send_line("quit");
}

// The statuses of the program's outgoing jobs, from `list_transfers` through the bridge.
std::vector<std::string> outgoing_statuses(DesktopSession& session, const std::string& name) {
    std::vector<std::string> statuses;
    const auto reply = nlohmann::json::parse(session.call_in_page(name, bridge_call("list_transfers")), nullptr, false);
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_array()) return statuses;
    for (const auto& job : reply["ok"]) {
        if (job.value("incoming", false)) continue;
        statuses.push_back(job.value("status", ""));
    }
    return statuses;
}

TEST_F(ProgramTest, QuitWhileASendRunsEndsWithCodeZeroAndTheSendRunsAgainAtTheNextStart) {
    // The receiving PC saves no file until it is told to, so the send cannot end before the quit.
    auto receiver = session_.start_test_pc("receiver", {"--hold-saves"});
    std::istringstream ready(pc_line("receiver", "ready "));
    std::string word, receiver_id, receiver_password;
    ready >> word >> receiver_id >> receiver_password;
    ASSERT_FALSE(receiver_password.empty()) << read_text(session_.folder() / "receiver.out");

    auto program = session_.start_program("pc");
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    const auto saved = session_.call_in_page(
        "pc", bridge_call("save_place", "{deviceId: '" + receiver_id + "', name: 'receiver', password: '" +
                                            receiver_password + "'}"));
    ASSERT_EQ(saved.find("error"), std::string::npos) << saved;
    // Large enough that its bytes still flow when the quit comes.
    const auto file = session_.folder() / "large.bin";
    std::ofstream(file).close();
    std::filesystem::resize_file(file, 768ull << 20);
    const auto sent = session_.call_in_page(
        "pc", bridge_call("send", "{placeIds: ['" + receiver_id + "'], paths: ['" + file.string() + "']}"));
    ASSERT_EQ(sent.find("error"), std::string::npos) << sent;
    const std::set<std::string> running = {"preparing", "connecting", "transferring"};
    ASSERT_TRUE(eventually([&] {
        const auto statuses = outgoing_statuses(session_, "pc");
        return statuses.size() == 1 && running.contains(statuses[0]);
    })) << "the send never ran";

    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Quit (stop receiving)"));
    EXPECT_EQ(program->wait_exit(30s), std::optional<int>(0));
    EXPECT_NE(read_text(session_.data_dir("pc") / "queue.json").find("large.bin"), std::string::npos);

    receiver->send_line("release");
    program = session_.start_program("pc");
    EXPECT_TRUE(eventually([&] { return outgoing_statuses(session_, "pc") == std::vector<std::string>{"done"}; }, 120s))
        << "statuses: " << ::testing::PrintToString(outgoing_statuses(session_, "pc"));
    receiver->send_line("quit");
}

// FNV-1a, 32 bits: the same digest in the page and here.
std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char byte : bytes) hash = (hash ^ byte) * 16777619u;
    return hash;
}

// Fetches each path from the page, as the page loads its own files, and returns for each its length, FNV-1a
// digest, content type and security policy.
std::string fetch_all(const std::vector<std::string>& paths) {
    nlohmann::json list = paths;
    return "const out = {}; for (const p of " + list.dump() +
           ") { const r = await fetch(p); const b = new Uint8Array(await r.arrayBuffer()); let h = 2166136261; "
           "for (const x of b) { h = Math.imul(h ^ x, 16777619) >>> 0; } out[p] = [b.length, h, "
           "r.headers.get('content-type'), r.headers.get('content-security-policy')]; } return JSON.stringify(out);";
}

TEST_F(ProgramTest, EveryFileOfTheInterfaceIsServedAsBuiltWithItsTypeAndPolicy) {
    const std::filesystem::path dist = BRIVEL_UI_DIST_FOLDER;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(dist).generic_string()] = read_text(entry.path());
    }
    ASSERT_TRUE(files.contains("/index.html"));
    auto program = session_.start_program("pc");
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());

    std::vector<std::string> paths;
    for (const auto& [path, bytes] : files) paths.push_back(path);
    paths.push_back("/index");         // the path with ".html" added
    paths.push_back("/no/such/page");  // the interface's index
    const auto reply = nlohmann::json::parse(session_.call_in_page("pc", fetch_all(paths)), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << session_.call_in_page("pc", fetch_all(paths));

    const auto content_type = [](const std::string& path) -> std::string {
        if (path.ends_with(".html") || path == "/index" || path == "/no/such/page") return "text/html";
        if (path.ends_with(".js")) return "javascript";
        if (path.ends_with(".css")) return "text/css";
        return "";
    };
    for (const auto& path : paths) {
        const auto& served = reply[path];
        const auto& expected = files.contains(path) ? files[path] : files["/index.html"];
        EXPECT_EQ(served[0].get<std::size_t>(), expected.size()) << path;
        EXPECT_EQ(served[1].get<std::uint32_t>(), fnv1a(expected)) << path;
        EXPECT_NE(served[2].get<std::string>().find(content_type(path)), std::string::npos) << path << " " << served[2];
        EXPECT_EQ(served[3], "default-src 'self'; script-src 'self'; style-src 'self'") << path;
    }
    EXPECT_EQ(session_.call_in_page("pc", "return JSON.stringify(window.__brivelPolicyViolations);"), "[]");
    // The policy holds: an inline script that a page was made to add is refused, and the refusal is seen.
    const auto refused = session_.call_in_page(
        "pc",
        "const s = document.createElement('script'); s.textContent = 'window.__ran = 1'; "
        "document.body.appendChild(s); await new Promise((r) => setTimeout(r, 300)); "
        "return JSON.stringify([window.__ran === 1, window.__brivelPolicyViolations.length > 0]);");
    EXPECT_EQ(refused, "[false,true]");
}

TEST_F(ProgramTest, ThePageCannotLeaveTheInterface) {
    auto program = session_.start_program("pc");
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    for (const std::string target :
         {"http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>elsewhere</p>"}) {
        session_.call_in_page("pc", "window.location.href = '" + target + "'; return 'asked';");
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(session_.call_in_page("pc", "return location.href;"), "app://localhost/index.html") << target;
    }
    EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, EveryStartAndEveryChangeOfTheSettingWriteOrRemoveTheAutostartEntry) {
    const auto entry = session_.folder() / "home" / "config" / "autostart" / "BrivelDurezud.desktop";
    {
        auto program = session_.start_program("pc", {"--hidden"});
        ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
        const auto text = read_text(entry);
        EXPECT_NE(text.find("--hidden"), std::string::npos) << text;
        EXPECT_NE(text.find("brivel-ruzuror"), std::string::npos) << text;
        ASSERT_TRUE(session_.click_tray_item(program->pid(), "Quit (stop receiving)"));
        ASSERT_EQ(program->wait_exit(30s), std::optional<int>(0));
    }
    std::ofstream(session_.data_dir("pc") / "settings.json") << R"({"receiveDir":"","startWithWindows":false})";
    auto program = session_.start_program("pc");
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    EXPECT_FALSE(std::filesystem::exists(entry));

    // The settings screen's switch: on writes the entry at once, off removes it.
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());
    const auto set = [&](bool on) {
        return session_.call_in_page(
            "pc", bridge_call("set_settings", std::string("{settings: {receiveDir: '', startWithWindows: ") +
                                                  (on ? "true" : "false") + "}}"));
    };
    auto reply = set(true);
    EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
    const auto text = read_text(entry);
    EXPECT_NE(text.find("--hidden"), std::string::npos) << text;
    reply = set(false);
    EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ProgramTest, WithNoProgramForFoldersBothWaysOfOpeningTheReceivedFilesSaySoAndWhereTheyAre) {
    // The system's shared data (schemas, icons, the types of files) without its list of applications, so that
    // no program is registered for anything.
    const auto shared = session_.folder() / "no applications";
    std::filesystem::create_directories(shared);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share")) {
        if (entry.path().filename() != "applications") {
            std::filesystem::create_symlink(entry.path(), shared / entry.path().filename());
        }
    }
    session_.set_program_variable("XDG_DATA_DIRS", shared.string());
    const auto receive_folder = session_.folder() / "received here";
    std::filesystem::create_directories(session_.data_dir("pc"));
    std::ofstream(session_.data_dir("pc") / "settings.json")
        << nlohmann::json{{"receiveDir", receive_folder.string()}, {"startWithWindows", false}}.dump();
    auto program = session_.start_program("pc");
    ASSERT_FALSE(from_page("pc", std::regex(R"((ready to receive files))")).empty());

    const std::string plain =
        "No program is set up to open folders, so the folder could not be opened. It is " + receive_folder.string();
    EXPECT_EQ(nlohmann::json::parse(session_.call_in_page("pc", bridge_call("open_receive_folder")), nullptr, false),
              nlohmann::json({{"error", plain}}));

    // From the tray, whose menu has closed by then, a small window says it.
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    ASSERT_TRUE(session_.click_tray_item(program->pid(), "Open received files"));
    EXPECT_TRUE(eventually([&] {
        for (const auto& window : session_.windows_titled("Open received files")) {
            if (window.viewable) return true;
        }
        return false;
    })) << "no message showed";
    const auto log_says = [&] {
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(session_.data_dir("pc") / "logs")) {
            log += read_text(entry.path());
        }
        return log.find("could not open the receive folder error=" + plain) != std::string::npos;
    };
    EXPECT_TRUE(eventually(log_says, 10s));
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
}

TEST_F(ProgramTest, InATrayThatEmbedsWindowsTheIconShowsWithoutAToolkitComplaint) {
    // A desktop without a host for indicators on the session bus: the icon is a window the tray embeds.
    const std::filesystem::path tray_program = "/usr/bin/trayer";
    if (!std::filesystem::exists(tray_program)) GTEST_SKIP() << "this machine has no tray that embeds windows (trayer)";
    auto tray = session_.start_on_display("tray", {tray_program.string(), "--edge", "top", "--align", "left"});
    std::this_thread::sleep_for(ready_limit(1s));
    auto program = session_.start_program("pc", {"--hidden"}, false);
    ASSERT_TRUE(eventually([&] { return tray_ready(program->pid()); }, program_start_limit));
    // The tray takes the icon in a moment after the indicator has given up waiting for a host.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(program->running());
    EXPECT_EQ(toolkit_complaints("pc"), std::vector<std::string>{});
}

TEST(ShippedProgram, HasNoPageProbe) {
    // The probe writes what the pages show, the connection password among it, to files and runs scripts it
    // finds in a folder: the shipped program must not even know its variable.
    const std::string variable = "BRIVEL_SHELL_PAGE_PROBE";
    const auto shipped = read_text(BRIVEL_SHIPPED_PROGRAM);
    ASSERT_GT(shipped.size(), 1000000u);
    EXPECT_EQ(shipped.find(variable), std::string::npos);
    EXPECT_NE(read_text(BRIVEL_PROGRAM).find(variable), std::string::npos) << "the check would see it";
}

}  // namespace
}  // namespace brivel::shell::test
