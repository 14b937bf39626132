/*
 * Builds the sender's offer from a manifest and checks the receiver's answers: the accept with its
 * resume offsets, and the final report. Manifest order is the shared index for both.
 */
#include "brivel/app/send/send_exchange.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

namespace brivel::app {

using transfer::TransferError;

transport::Offer make_offer(std::string sender_name, std::span<const transfer::ManifestEntry> manifest) {
    transport::Offer offer{std::move(sender_name), {}};
    offer.files.reserve(manifest.size());
    // Offer files keep manifest order because resume offsets and unsaved indexes refer to
    // positions in this list.
    for (const auto& entry : manifest) offer.files.push_back({entry.name, entry.size, entry.sha256});
    return offer;
}

std::expected<std::vector<std::uint64_t>, TransferError> accepted_offsets(
    transport::SessionMessage answer, std::span<const transfer::ManifestEntry> manifest) {
    if (auto* refused = std::get_if<transport::TransferRefused>(&answer)) {
        return std::unexpected(TransferError::Refused{std::move(refused->reason)});
    }
    auto* accepted = std::get_if<transport::OfferAccepted>(&answer);
    if (accepted == nullptr) return std::unexpected(TransferError::Protocol{expected_answer_text});
    auto& offsets = accepted->resume_offsets;
    // Exactly one offset is required per file, and none may exceed its size. An offset equal to
    // the size means the file is already fully present, so a 500-byte file accepts offsets 0 to
    // 500.
    if (offsets.size() != manifest.size()) return std::unexpected(TransferError::Protocol{impossible_resume_text});
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] > manifest[i].size) return std::unexpected(TransferError::Protocol{impossible_resume_text});
    }
    return std::move(offsets);
}

std::expected<transport::FinalReport, TransferError> final_report(transport::SessionMessage message) {
    // A refusal can still arrive in place of the report and is passed on as Refused, not as a
    // protocol error.
    if (auto* refused = std::get_if<transport::TransferRefused>(&message)) {
        return std::unexpected(TransferError::Refused{std::move(refused->reason)});
    }
    auto* report = std::get_if<transport::FinalReport>(&message);
    if (report == nullptr) return std::unexpected(TransferError::Protocol{expected_report_text});
    return std::move(*report);
}

std::expected<void, transfer::TransferFailure> judge_final_report(const transport::FinalReport& report,
                                                                  std::span<const transfer::ManifestEntry> manifest) {
    if (report.not_saved.empty()) return {};
    const transport::UnsavedFile& first = report.not_saved.front();
    // An index outside the manifest is shown with fixed placeholder text instead of being read out
    // of range.
    const std::string_view name =
        first.index < manifest.size() ? std::string_view(manifest[first.index].name) : unknown_unsaved_file_text;
    // Only the first unsaved file is named: two of five unsaved gives "2 of 5 files not saved; "
    // followed by its name and reason.
    return std::unexpected(transfer::TransferFailure{
        transfer::FailureKind::Fail,
        fmt::format("{} of {} files not saved; {}: {}", report.not_saved.size(), manifest.size(), name, first.reason)});
}

}  // namespace brivel::app
