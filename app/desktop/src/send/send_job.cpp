#include "brivel/app/send/send_job.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/app/jobs/job_list.hpp"
#include "brivel/app/jobs/run_panic.hpp"
#include "brivel/app/peer/peer_connection.hpp"
#include "brivel/app/send/send_exchange.hpp"
#include "brivel/app/send/send_file.hpp"
#include "brivel/app/send/send_outcome.hpp"
#include "brivel/app/send/send_progress.hpp"
#include "brivel/app/state/queue_file.hpp"
#include "brivel/app/state/this_pc.hpp"
#include "brivel/async/log_panics.hpp"
#include "brivel/async/run_blocking.hpp"
#include "brivel/security/saved_numbers.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"
#include "brivel/transfer/send_manifest.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transfer::FailureKind;
using transfer::ManifestEntry;
using transfer::TransferError;
using transfer::TransferFailure;

using Manifest = std::vector<ManifestEntry>;
using Sent = std::expected<void, TransferError>;

SendOutcome failed(TransferError error) {
    return std::unexpected(transfer::classify_transfer_error(std::move(error)));
}

SendOutcome failed(std::string_view text) {
    return std::unexpected(TransferFailure{FailureKind::Fail, std::string(text)});
}

// Sets the job's status and applies `change` under the lock; the queue file is rewritten when the status was
// another one. A job no longer in the list is left alone.
void set_run_status(JobQueue& queue, std::uint64_t id, JobStatus status, const std::function<void(Job&)>& change) {
    auto list = queue.list.lock_anyway();
    auto job = std::ranges::find(list->jobs, id, &Job::id);
    if (job == list->jobs.end()) return;
    const JobStatus before = job->status;
    job->status = status;
    change(*job);
    if (before != status) persist_queue(queue.file, list->jobs);
}

asio::awaitable<void> watch_cancel(CancelFlag cancel, std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel->load()) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// What the blocking pool needs to build the manifest. It stays in the awaiting coroutine's frame, which
// waits for the pool's task even when the run is cancelled.
struct ManifestWork {
    const std::vector<std::filesystem::path>& paths;
    const std::atomic<bool>& cancel;
    transfer::ManifestProgress progress;

    [[nodiscard]] std::expected<Manifest, TransferError> operator()() const {
        return transfer::build_send_manifest(paths, cancel, progress);
    }
};

// The manifest, walked and hashed on the blocking pool with the hashing progress written into the job.
asio::awaitable<std::expected<Manifest, TransferFailure>> build_manifest(AppHandle& app, const Job& job,
                                                                         CancelFlag cancel) {
    const ManifestWork work{job.paths, *cancel, manifest_progress_into_job(app.state.jobs, job.id)};
    auto hashing = async::run_blocking(app.blocking_pool, [&work] { return work(); });
    std::optional<std::expected<Manifest, TransferError>> built;
    std::exception_ptr panic;
    try {
        auto result = co_await std::move(hashing);
        built = std::move(result);
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) {
        if (async::is_cancellation(panic)) std::rethrow_exception(panic);
        co_return std::unexpected(TransferFailure{FailureKind::Fail, end_panicked_run(panic)});
    }
    if (!*built) co_return std::unexpected(transfer::classify_transfer_error(std::move(built->error())));
    co_return std::move(**built);
}

// Every byte the other PC does not hold yet, file by file from its resume offset, in chunks of 64 KiB. Each
// chunk is read straight into the frame that carries it, behind the head of its message, so its bytes are
// copied only into the stream.
asio::awaitable<Sent> send_chunks(JobQueue& queue, std::uint64_t job_id, const std::atomic<bool>& cancel,
                                  transport::SessionTransport& session, std::span<const ManifestEntry> manifest,
                                  std::span<const std::uint64_t> offsets, std::uint64_t total,
                                  const FaultHook& fault_hook) {
    std::uint64_t done = std::accumulate(offsets.begin(), offsets.end(), std::uint64_t{0});
    transfer::RateMeter meter;
    // The head of a chunk's message (its tag, index, offset and length, each a varint) takes at most 25 bytes.
    constexpr std::size_t most_head_bytes = 32;
    const auto frame = std::make_unique_for_overwrite<std::uint8_t[]>(transport::frame_header_size + most_head_bytes +
                                                                      send_chunk_size);
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        update_job_progress(meter, queue, job_id, done, total);
        const ManifestEntry& entry = manifest[i];
        std::uint64_t position = offsets[i];
        if (position == entry.size) continue;  // the other PC holds the whole file

        auto reader = SendFileReader::open(entry, position);
        if (!reader) co_return std::unexpected(std::move(reader.error()));
        while (position < entry.size) {
            if (cancel.load()) co_return std::unexpected(TransferError::Cancelled{});
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(send_chunk_size, entry.size - position));
            transport::Writer head(transport::frame_header_size);
            transport::encode_file_chunk_head(head, static_cast<std::uint32_t>(i), position, length);
            const std::vector<std::uint8_t> head_bytes = std::move(head).take();
            std::ranges::copy(head_bytes, frame.get());
            const auto piece = std::span(frame.get() + head_bytes.size(), length);
            auto read = reader->read_exact(piece);
            if (!read) co_return std::unexpected(std::move(read.error()));

            auto sent =
                co_await transport::send_session_frame(session, std::span(frame.get(), head_bytes.size() + length));
            if (!sent) co_return std::unexpected(TransferError::Durezudion{std::move(sent.error())});
            fault_point(fault_hook, FaultPoint::chunk_sent);

            position += length;
            done += length;
            update_job_progress(meter, queue, job_id, done, total);
        }
    }
    co_return Sent{};
}

