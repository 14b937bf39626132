// The file loop of a receive: the chunks of every accepted file, in offer order, written into its partial
// file and hashed as they arrive, then the file verified and saved. A file that cannot be written or saved
// only lands in the list of files not saved; a missing, broken or misplaced chunk ends the transfer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/receive/incoming_progress.hpp"
#include "brivel/app/receive/partial_file_claims.hpp"
#include "brivel/transfer/incoming_plan.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/session_message.hpp"
#include "brivel/transport/session_transport.hpp"

namespace brivel::app {

inline constexpr std::string_view data_out_of_order_text = "data out of order";

// One accepted offer while its files arrive.
struct IncomingTransfer {
    std::string sender_name;  // cleaned
    std::vector<transfer::IncomingFilePlan> plans;
    std::uint64_t total = 0;  // the sum of the announced sizes
    std::uint64_t done = 0;   // starts at the bytes already held, grows with every chunk
    std::vector<transport::UnsavedFile> not_saved;
    PartialFileClaim claim;  // on the partial files of `plans`; a file claimed since by a newer receive is not opened
};

// Whether `chunk` is the next piece of file `index`, whose first `position` bytes are held and which has
// `size` bytes: the same file, the position as its offset, and between 1 and `size - position` bytes.
bool is_next_chunk(const transport::FileChunk& chunk, std::uint32_t index, std::uint64_t position, std::uint64_t size);
bool is_next_chunk(const transport::FileChunkView& chunk, std::uint32_t index, std::uint64_t position,
                   std::uint64_t size);

// Receives every planned file of `transfer` on `session` into `receive_folder`, reporting progress into the
// incoming job (the first report creates it). Ends with the first receive error, time-out (`ReceiveTimings::
// chunk` per chunk) or `Protocol` "data out of order".
boost::asio::awaitable<std::expected<void, transfer::TransferError>> receive_offered_files(
    AppHandle& app, transport::SessionTransport& session, IncomingTransfer& transfer, IncomingProgressContext& progress,
    const std::filesystem::path& receive_folder);

}  // namespace brivel::app
