// An application state in a scratch folder, with every profile variable pointed there, and the signaling
// address pointed at a test server; its monotonic clock is `clock`, which must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/app/signaling/signaling_app.hpp"
#include "brivel/app/state/app_state.hpp"
#include "brivel/async/clock.hpp"
#include "ready_wait.hpp"
#include "signaling_test_support.hpp"

namespace brivel::signaling::test {

class TestAppState {
public:
    explicit TestAppState(std::string signaling_url, const async::Clock& clock = async::steady_clock())
        : local_("LOCALAPPDATA", (folder_.path() / "local").string()),
          profile_("USERPROFILE", (folder_.path() / "profile").string()),
          config_("XDG_CONFIG_HOME", (folder_.path() / "config").string()),
          data_("XDG_DATA_HOME", (folder_.path() / "data").string()),
          home_("HOME", (folder_.path() / "home").string()),
          url_("BRIVEL_SIGNALING_URL", std::move(signaling_url)) {
        auto loaded = app::load_app_state(clock);
        if (!loaded) throw std::runtime_error(loaded.error().display());
        state_ = std::move(*loaded);
    }

    app::AppState& state() { return *state_; }

    void set_places(std::size_t count, std::uint64_t first_id = 100'000'001) {
        std::vector<app::Place> places;
        for (std::size_t i = 0; i < count; ++i) places.push_back({first_id + i, "PC " + std::to_string(i)});
        **state_->places.list.lock() = std::move(places);
    }

private:
    ScratchFolder folder_;
    ScopedEnv local_, profile_, config_, data_, home_, url_;
    std::unique_ptr<app::AppState> state_;
};

// Waits short enough for tests, which a test's own server answers well within on a machine however slow; a
// test of a limit running out sets it short itself.
inline app::SignalingApp quick_signaling_app(app::IncomingOfferHook hook = {}) {
    app::SignalingApp app;
    app.on_incoming_offer = std::move(hook);
    app.timings.connect_limit = brivel::test::ready_limit(std::chrono::seconds(5));
    app.timings.presence_wait = brivel::test::ready_limit(std::chrono::seconds(5));
    return app;
}

}  // namespace brivel::signaling::test
