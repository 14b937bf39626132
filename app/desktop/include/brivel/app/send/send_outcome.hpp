// The end of a send run: its outcome written onto the job (done, waiting with a retry time, failed or
// cancelled), the run's entry in running_jobs removed, a retry logged, and the history record of a send that
// ended done or failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "brivel/app/jobs/job.hpp"
#include "brivel/app/jobs/transfer_record.hpp"
#include "brivel/app/state/unix_time.hpp"
#include "brivel/transfer/transfer_error.hpp"

namespace brivel::app {

struct AppState;

// How one attempt ended: success, or a failure with its kind (`Cancelled` carries no text).
using SendOutcome = std::expected<void, transfer::TransferFailure>;

inline SendOutcome cancelled_send() {
    return std::unexpected(transfer::TransferFailure{transfer::FailureKind::Cancelled, {}});
}

inline constexpr std::string_view delivered_text = "Delivered and verified";
inline constexpr std::string_view transfers_log_target = "brivel_durezud_lib::transfers";
inline constexpr std::string_view retry_log_message = "transfer will be retried";

// The pause before a job may start again after its `attempts`-th retried failure: 10 s for each, at most 60 s.
std::uint64_t retry_delay_secs(std::uint32_t attempts);

// The status a run ends with. A failure seen while the cancel flag is set ends cancelled.
JobStatus ending_status(const SendOutcome& outcome, bool cancel_set);

// The record of a finished send of `job`: its chosen paths by their display names, its total, its route and
// its outcome (ok when done), from `started` to `now` (whole seconds since 1970).
TransferRecord send_history_record(const Job& job, std::uint64_t started, std::uint64_t now);

// The end of the run of `run_job` (the copy the run was started with), in this order: under the job list's
// lock the outcome is written onto the job with that ID, whatever its status (the queue file is rewritten when
// the status changed); then, under the lock again, the run's running entry is removed; a retry is logged; a
// job that ended done or failed gets a history record. A job no longer in the list only loses its entry.
void finish_send_run(AppState& state, const Job& run_job, const std::atomic<bool>& cancel, const SendOutcome& outcome,
                     std::uint64_t started, std::uint64_t now = unix_now());

}  // namespace brivel::app
