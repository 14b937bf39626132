#include "brivel/app/receive/receive_task.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/jobs/run_panic.hpp"
#include "brivel/app/receive/incoming_offer.hpp"
#include "brivel/app/receive/incoming_session.hpp"
#include "brivel/app/receive/incoming_slot.hpp"
#include "brivel/app/receive/receive_error.hpp"
#include "brivel/app/receive/receive_files.hpp"
#include "brivel/app/receive/receive_record.hpp"
#include "brivel/app/signaling/signaling_connection.hpp"
#include "brivel/app/state/data_dir.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "brivel/async/log_panics.hpp"
#include "brivel/log/log.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transfer::TransferError;
using transport::SessionTransport;

using Step = std::expected<void, ReceiveError>;

// What the stages of one task leave for its end.
struct ReceiveRun {
    IncomingProgressContext progress;
    ReceiveSummary summary;
    IncomingTransfer transfer;
    bool completed = false;  // the final report went out
};

// Waits until the sender has closed the session, at most `limit`; the outcome does not matter.
asio::awaitable<void> wait_closed_within(SessionTransport& session, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto closing = transport::wait_session_closed(session);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(closing) || std::move(waiting));
}

asio::awaitable<std::expected<void, TransferError>> send_message(SessionTransport& session,
                                                                 transport::SessionMessage message) {
    auto sent = co_await transport::send_session_message(session, std::move(message));
    if (!sent) co_return std::unexpected(TransferError::Durezudion{std::move(sent.error())});
    co_return std::expected<void, TransferError>{};
}

// Without a slot: the offer is declined.
asio::awaitable<Step> answer_busy(SignalingClient& client, std::uint64_t session) {
    const signaling::SignalingRequest answer = signaling::OfferAnswer{session, false};
    auto answered = co_await signaling_send(client, answer);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::unexpected(ReceiveError::message(too_many_connections_text));
}

// The plans of an offer's files, after the checks of the offer and the clean-up of the partial folder.
[[nodiscard]] std::expected<std::vector<transfer::IncomingFilePlan>, TransferError> plan_offer(
    const transport::Offer& offer, std::uint64_t from, const std::filesystem::path& folder) {
    if (auto count = check_offered_file_count(offer.files.size()); !count) return std::unexpected(count.error());
    auto partial_folder = prepare_partial_folder(folder);
    if (!partial_folder) return std::unexpected(std::move(partial_folder.error()));
    remove_old_partial_files(*partial_folder);
    return transfer::plan_incoming_offer(from, offer.files, *partial_folder);
}

// Refuses the offer with the error's text and lets the sender close; ends with that error.
asio::awaitable<Step> refuse_offer(AppHandle& app, SessionTransport& session, TransferError error) {
    transport::SessionMessage refusal = transport::TransferRefused{error.display()};
    auto refused = co_await send_message(session, std::move(refusal));
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    co_await wait_closed_within(session, app.receive.close_after_check);
    co_return std::unexpected(std::move(error));
}

