#include "brivel/app/receive/receive_files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/async/run_blocking.hpp"
#include "brivel/transfer/chunk_pipeline.hpp"
#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"
#include "brivel/transfer/safe_names.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transfer::TransferError;

constexpr auto held_partial_poll = std::chrono::milliseconds(50);

void report(AppHandle& app, IncomingProgressContext& progress, const IncomingTransfer& transfer, std::size_t index) {
    report_incoming_progress(app.state.jobs, progress,
                             IncomingProgress{
                                 .sender_name = transfer.sender_name,
                                 .first_file_name = transfer::shown_offered_name(transfer.plans[index].name),
                                 .file_count = transfer.plans.size(),
                                 .done = transfer.done,
                                 .total = transfer.total,
                             });
}

// A file with at least this many bytes still to come is written and hashed by the pipeline beside the task;
// smaller ones are written as their chunks arrive, which spares a file of one chunk two thread hand-offs.
constexpr std::uint64_t pipelined_file_bytes = 1024 * 1024;

// The limit for each chunk, kept by one timer for a whole file instead of one per chunk: the receiving loop
// notes when it starts and stops waiting for the next message, and the timer, waking when the limit of the
// wait it last saw would pass, ends the file once a single wait has lasted the whole limit.
class ChunkDeadline {
public:
    explicit ChunkDeadline(std::chrono::steady_clock::duration limit) : limit_(limit) {}

