// The send job: one attempt to deliver one outgoing job. It loads the place's saved number, builds the send
// manifest, connects to the other PC and signs in, offers the files, sends the bytes the other PC does not
// hold yet in chunks of 64 KiB, waits for its final report and writes the outcome onto the job. A cancel
// watcher beside the attempt ends it soon after the job's cancel flag is set.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brivel/app/app_handle.hpp"
#include "brivel/app/jobs/job.hpp"
#include "brivel/app/jobs/job_dispatcher.hpp"
#include "brivel/app/jobs/job_queue.hpp"

namespace brivel::app {

inline constexpr std::string_view no_saved_number_text = "no 8-digit number is saved for this place; edit it";
// An offer that does not fit in one message: the list of names is too long, and would be on every retry.
inline constexpr std::string_view offer_too_large_text =
    "too many files, or names too long, to offer in one send; send fewer files at a time";
inline constexpr std::size_t send_chunk_size = 64 * 1024;

// One run of `job` (the copy the dispatcher marked as preparing). Reports only through the job list, the
// queue file, the history and the log; removes the job's running entry when it ends.
boost::asio::awaitable<void> run_send_job(AppHandle& app, Job job, CancelFlag cancel);

// Spawns `run_send_job` on the application's run time; a panic escaping it is logged. For the dispatcher.
SendJobStarter send_job_starter(AppHandle& app);

}  // namespace brivel::app
