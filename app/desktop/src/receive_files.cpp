/*
 * Receives the files of an accepted offer over the session, one at a time in plan order. Each file
 * is opened with its kept prefix on the blocking pool, filled chunk by chunk with job progress
 * after every chunk, and then finished into the receive folder on the blocking pool. A network or
 * ordering error ends the whole receive, while a file that cannot be finished only goes into
 * not_saved and the next file follows.
 */
#include "brivel/app/receive_files.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "brivel/async/run_blocking.hpp"
#include "brivel/transfer/finish_received_file.hpp"
#include "brivel/transfer/receiving_file.hpp"
#include "brivel/transfer/recv_message_timeout.hpp"

namespace brivel::app {
namespace {

namespace asio = boost::asio;
using transfer::TransferError;

// Progress names the file at index as the current one and counts done bytes across all files,
// resumed offsets included.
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
    // Writing resumes at the kept offset; when the offset already equals the size, the loop is
    // skipped and no message is read for this file.
    std::uint64_t position = plan.offset;
    while (position < plan.size) {
        auto receiving = transfer::recv_message_timeout(session, app.receive.chunk);
        auto next = co_await std::move(receiving);
        if (!next) co_return std::unexpected(std::move(next.error()));
        const auto* chunk = std::get_if<transport::FileChunk>(&*next);
        // Any other message, or a chunk that does not continue exactly at position, ends the
        // transfer as a protocol error rather than being skipped.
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

}  // namespace

bool is_next_chunk(const transport::FileChunk& chunk, std::uint32_t index, std::uint64_t position, std::uint64_t size) {
    // Empty chunks are rejected so that each accepted chunk advances position and the loop ends.
    // The size check keeps writes inside the file: with size 100 at position 90, at most 10 bytes
    // are taken. Callers keep position below size, so the subtraction does not wrap.
    return chunk.file_index == index && chunk.offset == position && !chunk.data.empty() &&
           chunk.data.size() <= size - position;
}

asio::awaitable<std::expected<void, TransferError>> receive_offered_files(AppHandle& app,
                                                                          transport::SessionTransport& session,
                                                                          IncomingTransfer& transfer,
                                                                          IncomingProgressContext& progress,
                                                                          const std::filesystem::path& receive_folder) {
    for (std::uint32_t index = 0; index < transfer.plans.size(); ++index) {
        const transfer::IncomingFilePlan& plan = transfer.plans[index];
        // Reported before opening, so the job shows the new file's name before its first chunk
        // arrives.
        report(app, progress, transfer, index);

        // The result travels in an optional: the hand-off back needs a default-constructible value.
        auto opening = async::run_blocking(app.blocking_pool, [&plan] {
            return std::optional<transfer::ReceivingFile>(transfer::open_partial_and_hash_prefix(plan));
        });
        auto opened = co_await std::move(opening);
        transfer::ReceivingFile file = std::move(*opened);

        auto receiving = receive_chunks(app, session, transfer, progress, index, file);
        auto received = co_await std::move(receiving);
        if (!received) co_return received;

        // plan stays captured by reference; this function never changes transfer.plans, so the
        // reference remains valid across the await.
        auto finishing = async::run_blocking(app.blocking_pool, [&, file = std::move(file)]() mutable {
            return transfer::finish_received_file(std::move(file), receive_folder, plan);
        });
        auto saved = co_await std::move(finishing);
        // A failed save is recorded under the file's index and does not stop the files after it.
        if (!saved) transfer.not_saved.push_back(transport::UnsavedFile{index, std::move(saved.error())});
    }
    co_return std::expected<void, TransferError>{};
}

}  // namespace brivel::app