    void waiting() { since_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    void received() { since_.store(0); }

    // Completes once a wait has lasted the limit.
    asio::awaitable<void> passed() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            const auto since = since_.load();
            const auto now = std::chrono::steady_clock::now();
            const auto started =
                since == 0 ? now : std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
            if (since != 0 && now - started >= limit_) co_return;
            timer.expires_at(started + limit_);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

private:
    const std::chrono::steady_clock::duration limit_;
    std::atomic<std::chrono::steady_clock::rep> since_{0};  // when the current wait began; 0: no wait
};

// The next frame's chunk, received into `buffer`. Any other message, or a chunk that is not the next piece of
// file `index`, is `Protocol` "data out of order"; a message that cannot be received or decoded ends the
// transfer as a lost connection, as any receive of a message does.
asio::awaitable<std::expected<transport::FileChunkView, TransferError>> next_chunk(
    transport::SessionTransport& session, transport::FrameBuffer& buffer, ChunkDeadline& deadline, std::uint32_t index,
    std::uint64_t position, std::uint64_t size) {
    deadline.waiting();
    auto received = co_await transport::recv_session_frame(session, buffer);
    deadline.received();
    if (!received) co_return std::unexpected(TransferError::Durezudion{std::move(received.error())});
    const auto chunk = transport::view_file_chunk(buffer.payload());
    if (!chunk) {
        auto message = transport::decode_session_message(buffer.payload());
        if (!message) {
            co_return std::unexpected(TransferError::Durezudion{
                transport::TransportError::Protocol{transport::CodecError::from(message.error())}});
        }
        co_return std::unexpected(TransferError::Protocol{data_out_of_order_text});
    }
    if (!is_next_chunk(*chunk, index, position, size)) {
        co_return std::unexpected(TransferError::Protocol{data_out_of_order_text});
    }
    co_return *chunk;
}

// The chunks of file `index` from its kept bytes to its size, written into `file` as they arrive.
asio::awaitable<std::expected<void, TransferError>> receive_chunks(
    AppHandle& app, transport::SessionTransport& session, IncomingTransfer& transfer, IncomingProgressContext& progress,
    ChunkDeadline& deadline, std::uint32_t index, transfer::ReceivingFile& file, transport::FrameBuffer& buffer) {
    const transfer::IncomingFilePlan& plan = transfer.plans[index];
    std::uint64_t position = plan.offset;
    while (position < plan.size) {
        auto chunk = co_await next_chunk(session, buffer, deadline, index, position, plan.size);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        file.write_chunk(chunk->data);
        position += chunk->data.size();
        transfer.done += chunk->data.size();
        report(app, progress, transfer, index);
    }
    co_return std::expected<void, TransferError>{};
}

// The partial file of the next file. While another receive of the same file holds it (one that was cut off and
// has not noticed yet), waits for it to let go, at most twice as long as that one waits for a chunk. A file that
// a newer receive has claimed is left to that one, as one still held after the wait is.
asio::awaitable<transfer::ReceivingFile> open_partial_file(AppHandle& app, const transfer::IncomingFilePlan& plan,
                                                           const PartialFileClaim& claim) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * app.receive.chunk;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (claim.superseded(plan.partial_path)) co_return transfer::ReceivingFile::failed(transfer::held_file_text());
        auto opening = async::run_blocking(app.blocking_pool,
                                           [&plan] { return transfer::try_open_partial_and_hash_prefix(plan); });
        auto opened = co_await std::move(opening);
        if (opened) co_return std::move(*opened);
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return transfer::ReceivingFile::failed(transfer::held_file_text());
        }
        pause.expires_after(held_partial_poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The same through the pipeline: each frame arrives in a buffer of the pipeline, which writes and hashes it
// beside this task.
asio::awaitable<std::expected<void, TransferError>> pipe_chunks(AppHandle& app, transport::SessionTransport& session,
                                                                IncomingTransfer& transfer,
                                                                IncomingProgressContext& progress,
                                                                ChunkDeadline& deadline, std::uint32_t index,
                                                                transfer::ChunkPipeline& pipeline) {
    const transfer::IncomingFilePlan& plan = transfer.plans[index];
    std::uint64_t position = plan.offset;
    while (position < plan.size) {
        transport::FrameBuffer buffer = co_await pipeline.take_buffer();
        auto chunk = co_await next_chunk(session, buffer, deadline, index, position, plan.size);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        const std::size_t length = chunk->data.size();
        co_await pipeline.push(std::move(buffer), chunk->data);
        position += length;
        transfer.done += length;
        report(app, progress, transfer, index);
    }
    co_return std::expected<void, TransferError>{};
}

// Received files being verified and saved on the blocking pool while the next files arrive. Flushing each
// file to disk and proving its digest is the slow step of many small files, and flushes that wait together
// finish together: up to `limit` files are verified at once. Saving claims a final name, so files are saved one
// at a time and in file order, whatever order their verifications end in: of two files with the same name the
// earlier one keeps the plain name. Every file started is settled before the file loop ends, however it ends.
class FinishingFiles {
public:
    static constexpr std::size_t limit = 16;
    static constexpr std::size_t held_limit = 4 * limit;

    FinishingFiles(asio::any_io_executor executor, asio::thread_pool& pool, std::filesystem::path receive_folder,
                   FaultHook fault_hook)
        : pool_(pool),
          receive_folder_(std::move(receive_folder)),
          fault_hook_(std::move(fault_hook)),
          done_(std::make_shared<Done>(std::move(executor), limit + 1)) {}

    // Starts verifying the next file of the offer, whose plan lives as long as the transfer; waits first for a
    // place when `limit` are being verified, or when `held_limit` verified files (each holding its open partial
    // file until it is saved) wait for an earlier one.
    asio::awaitable<void> start(transfer::ReceivingFile file, const transfer::IncomingFilePlan& plan,
                                std::vector<transport::UnsavedFile>& not_saved) {
        while (verifying_ == limit || verifying_ + waiting_to_save_ >= held_limit) {
            auto collecting = collect_one(not_saved);
            co_await std::move(collecting);
        }
        const auto index = static_cast<std::uint32_t>(files_.size());
        files_.push_back(Pending{&plan, State::verifying, std::nullopt});
        ++verifying_;
        post(Step::verify, index, [file = std::move(file), plan]() mutable {
            return transfer::verify_received_file(std::move(file), plan);
        });
    }

    // Waits until every file started is saved or has failed; the files not saved land in `not_saved`, in file
    // order.
    asio::awaitable<void> finish(std::vector<transport::UnsavedFile>& not_saved) {
        while (verifying_ > 0 || saving_) {
            co_await collect_one(not_saved);
        }
        std::ranges::sort(not_saved, {}, &transport::UnsavedFile::index);
    }

private:
    enum class State { verifying, verified, settled };
    enum class Step { verify, save };
    struct Pending {
        const transfer::IncomingFilePlan* plan;
        State state;
        std::optional<transfer::ReceivingFile> verified;  // held from its verification until it is saved
    };
    struct Outcome {
        Step step = Step::verify;
        std::uint32_t index = 0;
        std::optional<std::string> error;
        std::optional<transfer::ReceivingFile> verified;
    };
    // Sized for every verification and the one save that can be running, so a step that has ended never waits
    // to be reported.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, Outcome)>;

    // Runs `work` (giving nothing or a failure text) on the blocking pool and reports its end on `done_`.
    template <typename Work>
    void post(Step step, std::uint32_t index, Work work) {
        asio::post(pool_, [step, index, work = std::move(work), done = done_]() mutable {
            std::exception_ptr panic;
            Outcome outcome{step, index, std::nullopt};
            try {
                auto ended = work();
                if (!ended) {
                    outcome.error = std::move(ended.error());
                } else if constexpr (!std::is_void_v<typename decltype(ended)::value_type>) {
                    outcome.verified.emplace(std::move(*ended));
                }
            } catch (...) {
                panic = std::current_exception();
            }
            done->try_send(boost::system::error_code{}, std::move(panic), std::move(outcome));
        });
    }

    asio::awaitable<void> collect_one(std::vector<transport::UnsavedFile>& not_saved) {
        auto [panic, outcome] = co_await done_->async_receive(asio::use_awaitable);
        if (outcome.step == Step::verify) {
            --verifying_;
        } else {
            saving_ = false;
        }
        if (panic) std::rethrow_exception(panic);
        Pending& file = files_[outcome.index];
        if (outcome.error) {
            not_saved.push_back(transport::UnsavedFile{outcome.index, std::move(*outcome.error)});
            file.state = State::settled;
        } else {
            file.state = outcome.step == Step::verify ? State::verified : State::settled;
            file.verified = std::move(outcome.verified);
            if (outcome.step == Step::verify) ++waiting_to_save_;
        }
        save_next();
    }

    // Starts saving the first file not yet settled once it is verified and no other file is being saved.
    void save_next() {
        while (next_to_save_ < files_.size() && files_[next_to_save_].state == State::settled) ++next_to_save_;
        if (saving_ || next_to_save_ == files_.size() || files_[next_to_save_].state != State::verified) return;
        saving_ = true;
        --waiting_to_save_;
        Pending& file = files_[next_to_save_];
        post(Step::save, next_to_save_,
             [receive_folder = receive_folder_, plan = *file.plan, verified = std::move(*file.verified),
              fault_hook = fault_hook_]() mutable -> std::expected<void, std::string> {
                 fault_point(fault_hook, FaultPoint::saving_file);
                 auto saved = transfer::save_verified_file(std::move(verified), receive_folder, plan);
                 if (!saved) return std::unexpected(std::move(saved.error()));
                 return {};
             });
    }

    asio::thread_pool& pool_;
    std::filesystem::path receive_folder_;
    FaultHook fault_hook_;
    std::shared_ptr<Done> done_;
    std::vector<Pending> files_;  // every file started, by index
    std::size_t verifying_ = 0;
    std::size_t waiting_to_save_ = 0;  // verified, not yet being saved
    bool saving_ = false;
    std::uint32_t next_to_save_ = 0;
};

}  // namespace