// The plans of an offer, made once no other receive holds any of their partial files. A receive that was cut
// off without noticing (its sender died or lost the connection, and offered the files again before this side
// timed out) may still append to a partial file, or save it, until it gives up; the resume offsets are taken
// after that, at most twice as long as a receive waits for a chunk. The first plans claim the partial files
// into `claim`; a file that a newer receive claims meanwhile is no longer waited for (it will not be opened).
asio::awaitable<std::expected<std::vector<transfer::IncomingFilePlan>, TransferError>> plan_offer_when_free(
    AppHandle& app, const transport::Offer& offer, const ReceiveSummary& summary, PartialFileClaim& claim) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * app.receive.chunk;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool claimed = false;
    for (;;) {
        auto plans = plan_offer(offer, summary.from, summary.receive_folder);
        if (!plans) co_return plans;
        if (!claimed) {
            std::vector<std::filesystem::path> paths;
            for (const auto& plan : *plans) paths.push_back(plan.partial_path);
            claim = app.partial_file_claims->claim(std::move(paths));
            claimed = true;
        }
        const bool held = std::ranges::any_of(*plans, [&claim](const transfer::IncomingFilePlan& plan) {
            return !claim.superseded(plan.partial_path) && transfer::is_partial_file_held(plan.partial_path);
        });
        if (!held || std::chrono::steady_clock::now() >= deadline) co_return plans;
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// An offer: its checks and plans, the resume offsets, the files, and the final report.
asio::awaitable<Step> receive_offer(AppHandle& app, SessionTransport& session, const transport::Offer& offer,
                                    ReceiveRun& run) {
    run.transfer.sender_name = clean_sender_name(offer.sender_name);
    auto planning = plan_offer_when_free(app, offer, run.summary, run.transfer.claim);
    auto plans = co_await std::move(planning);
    if (!plans) {
        co_return co_await refuse_offer(app, session, std::move(plans.error()));
    }

    transport::OfferAccepted accepted;
    for (const auto& plan : *plans) accepted.resume_offsets.push_back(plan.offset);
    auto answered = co_await send_message(session, std::move(accepted));
    if (!answered) co_return std::unexpected(std::move(answered.error()));

    IncomingTransfer& transfer = run.transfer;
    transfer.plans = std::move(*plans);
    transfer.total = 0;
    transfer.done = 0;
    for (const auto& plan : transfer.plans) {
        transfer.total += plan.size;
        transfer.done += plan.offset;
    }
    transfer.not_saved.clear();

    auto files = co_await receive_offered_files(app, session, transfer, run.progress, run.summary.receive_folder);
    if (!files) co_return std::unexpected(std::move(files.error()));

    auto reporting = send_message(session, transport::FinalReport{transfer.not_saved});
    auto reported = co_await std::move(reporting);
    if (!reported) co_return std::unexpected(std::move(reported.error()));
    co_await wait_closed_within(session, app.receive.close_after_report);
    run.completed = true;
    co_return Step{};
}

// Everything after the sign-in: a number check, or an offer.
asio::awaitable<Step> receive_on_session(AppHandle& app, PeerSession& peer, std::uint64_t from, ReceiveRun& run) {
    SessionTransport& session = *peer.transport;
    const Settings settings = current_settings(app.state);
    run.summary = ReceiveSummary{
        .from = from,
        .started_unix_secs = unix_now(),
        .relay = transport::is_relayed(session),
        .receive_folder = default_receive_dir(settings.receive_dir),
    };
    run.progress.sender_id = from;
    run.progress.relay = run.summary.relay;
    if (auto place = find_saved_place(app.state, from)) run.progress.known_name = std::move(place->name);

    auto first = co_await transfer::recv_message_timeout(session, app.receive.first_message);
    if (!first) co_return std::unexpected(std::move(first.error()));

    if (std::holds_alternative<transport::CheckOnly>(*first)) {
        auto confirming = send_message(session, transport::CheckConfirmed{});
        auto confirmed = co_await std::move(confirming);
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
        co_await wait_closed_within(session, app.receive.close_after_check);
        co_return Step{};
    }
    const auto* offer = std::get_if<transport::Offer>(&*first);
    if (offer == nullptr) co_return std::unexpected(TransferError(TransferError::Protocol{expected_offer_text}));
    co_return co_await receive_offer(app, session, *offer, run);
}

asio::awaitable<Step> run_receive(AppHandle& app, std::uint64_t session, std::uint64_t from, IncomingSlot* slot,
                                  ReceiveRun& run) {
    auto client = co_await ensure_signaling(app.state, app.signaling);
    if (!client) co_return std::unexpected(std::move(client.error()));
    if (slot == nullptr) {
        co_return co_await answer_busy(**client, session);
    }

    auto peer = co_await accept_signed_in_session(app, **client, session, from);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    slot->signed_in();
    co_return co_await receive_on_session(app, *peer, from, run);
}

// What the task leaves behind: the job and the history once the job exists, and a warning on failure.
void finish_receive(AppHandle& app, std::uint64_t from, const ReceiveRun& run, const Step& outcome) {
    if (run.progress.job_id) {
        if (outcome && run.completed) {
            record_completed_receive(app, *run.progress.job_id, run.summary, run.transfer);
        } else if (!outcome && outcome.error().transfer_error() != nullptr) {
            record_interrupted_receive(app, *run.progress.job_id, run.summary, *outcome.error().transfer_error());
        } else if (!outcome) {
            record_failed_receive(app, *run.progress.job_id, run.summary, outcome.error().display());
        }
    }
    if (!outcome) {
        log::warn(receive_log_target, incoming_failed_message,
                  {log::shown("from", from), log::shown("error", outcome.error().chain())});
    }
}

}  // namespace

asio::awaitable<void> receive_incoming_transfer(AppHandle& app, std::uint64_t session, std::uint64_t from) {
    auto slot = IncomingSlot::take(app.state.active_incoming, from);
    ReceiveRun run;
    Step outcome;
    // A panic anywhere in the task ends it like an error with the panic's text, so that its job never stays
    // transferring.
    try {
        outcome = co_await run_receive(app, session, from, slot ? &*slot : nullptr, run);
    } catch (...) {
        outcome = std::unexpected(ReceiveError::message(end_panicked_run(std::current_exception())));
    }
    finish_receive(app, from, run, outcome);
}

IncomingOfferHook incoming_offer_hook(AppHandle& app) {
    return [&app](std::uint64_t session, std::uint64_t from) {
        async::spawn_logged(app.run_time.next(), receive_incoming_transfer(app, session, from));
    };
}

}  // namespace brivel::app