// An offer that could not be sent. One too large for a single message (very many files, or very long
// names) would be too large again on every retry, so that attempt fails for good, telling the user what to
// do instead of the transport's limit.
SendOutcome offer_not_sent(transport::TransportError error) {
    if (error.is<transport::TransportError::MessageTooLarge>()) return failed(offer_too_large_text);
    return failed(TransferError::Durezudion{std::move(error)});
}

// The transfer exchange on a signed-in session: the offer, its answer, the chunks and the final report.
asio::awaitable<SendOutcome> exchange_files(AppHandle& app, const Job& job, const std::atomic<bool>& cancel,
                                            transport::SessionTransport& session, const Manifest& manifest,
                                            std::uint64_t total) {
    transport::SessionMessage offer = make_offer(this_pc_name(), manifest);
    auto offered = co_await transport::send_session_message(session, std::move(offer));
    if (!offered) co_return offer_not_sent(std::move(offered.error()));

    auto answer = co_await transfer::recv_message_timeout(session, app.send.reply);
    if (!answer) co_return failed(std::move(answer.error()));
    auto offsets = accepted_offsets(std::move(*answer), manifest);
    if (!offsets) co_return failed(std::move(offsets.error()));

    auto sent =
        co_await send_chunks(app.state.jobs, job.id, cancel, session, manifest, *offsets, total, app.fault_hook);
    if (!sent) co_return failed(std::move(sent.error()));

    auto reported = co_await transfer::recv_message_timeout(session, app.send.reply);
    if (!reported) co_return failed(std::move(reported.error()));
    auto report = final_report(std::move(*reported));
    if (!report) co_return failed(std::move(report.error()));
    transport::close_connection_done(session.connection());
    co_return judge_final_report(*report, manifest);
}

// One attempt, from the saved number to the judged report. Whatever it opened (files, the session) is
// dropped when it returns or is cancelled.
asio::awaitable<SendOutcome> send_attempt(AppHandle& app, const Job& job, CancelFlag cancel) {
    const auto number = security::load_place_password(app.state.secrets, job.peer_id);
    if (!number) co_return failed(no_saved_number_text);

    auto manifest = co_await build_manifest(app, job, cancel);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    const std::uint64_t total = transfer::total_manifest_bytes(*manifest);
    set_run_status(app.state.jobs, job.id, JobStatus::Connecting, [total](Job& row) {
        row.done = 0;
        row.total = total;
    });

    auto connected = co_await durezud_to_peer(app.state, app.signaling, *number, job.peer_id, app.send.peer);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    const PeerSession peer = std::move(*connected);
    const bool relay = transport::is_relayed(*peer.transport);
    set_run_status(app.state.jobs, job.id, JobStatus::Transferring, [relay](Job& row) { row.relay = relay; });
    fault_point(app.fault_hook, FaultPoint::sending_files);

    co_return co_await exchange_files(app, job, *cancel, *peer.transport, *manifest, total);
}

// The attempt, with a panic anywhere in it turned into a failure with the panic's text. A panic must not leave
// the race: the race waits for a branch that succeeds, so the job would stay transferring, holding its peer's
// running entry and every later job of that peer, until someone cancels it.
asio::awaitable<SendOutcome> attempt_ending_panics(AppHandle& app, const Job& job, CancelFlag cancel) {
    try {
        auto attempting = send_attempt(app, job, std::move(cancel));
        co_return co_await std::move(attempting);
    } catch (...) {
        // A cancelled attempt is no panic: the cancellation goes on to the race, which reports the job cancelled.
        auto panic = std::current_exception();
        if (async::is_cancellation(panic)) throw;
        co_return std::unexpected(TransferFailure{FailureKind::Fail, end_panicked_run(panic)});
    }
}

}  // namespace

asio::awaitable<void> run_send_job(AppHandle& app, Job job, CancelFlag cancel) {
    const std::uint64_t started = unix_now();
    auto watching = watch_cancel(cancel, app.send.cancel_poll);
    auto attempting = attempt_ending_panics(app, job, cancel);
    auto first = co_await (std::move(watching) || std::move(attempting));
    const SendOutcome outcome = first.index() == 0 ? cancelled_send() : std::move(std::get<1>(first));
    finish_send_run(app.state, job, *cancel, outcome, started);
}

SendJobStarter send_job_starter(AppHandle& app) {
    return [&app](Job job, CancelFlag cancel) {
        // A strand of its own: the races inside the job never complete on two threads at once.
        asio::co_spawn(asio::make_strand(app.run_time.next()), run_send_job(app, std::move(job), std::move(cancel)),
                       async::log_panics());
    };
}

}  // namespace brivel::app
