/*
 * Exercises the place commands against a fake signaling server and a scripted admin PC reached
 * over QUIC on loopback. PlaceNetwork answers registration with own_id, reports offline_id as
 * offline, and points every other session at the TestAdminPc last passed to route_to; its harness
 * is built with the fake server's URL. save_place checks a number by signing in to that PC and
 * sending a check. The SavePlace tests therefore start a TestAdminPc first, then inspect the saved
 * places, the places file, the stored password and job states. parse_pc_id, list_places and
 * remove_place are tested too.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "brivel/app/commands/pc_id_text.hpp"
#include "brivel/app/jobs/job_list.hpp"
#include "brivel/platform/secret_store.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/security/secret_keys.hpp"
#include "brivel/transport/accept_session.hpp"
#include "brivel/transport/quic_endpoint.hpp"
#include "brivel/transport/sign_in.hpp"
#include "command_harness.hpp"
#include "fake_signaling_server.hpp"

namespace brivel::app::commands::test {
namespace {

using signaling::test::FakeReply;
using signaling::test::FakeSignalingServer;

// own_id is the ID the fake server registers this PC under, admin_id is the target the saved place
// gets, and offline_id is the one the server reports as offline.
constexpr std::uint64_t own_id = 555'000'111;
constexpr std::uint64_t admin_id = 123'456'789;
constexpr std::uint64_t offline_id = 987'654'321;

// White space (including a no-break space) and dashes are dropped, and exactly nine ASCII digits
// must remain. Leading zeros stay in the value, so "000 000 042" gives 42. Eight or ten digits, a
// letter, an underscore, a full-width digit or a stray byte give no ID.
TEST(ParsePcId, NineDigitsOnceWhiteSpaceAndDashesAreDropped) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
    };
    const std::vector<Case> cases{
        {"123456789", 123456789},
        {"123 456 789", 123456789},
        {"123-456-789", 123456789},
        {" 1\t2\n3-4 5\xc2\xa0"
         "6 789 ",
         123456789},  // a no-break space among them
        {"000 000 042", 42},
        {"12345678", std::nullopt},
        {"1234567890", std::nullopt},
        {"12345678a", std::nullopt},
        {"\xef\xbc\x91"
         "23456789",
         std::nullopt},  // a full-width digit is no ASCII digit
        {"", std::nullopt},
        {"123_456_789", std::nullopt},
        {"12345678\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pc_id(c.text), c.id) << c.text;
}

// The admin's PC as this test plays it: a QUIC endpoint on 127.0.0.1 that accepts one session and answers
// the sign-in and the check as told. `on_check` runs when the check arrives, before it is answered.
class TestAdminPc {
public:
    // RefuseCheck: signs the sender in, then answers the check with `SignInRefused` and the refusal text.
    enum class Mode { Confirm, RefuseSignIn, AnswerOffer, RefuseCheck };

    // Binds to port 0 on loopback, so address() gives the port the system chose for route_to.
    // serve is spawned on test_io, so it only advances while the harness runs the run time.
    TestAdminPc(std::string pin, Mode mode = Mode::Confirm, std::string refusal = {},
                std::function<void()> on_check = {}) {
        auto socket = transport::UdpSocketHandle::bind({asio::ip::make_address("127.0.0.1"), 0});
        EXPECT_TRUE(socket);
        auto made = transport::make_endpoint(test_io().get_executor(), std::move(*socket));
        EXPECT_TRUE(made);
        address_ = made->endpoint->local_address();
        asio::co_spawn(test_io(),
                       serve(made->endpoint, made->certificate_der, std::move(pin), mode, std::move(refusal),
                             std::move(on_check), log_),
                       asio::detached);
    }

    asio::ip::udp::endpoint address() const { return address_; }
    bool got_check_only() const { return log_->got_check_only; }
    // How the session ended after the check, once it has.
    std::optional<transport::ConnectionEnd> end() const { return log_->end; }

private:
    // The coroutine holds its own shared pointer to Log, so what it records outlives either side.
    // Both serve and the readers run on the thread that runs test_io.
    struct Log {
        std::atomic<bool> got_check_only{false};
        std::optional<transport::ConnectionEnd> end;
    };

    static asio::awaitable<void> serve(std::shared_ptr<transport::QuicEndpoint> endpoint,
                                       std::vector<std::uint8_t> certificate, std::string pin, Mode mode,
                                       std::string refusal, std::function<void()> on_check, std::shared_ptr<Log> log) {
        // Waits at most a scaled 10 seconds for one session. If none arrives, as when the target
        // is offline, nothing is recorded.
        auto session =
            co_await transport::accept_session(endpoint, brivel::test::ready_limit(std::chrono::seconds(10)));
        if (!session) co_return;
        transport::SessionTransport& peer = **session;
        // RefuseSignIn answers the sign-in itself with the refusal text, so the sender never gets
        // as far as the check.
        if (mode == Mode::RefuseSignIn) {
            const auto hang_bound = brivel::test::ready_limit(std::chrono::seconds(5));
            co_await transport::refuse_sign_in(peer, refusal, {hang_bound, hang_bound});
            co_return;
        }
        // Signs in as host with `pin`. When the sender's number does not match it, the sign-in
        // fails, and the coroutine ends before any check is read.
        auto signed_in = co_await transport::sign_in_as_host(peer, pin, certificate);
        if (!signed_in) co_return;
        auto message = co_await transport::recv_session_message(peer);
        // Records whether the first message after sign-in was a CheckOnly. on_check runs before
        // the answer is sent, so its changes land while the sender is still waiting.
        log->got_check_only = message && std::holds_alternative<transport::CheckOnly>(*message);
        if (on_check) on_check();
        // Confirm answers with CheckConfirmed. AnswerOffer sends an Offer instead, and RefuseCheck
        // sends a SignInRefused that carries the refusal text.
        transport::SessionMessage answer = transport::CheckConfirmed{};
        if (mode == Mode::AnswerOffer) answer = transport::Offer{"pc", {}};
        if (mode == Mode::RefuseCheck) answer = transport::SignInRefused{refusal};
        co_await transport::send_session_message(peer, std::move(answer));
        // Records the code and reason the sender closes the session with.
        log->end = co_await transport::wait_session_closed(peer);
    }

    asio::ip::udp::endpoint address_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A signaling server that knows this PC as `own_id`, reports `offline_id` offline and routes every other
// target to the admin's PC of the test.
class PlaceNetwork {
public:
    // server_ is declared after mutex_, host_ and sessions_, so they exist before the server can
    // call answer. harness_ comes after server_, so url() is ready when the harness is built.
    PlaceNetwork()
        : server_([this](const std::optional<signaling::SignalingRequest>& request, int) { return answer(request); }),
          harness_(server_.url()) {}

    CommandHarness& harness() { return harness_; }
    AppState& state() { return harness_.state(); }
    FakeSignalingServer& server() { return server_; }
    void route_to(asio::ip::udp::endpoint host) {
        std::lock_guard lock(mutex_);
        host_ = host;
    }

    CommandResult save(json arguments) { return harness_.call("save_place", std::move(arguments)); }

private:
    // A null request gets an empty reply. A Register echoes its known_id, or own_id when it has
    // none. A DurezudTo for offline_id gets a ServerError, and any other target gets a
    // SessionOpened numbered 1, 2, and so on. Candidates get the current host_ as the only peer
    // candidate, plus a RelayInfo with no relays.
    FakeReply answer(const std::optional<signaling::SignalingRequest>& request) {
        FakeReply reply;
        if (!request) return reply;
        if (const auto* registration = std::get_if<signaling::Register>(&*request)) {
            reply.send(signaling::Registered{registration->known_id.value_or(own_id)});
        } else if (const auto* to = std::get_if<signaling::DurezudTo>(&*request)) {
            if (to->target == offline_id) {
                reply.send(signaling::ServerError{"device 987654321 is offline"});
            } else {
                reply.send(signaling::SessionOpened{++sessions_, to->target});
            }
        } else if (const auto* candidates = std::get_if<signaling::Candidates>(&*request)) {
            // host_ is read under the same mutex that route_to takes.
            std::lock_guard lock(mutex_);
            reply.send(signaling::PeerCandidates{candidates->session, 0, {host_}, {}});
            reply.send(signaling::RelayInfo{candidates->session, "", {}});
        }
        return reply;
    }

    std::mutex mutex_;
    asio::ip::udp::endpoint host_;
    std::uint64_t sessions_ = 0;
    FakeSignalingServer server_;
    CommandHarness harness_;
};

// Reads the whole file as text; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<Place> places_of(AppState& state) {
    return places_snapshot(state.places);
}

// An outgoing job to `peer`, so the tests can see whether saving or removing a place cancels it.
Job outgoing_job(std::uint64_t peer) {
    Job job;
    job.peer_id = peer;
    job.peer_name = "old";
    job.paths = {"/tmp/a"};
    job.title = "a";
    return job;
}

// With two places, a job to one of them and known presence, a save checks the number with the
// admin PC and then replaces the list with the one admin place. The name the PC reports, "Admin",
// is kept instead of the name given. The ID and the number are parsed from their spaced and dashed
// forms.
TEST(SavePlace, ACheckedNumberKeepsThePlaceAloneAsAdminAndCancelsTheOtherPlacesJobs) {
    PlaceNetwork network;
    TestAdminPc admin("24681357");
    network.route_to(admin.address());
    AppState& state = network.state();
    network.harness().set_places(2, 100'000'001);
    const auto old_job = push_job(state.jobs, outgoing_job(100'000'001));
    **state.online_peers.lock() = std::set<std::uint64_t>{100'000'001};

    const auto saved = network.save(
        {{"previousId", nullptr}, {"deviceId", "123-456 789"}, {"name", "ignored"}, {"password", " 2468 1357 "}});
    EXPECT_EQ(text_of(saved), R"({"unchecked":null})");
    EXPECT_TRUE(admin.got_check_only());
    ASSERT_TRUE(CommandHarness::run_until([&admin] { return admin.end().has_value(); }))
        << "the check's connection is closed";
    EXPECT_EQ(admin.end()->code, 0u);
    EXPECT_EQ(admin.end()->reason, "done");

    EXPECT_EQ(places_of(state), (std::vector<Place>{{admin_id, "Admin"}}));
    // The exact file text, with two-space indent and the ID stored as a number.
    EXPECT_EQ(read_file(state.places.file), "[\n  {\n    \"deviceId\": 123456789,\n    \"name\": \"Admin\"\n  }\n]")
        << "admin.json holds the one place";
    EXPECT_EQ(security::load_place_password(state.secrets, admin_id), "24681357");
    EXPECT_EQ(find_job_by_id(state.jobs, old_job)->status, JobStatus::Cancelled);
    EXPECT_FALSE(state.online_peers.lock().value()->has_value()) << "presence is unknown until the next round";

    // Saving again with an empty number and the previous ID checks the saved number once more.
    TestAdminPc again("24681357");
    // An empty number with a previousId equal to the target reuses the stored number. The new
    // admin PC still receives a check.
    network.route_to(again.address());
    EXPECT_EQ(text_of(network.save(
                  {{"previousId", "123 456 789"}, {"deviceId", "123456789"}, {"name", ""}, {"password", ""}})),
              R"({"unchecked":null})");
    EXPECT_TRUE(again.got_check_only());
    EXPECT_EQ(places_of(state), (std::vector<Place>{{admin_id, "Admin"}}));
}

// Each failing case must leave the place list as it was and store no password for admin_id. In the
// offline case no admin PC is started, because the fake server refuses the target before any
// session exists.
TEST(SavePlace, FailedChecksShowTheirTextsAndChangeNothing) {
    PlaceNetwork network;
    AppState& state = network.state();
    network.harness().set_places(1, 100'000'001);
    const auto before = places_of(state);
    struct Case {
        std::string name;
        std::optional<TestAdminPc::Mode> admin;  // none: nobody answers
        std::string pin;
        std::string target;
        std::string text;
    };
    const std::vector<Case> cases{
        {"wrong number", TestAdminPc::Mode::Confirm, "11112222", "123456789",
         "Wrong secure PIN. Ask the admin for the current one"},
        {"lockout", TestAdminPc::Mode::RefuseSignIn, "", "123456789", "too many failed attempts; locked out for 299s"},
        {"offline", std::nullopt, "", "987 654 321",
         "The other PC is offline. Open Ruzuror Admin on the admin's PC and try again"},
        {"other answer", TestAdminPc::Mode::AnswerOffer, "24681357", "123456789",
         "unexpected data from the other PC: expected a confirmation"},
        // Signed in, and then refused: the refusal is shown as it came, without the advice to try again.
        {"refused after signing in", TestAdminPc::Mode::RefuseCheck, "24681357", "123456789",
         "the other PC refused: too many failed attempts; locked out for 299s"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each case's admin PC lives until that case's save has
        // returned.
        std::optional<TestAdminPc> admin;
        if (c.admin) {
            admin.emplace(c.pin, *c.admin, "too many failed attempts; locked out for 299s");
            network.route_to(admin->address());
        }
        EXPECT_EQ(failure_of(network.save({{"deviceId", c.target}, {"name", "x"}, {"password", "24681357"}})), c.text)
            << c.name;
        EXPECT_EQ(places_of(state), before) << c.name;
        EXPECT_FALSE(security::load_place_password(state.secrets, admin_id).has_value()) << c.name;
    }
}

// Another save of the same ID lands while this one checks its number: this one fails and stores nothing, and
// the place the other save stored stays as it is.
TEST(SavePlace, APlaceSavedMeanwhileWithTheSameIdIsNotSavedTwice) {
    PlaceNetwork network;
    AppState& state = network.state();
    network.harness().set_places(1, 100'000'001);
    // While the check is in flight, a place with admin_id is added to the list, so the save finds
    // a duplicate once its check is confirmed.
    TestAdminPc admin("24681357", TestAdminPc::Mode::Confirm, {}, [&state] {
        state.places.list.lock().value()->push_back(Place{admin_id, "Saved meanwhile"});
    });
    network.route_to(admin.address());

    EXPECT_EQ(failure_of(network.save({{"deviceId", "123456789"}, {"name", "x"}, {"password", "24681357"}})),
              "a place with this ID is already saved");
    EXPECT_TRUE(admin.got_check_only());
    // The other places of the snapshot are gone already; the one saved meanwhile is untouched.
    EXPECT_EQ(places_of(state), (std::vector<Place>{{admin_id, "Saved meanwhile"}}));
    // The duplicate also keeps the number from being stored.
    EXPECT_FALSE(security::load_place_password(state.secrets, admin_id).has_value());
}

// This PC's own ID is stored as "555000111", so "555 000 111" is refused as the own ID. A null or
// unparsable previousId with an empty number asks for the number. Every case fails before any
// connection to the signaling server, as the count of zero shows.
TEST(SavePlace, BadInputFailsBeforeAnyoneIsContacted) {
    PlaceNetwork network;
    ASSERT_TRUE(platform::save_secret(network.state().secrets, security::device_id_key, "555000111"));
    struct Case {
        json arguments;
        std::string text;
    };
    const std::vector<Case> cases{
        {{{"deviceId", "12345678"}, {"name", ""}, {"password", "24681357"}}, "the ID is 9 digits"},
        {{{"deviceId", "1234567890"}, {"name", ""}, {"password", "24681357"}}, "the ID is 9 digits"},
        {{{"deviceId", "555 000 111"}, {"name", ""}, {"password", "24681357"}}, "that is this PC's own ID"},
        {{{"deviceId", "123456789"}, {"name", ""}, {"password", "1234567"}}, "the number is 8 digits"},
        {{{"deviceId", "123456789"}, {"name", ""}, {"password", "  "}}, "enter the 8-digit number"},
        {{{"previousId", nullptr}, {"deviceId", "123456789"}, {"name", ""}, {"password", ""}},
         "enter the 8-digit number"},
        {{{"previousId", "not an id"}, {"deviceId", "123456789"}, {"name", ""}, {"password", ""}},
         "enter the 8-digit number"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(network.save(c.arguments)), c.text) << c.arguments;
    EXPECT_EQ(network.server().connections(), 0);
}

// needsPassword is true only for a place without a stored number. online is null while presence is
// unknown, false for every place when the known set is empty, and true only for a member of the
// set.
TEST(ListPlaces, PresenceUnknownIsNullAndAKnownSetAnswersEveryPlace) {
    CommandHarness harness;
    harness.set_places(2, 100'000'001);
    ASSERT_TRUE(platform::save_secret(harness.state().secrets, security::place_password_key(100'000'002), "24681357"));
    EXPECT_EQ(text_of(harness.call("list_places")),
              R"([{"deviceId":"100 000 001","name":"PC 0","online":null,"needsPassword":true,"canSend":false},)"
              R"({"deviceId":"100 000 002","name":"PC 1","online":null,"needsPassword":false,"canSend":false}])");
    **harness.state().online_peers.lock() = std::set<std::uint64_t>{};
    EXPECT_EQ(text_of(harness.call("list_places")),
              R"([{"deviceId":"100 000 001","name":"PC 0","online":false,"needsPassword":true,"canSend":false},)"
              R"({"deviceId":"100 000 002","name":"PC 1","online":false,"needsPassword":false,"canSend":false}])");
    **harness.state().online_peers.lock() = std::set<std::uint64_t>{100'000'002};
    auto listed = harness.call("list_places");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["online"], false);
    EXPECT_EQ((*listed)[1]["online"], true);
}

// A deviceId that does not parse fails with "unknown place" and writes no file. Removing a known
// place removes it and cancels its jobs. A well-formed ID that no place has still rewrites the
// places file.
TEST(RemovePlace, CancelsItsJobsAndRewritesTheListWhetherOrNotThePlaceWasThere) {
    CommandHarness harness;
    AppState& state = harness.state();
    harness.set_places(2, 100'000'001);
    const auto job = push_job(state.jobs, outgoing_job(100'000'002));

    EXPECT_EQ(failure_of(harness.call("remove_place", {{"deviceId", "abc"}})), "unknown place");
    EXPECT_FALSE(std::filesystem::exists(state.places.file));

    EXPECT_EQ(value_of(harness.call("remove_place", {{"deviceId", "100 000 002"}})), nullptr);
    EXPECT_EQ(places_of(state), (std::vector<Place>{{100'000'001, "PC 0"}}));
    EXPECT_EQ(find_job_by_id(state.jobs, job)->status, JobStatus::Cancelled);

    std::filesystem::remove(state.places.file);
    EXPECT_EQ(value_of(harness.call("remove_place", {{"deviceId", "999999999"}})), nullptr);
    EXPECT_TRUE(std::filesystem::exists(state.places.file)) << "admin.json is written even when no place had the ID";
}

}  // namespace
}  // namespace brivel::app::commands::test
