// What a receive leaves behind once its incoming job exists: the job finished as done or failed, one signed
// history record, and for a completed transfer the notification window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/receive/receive_files.hpp"
#include "brivel/transfer/transfer_error.hpp"

namespace brivel::app {

inline constexpr std::string_view received_verified_text = "Received and verified";

// What the task noted about the session once the sender had signed in.
struct ReceiveSummary {
    std::uint64_t from = 0;
    std::uint64_t started_unix_secs = 0;
    bool relay = false;
    std::filesystem::path receive_folder;
};

// "Received and verified", or "{} file(s) not saved: {}" with the count and the first file's reason.
std::string completed_receive_text(const IncomingTransfer& transfer);
// "interrupted: {}. It will continue if sent again."
std::string interrupted_receive_text(const transfer::TransferError& error);

// The transfer reached its end: the job becomes done (failed when a file was not saved) with the whole
// total and a title from all offered names, the history gets the record of every offered name, and the
// notification window opens for the job.
void record_completed_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                              const IncomingTransfer& transfer);

// The transfer broke off with `error`: the job fails with the interruption text and the history gets a record
// of the job's title and total. No window opens.
void record_interrupted_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                                const transfer::TransferError& error);

// The task failed otherwise (it panicked): as an interruption, with `message` as the job's text.
void record_failed_receive(AppHandle& app, std::uint64_t job_id, const ReceiveSummary& summary,
                           const std::string& message);

}  // namespace brivel::app