bool is_next_chunk(const transport::FileChunkView& chunk, std::uint32_t index, std::uint64_t position,
                   std::uint64_t size) {
    return chunk.file_index == index && chunk.offset == position && !chunk.data.empty() &&
           chunk.data.size() <= size - position;
}

bool is_next_chunk(const transport::FileChunk& chunk, std::uint32_t index, std::uint64_t position, std::uint64_t size) {
    return is_next_chunk(transport::FileChunkView{chunk.file_index, chunk.offset, chunk.data}, index, position, size);
}

asio::awaitable<std::expected<void, TransferError>> receive_offered_files(AppHandle& app,
                                                                          transport::SessionTransport& session,
                                                                          IncomingTransfer& transfer,
                                                                          IncomingProgressContext& progress,
                                                                          const std::filesystem::path& receive_folder) {
    const auto executor = co_await asio::this_coro::executor;
    FinishingFiles finishing(executor, app.blocking_pool, receive_folder, app.fault_hook);
    transfer::ChunkPipeline pipeline(executor);
    transport::FrameBuffer buffer(transfer::ChunkPipeline::default_buffer_size);
    ChunkDeadline deadline(app.receive.chunk);
    std::expected<void, TransferError> result;
    for (std::uint32_t index = 0; index < transfer.plans.size(); ++index) {
        const transfer::IncomingFilePlan& plan = transfer.plans[index];
        report(app, progress, transfer, index);

        auto opening = open_partial_file(app, plan, transfer.claim);
        transfer::ReceivingFile file = co_await std::move(opening);

        if (plan.size - plan.offset >= pipelined_file_bytes) {
            pipeline.start_file(std::move(file));
            auto piping = pipe_chunks(app, session, transfer, progress, deadline, index, pipeline);
            auto first = co_await (std::move(piping) || deadline.passed());
            result = first.index() == 0 ? std::move(std::get<0>(first))
                                        : std::unexpected(TransferError(TransferError::TimedOut{}));
            if (!result) break;
            auto finished = pipeline.finish_file();
            file = co_await std::move(finished);
        } else {
            auto receiving = receive_chunks(app, session, transfer, progress, deadline, index, file, buffer);
            auto first = co_await (std::move(receiving) || deadline.passed());
            result = first.index() == 0 ? std::move(std::get<0>(first))
                                        : std::unexpected(TransferError(TransferError::TimedOut{}));
            if (!result) break;
        }

        co_await finishing.start(std::move(file), plan, transfer.not_saved);
    }
    co_await finishing.finish(transfer.not_saved);
    co_return result;
}

}  // namespace brivel::app
