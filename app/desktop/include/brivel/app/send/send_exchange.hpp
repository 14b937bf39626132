// The sending side's messages of the transfer exchange: the offer made from the manifest, and the checks of
// the other PC's answer and final report.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/transfer/send_manifest.hpp"
#include "brivel/transfer/transfer_error.hpp"
#include "brivel/transport/session_message.hpp"

namespace brivel::app {

inline constexpr std::string_view impossible_resume_text = "impossible resume position";
inline constexpr std::string_view expected_answer_text = "expected an answer to the offer";
inline constexpr std::string_view expected_report_text = "expected the final report";
// Names an unsaved file whose index is not in the manifest.
inline constexpr std::string_view unknown_unsaved_file_text = "a file";

// One offered file per manifest entry, in manifest order, with its name, size and digest.
transport::Offer make_offer(std::string sender_name, std::span<const transfer::ManifestEntry> manifest);

// The resume offsets of an `OfferAccepted`: exactly one per offered file, none beyond its file's size
// (`Protocol` "impossible resume position" otherwise). `Refused` for `TransferRefused`, `Protocol` "expected
// an answer to the offer" for any other message.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, transfer::TransferError> accepted_offsets(
    transport::SessionMessage answer, std::span<const transfer::ManifestEntry> manifest);

// The `FinalReport`; `Refused` for `TransferRefused`, `Protocol` "expected the final report" for any other.
[[nodiscard]] std::expected<transport::FinalReport, transfer::TransferError> final_report(
    transport::SessionMessage message);

// Success when nothing is listed as not saved; otherwise `Fail` with "{} of {} files not saved; {}: {}" (the
// count listed, the manifest's count, the first listed file's name or "a file", and its reason).
[[nodiscard]] std::expected<void, transfer::TransferFailure> judge_final_report(
    const transport::FinalReport& report, std::span<const transfer::ManifestEntry> manifest);

}  // namespace brivel::app
