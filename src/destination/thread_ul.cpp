// The upload worker, the consuming half of the pipeline. It waits for the
// entry at the upload position, makes sure a destination sequence exists,
// uploads the entries in table order and releases each one, which lets the
// download worker run further ahead (core/handover.hpp). Once every entry
// is uploaded it closes the sequence. It clears thread_ul_running last, so a
// reader that sees the flag cleared sees everything the worker did.
#include <chrono>
#include <string>

#include "core/failure_points.hpp"
#include "core/handover.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "destination/destination.hpp"
#include "http/ahead.hpp"
#include "http/handles.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int attempts = 10;
// After every failure, the tenth included.
constexpr seconds failure_pause(5);

// False, and logged, unless the wait for entry index was cut short by the
// end of the run.
bool have_download(const run_state& run, int32_t index) {
  if (wait_for_image(run, index)) return true;
  if (!run.workers_stopping())
    log_at(priority::warning, "[ul] Ending due to downloader failure\r\n");
  return false;
}

// A creation under way when the workers are told to end is let finish
// (within the grace, inside the 15 s that the end of the workers waits):
// aborted, it could leave a sequence at the service that no figure names.
constexpr long creation_grace_seconds = 10;

outcome create_sequence(run_state& run, http_handle* handle) {
  std::string note = format_text(
      "[sequence_create] The run is ending: the creation under way may take %li s more, so that "
      "its id is known\r\n",
      creation_grace_seconds);
  finish_despite_stop shield(handle, creation_grace_seconds, note.c_str());
  return openstreetcam_new_sequence(run, handle);
}

bool sequence_report_answered(const run_state& run) {
  return run.workers_stopping() ||
         run.new_sequence_report.load(std::memory_order_acquire) != sequence_report::asked;
}

// lumicart learns of a new sequence before it holds a photo, so that the
// figures of its record never start afresh beside a sequence that holds
// one. The supervisor sends the report (within its own time limit) and
// says whether it was acknowledged; the downloads go on meanwhile.
void announce_sequence(run_state& run) {
  run.new_sequence_report.store(sequence_report::asked, std::memory_order_release);
  wake_pauses();  // the supervisor's look comes at once
  auto answered = [&run] { return sequence_report_answered(run); };
  while (!answered()) pause_for(milliseconds(250), answered);
}

void close_sequence(run_state& run, http_handle* handle) {
  log("[ul] Closing sequence...\r\n");
  if (!with_worker_retries(run, attempts, failure_pause,
                           "[ul] Making another attempt to close sequence...\r\n",
                           [&] { return openstreetcam_close_sequence(run, handle); })
           .ok)
    run.closing_given_up.store(true, std::memory_order_relaxed);
}

// Uploads from the upload position to the end of the table; closes the
// sequence when every entry is uploaded.
void copy_photos(run_state& run, http_handle* handle, int32_t total) {
  int32_t first = upload_position(run);
  // The connection for the creation or the first photo is made while the
  // first image downloads.
  if (!image_published(run, first)) give_ahead(handle, connect_ahead(openstreetcam_api_base()));
  if (!have_download(run, first)) return;
  std::string id = run.copy_openstreetcam_sequence_id();
  if (!id.empty()) {
    log("[sequence] Continuing with sequence id %s\r\n", id.c_str());
  } else if (with_worker_retries(run, attempts, failure_pause,
                                 "[ul] Making another attempt to create new sequence...\r\n",
                                 [&] { return create_sequence(run, handle); })
                 .ok) {
    announce_sequence(run);
  } else {
    return;
  }

  for (int32_t i = upload_position(run); i < total; ++i) {
    if (!have_download(run, i)) return;
    if (!with_worker_retries(run, attempts, failure_pause,
                             "[ul] Making another attempt to upload...\r\n",
                             [&] { return openstreetcam_upload(run, handle, i); })
             .ok)
      return;
    release_image(run, i);
  }
  if (upload_position(run) == total) close_sequence(run, handle);
}

}  // namespace

// "[ul] Uploading thread finished, 40/40 images uploaded"
void thread_ul(run_state& run) {
  http_handle_ptr handle = curl_init_openstreetcam();
  if (handle == nullptr) {
    run.thread_ul_running.store(false, std::memory_order_release);
    wake_pauses();
    return;
  }
  abort_on_workers_stop(handle.get(), run);
  int32_t total = run.progress_images_discovered.load(std::memory_order_relaxed);
  int32_t position = upload_position(run);
  if (position >= 0 && position < total && run.images != nullptr) {
    copy_photos(run, handle.get(), total);
  } else if (position == total && !run.copy_openstreetcam_sequence_id().empty()) {
    // Nothing is left to copy, but the sequence named on the command line
    // may never have been closed: a run that broke just before its closing
    // is finished this way.
    log("[sequence] Continuing with sequence id %s\r\n",
        run.copy_openstreetcam_sequence_id().c_str());
    close_sequence(run, handle.get());
  }
  log("[ul] Uploading thread finished, %i/%i images uploaded\r\n", upload_position(run), total);
  handle.reset();
  hold_at(held_step::upload_worker_end, &run);
  run_state::mark_end_after_stop(run.upload_ended_after_stop);
  run.thread_ul_running.store(false, std::memory_order_release);
  wake_pauses();  // the supervisor's look ends at once
}

}  // namespace quorvel
