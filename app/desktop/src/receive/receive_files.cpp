#include "brivel/app/receive/receive_files.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brivel/async/run_blocking.hpp"
#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using transfer::TransferError;

void report(AppHandle& app, IncomingProgressContext& progress, const IncomingTransfer& transfer, std::size_t index) {
    report_incoming_progress(app.state.jobs, progress,
                             IncomingProgress{
                                 .sender_name = transfer.sender_name,
                                 .first_file_name = transfer.plans[index].name,
                                 .file_count = transfer.plans.size(),
                                 .done = transfer.done,
                                 .total = transfer.total,
                             });
}

// The chunks of file `index` from its kept bytes to its size, written into `file`.
asio::awaitable<std::expected<void, TransferError>> receive_chunks(AppHandle& app, transport::SessionTransport& session,
                                                                   IncomingTransfer& transfer,
                                                                   IncomingProgressContext& progress,
                                                                   std::uint32_t index, transfer::ReceivingFile& file) {
    const transfer::IncomingFilePlan& plan = transfer.plans[index];
    std::uint64_t position = plan.offset;
    while (position < plan.size) {
        auto next = co_await transfer::recv_message_timeout(session, app.receive.chunk);
        if (!next) co_return std::unexpected(std::move(next.error()));
        const auto* chunk = std::get_if<transport::FileChunk>(&*next);
        if (chunk == nullptr || !is_next_chunk(*chunk, index, position, plan.size)) {
            co_return std::unexpected(TransferError::Protocol{data_out_of_order_text});
        }
        file.write_chunk(chunk->data);
        position += chunk->data.size();
        transfer.done += chunk->data.size();
        report(app, progress, transfer, index);
    }
    co_return std::expected<void, TransferError>{};
}

// Received files being verified and saved on the blocking pool while the next files arrive: flushing each
// file to disk is the slow step of many small files, and flushes that wait together finish together. At most
// `limit` run at once; every one is awaited before the file loop ends, however it ends.
class FinishingFiles {
public:
    static constexpr std::size_t limit = 16;

    FinishingFiles(asio::any_io_executor executor, asio::thread_pool& pool)
        : pool_(pool), done_(std::make_shared<Done>(std::move(executor), limit)) {}

    // Starts saving file `index`; waits first for a place when `limit` are running.
    asio::awaitable<void> start(std::uint32_t index, transfer::ReceivingFile file, transfer::IncomingFilePlan plan,
                                std::filesystem::path receive_folder, std::vector<transport::UnsavedFile>& not_saved) {
        if (running_ == limit) {
            auto collecting = collect_one(not_saved);
            co_await std::move(collecting);
        }
        ++running_;
        asio::post(pool_, [index, file = std::move(file), plan = std::move(plan),
                           receive_folder = std::move(receive_folder), done = done_]() mutable {
            std::exception_ptr panic;
            Outcome outcome{index, std::nullopt};
            try {
                auto saved = transfer::finish_received_file(std::move(file), receive_folder, plan);
                if (!saved) outcome.error = std::move(saved.error());
            } catch (...) {
                panic = std::current_exception();
            }
            done->try_send(boost::system::error_code{}, std::move(panic), std::move(outcome));
        });
    }

    // Waits for every file still being saved; the files not saved land in `not_saved`, in file order.
    asio::awaitable<void> finish(std::vector<transport::UnsavedFile>& not_saved) {
        while (running_ > 0) {
            co_await collect_one(not_saved);
        }
        std::ranges::sort(not_saved, {}, &transport::UnsavedFile::index);
    }

private:
    struct Outcome {
        std::uint32_t index = 0;
        std::optional<std::string> error;
    };
    // Sized for every file that can be running, so a finished file never waits to be reported.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, Outcome)>;

    asio::awaitable<void> collect_one(std::vector<transport::UnsavedFile>& not_saved) {
        auto [panic, outcome] = co_await done_->async_receive(asio::use_awaitable);
        --running_;
        if (panic) std::rethrow_exception(panic);
        if (outcome.error) not_saved.push_back(transport::UnsavedFile{outcome.index, std::move(*outcome.error)});
    }

    asio::thread_pool& pool_;
    std::shared_ptr<Done> done_;
    std::size_t running_ = 0;
};

}  // namespace

bool is_next_chunk(const transport::FileChunk& chunk, std::uint32_t index, std::uint64_t position, std::uint64_t size) {
    return chunk.file_index == index && chunk.offset == position && !chunk.data.empty() &&
           chunk.data.size() <= size - position;
}

asio::awaitable<std::expected<void, TransferError>> receive_offered_files(AppHandle& app,
                                                                          transport::SessionTransport& session,
                                                                          IncomingTransfer& transfer,
                                                                          IncomingProgressContext& progress,
                                                                          const std::filesystem::path& receive_folder) {
    FinishingFiles finishing(co_await asio::this_coro::executor, app.blocking_pool);
    std::expected<void, TransferError> result;
    for (std::uint32_t index = 0; index < transfer.plans.size(); ++index) {
        const transfer::IncomingFilePlan& plan = transfer.plans[index];
        report(app, progress, transfer, index);

        // The result travels in an optional: the hand-off back needs a default-constructible value.
        auto opening = async::run_blocking(app.blocking_pool, [&plan] {
            return std::optional<transfer::ReceivingFile>(transfer::open_partial_and_hash_prefix(plan));
        });
        auto opened = co_await std::move(opening);
        transfer::ReceivingFile file = std::move(*opened);

        result = co_await receive_chunks(app, session, transfer, progress, index, file);
        if (!result) break;

        co_await finishing.start(index, std::move(file), plan, receive_folder, transfer.not_saved);
    }
    co_await finishing.finish(transfer.not_saved);
    co_return result;
}

}  // namespace brivel::app
