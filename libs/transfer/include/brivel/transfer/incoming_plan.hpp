// Planning of the files of an incoming offer: every offered name becomes a relative destination that cannot
// leave the receive folder, a partial file in the partial folder, and the number of bytes already held there
// from an earlier, interrupted attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brivel/transfer/sha256.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/session_message.hpp"

namespace brivel::transfer {

// The folder inside the receive folder that holds the partial files; no destination may begin with it.
inline constexpr std::string_view partial_folder_name = ".brivel-partial";
// Most parts an offered name may have.
inline constexpr std::size_t max_name_parts = 24;

inline constexpr std::string_view file_too_large_text = "file too large";
inline constexpr std::string_view unsafe_file_path_text = "unsafe file path";

// One offered file as planned on this PC.
struct IncomingFilePlan {
    std::string name;  // exactly as offered, not cleaned
    std::uint64_t size = 0;
    Sha256Digest sha256{};
    std::filesystem::path relative_path;  // the cleaned parts, under the receive folder
    std::filesystem::path partial_path;   // in the partial folder
    std::uint64_t offset = 0;             // bytes already held in the partial file; never above `size`
};

// Plans the files of one offer, one at a time in offer order. Files of the same offer that map to the same
// partial file name get "-1", "-2", ... appended to it.
class IncomingOfferPlanner {
public:
    IncomingOfferPlanner(std::uint64_t sender_id, std::filesystem::path partial_folder);

    // `Protocol` "file too large" or "unsafe file path"; `File` when a partial file longer than the offered
    // size can neither be deleted nor emptied, so its old bytes cannot be kept out of the saved file.
    [[nodiscard]] std::expected<IncomingFilePlan, TransferError> plan_incoming_file(const transport::OfferedFile& file);

private:
    std::uint64_t sender_id_;
    std::filesystem::path partial_folder_;
    std::unordered_map<std::string, std::uint32_t> repeats_;
};

// Plans a whole offer from `sender_id`: one plan per file in offer order, or the first error met (files after
// it are not planned). `partial_folder` is the receive folder's partial folder, created by the caller.
[[nodiscard]] std::expected<std::vector<IncomingFilePlan>, TransferError> plan_incoming_offer(
    std::uint64_t sender_id, std::span<const transport::OfferedFile> files,
    const std::filesystem::path& partial_folder);

}  // namespace brivel::transfer
