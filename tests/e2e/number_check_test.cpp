// Checking a place's number with the other PC, as saving a place does: the other PC confirms it and keeps
// no trace of the check (no job, no history, no notification).
#include <gtest/gtest.h>

#include "brivel/app/commands/place_commands.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/platform/autostart.hpp"
#include "e2e_fixture.hpp"

namespace brivel::e2e {
namespace {

// Opening a dialog is not part of these runs.
class NoFileDialog final : public platform::FileDialog {
public:
    void open(const platform::FileDialogRequest&, platform::FileDialogCompletion done) override {
        done.complete(std::vector<std::filesystem::path>{});
    }
};

class NumberCheck : public EndToEnd {
protected:
    std::expected<void, transfer::TransferFailure> check(const std::string& number) {
        app::commands::CommandContext context{
            .app = checker->handle(),
            .file_dialog = dialog,
            .autostart = autostart,
            .launch_folder = [](const std::filesystem::path&) { return std::expected<void, std::string>{}; },
            .place_check = {.peer = quick_send_timings().peer},
        };
        return world.run(app::commands::check_place_number(context, number, checked->id()));
    }

    TestPc* checker = &world.add_pc({.name = "checker"});
    TestPc* checked = &world.add_pc({.name = "checked"});
    NoFileDialog dialog;
    platform::MemoryAutostart autostart;
};

TEST_F(NumberCheck, ConfirmedCheckLeavesNoJobHistoryOrNotificationOnEitherPc) {
    start_servers();
    go_online({checker, checked});

    const auto confirmed = check(checked->connection_password());
    ASSERT_TRUE(confirmed) << confirmed.error().text;

    // The checked PC's task ends after the confirmation; give it the time to write anything it would.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(checked->incoming_jobs().empty());
    EXPECT_TRUE(app::snapshot_jobs(checked->state().jobs).empty());
    EXPECT_TRUE(app::snapshot_jobs(checker->state().jobs).empty());
    EXPECT_FALSE(std::filesystem::exists(checked->state().history_path));
    EXPECT_FALSE(std::filesystem::exists(checker->state().history_path));
    EXPECT_TRUE(checked->toasts().shown().empty());
}

}  // namespace
}  // namespace brivel::e2e
