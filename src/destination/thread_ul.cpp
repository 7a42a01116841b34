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

// False, and logged, unless the wait for entry index was cut short by the
// end of the run.
bool have_download(int32_t index) {
  if (wait_for_image(index)) return true;
  if (!workers_stopping()) log_at(priority::warning, "[ul] Ending due to downloader failure\r\n");
  return false;
}

// Up to ten attempts with a pause of 5 s after each failure, the tenth
// included; a success after a failure clears the failure text it left, and
// an operation given up keeps its text for the verdict. Once the workers
// are told to end, no further attempt is made, and what they cut short is
// no failure of the run.
template <class Operation>
bool with_attempts(Operation operation, const char* announcement) {
  retry_plan plan{attempts, seconds(5), announcement};
  plan.stopped = workers_stopping;
  if (with_retries(plan, [&](int) { return !workers_stopping() && operation(); }) ==
      retry_outcome::succeeded)
    return true;
  if (!workers_stopping()) keep_given_up_error();
  return false;
}

// A creation under way when the workers are told to end is let finish
// (within the grace, inside the 15 s that the end of the workers waits):
// aborted, it could leave a sequence at the service that no figure names.
constexpr long creation_grace_seconds = 10;

bool create_sequence(http_handle* handle) {
  std::string note = format_text(
      "[sequence_create] The run is ending: the creation under way may take %li s more, so that "
      "its id is known\r\n",
      creation_grace_seconds);
  finish_despite_stop shield(handle, creation_grace_seconds, note.c_str());
  return openstreetcam_new_sequence(handle);
}

bool sequence_report_answered() {
  return workers_stopping() ||
         new_sequence_report.load(std::memory_order_acquire) != sequence_report::asked;
}

// lumicart learns of a new sequence before it holds a photo, so that the
// figures of its record never start afresh beside a sequence that holds
// one. The supervisor sends the report (within its own time limit) and
// says whether it was acknowledged; the downloads go on meanwhile.
void announce_sequence() {
  new_sequence_report.store(sequence_report::asked, std::memory_order_release);
  wake_pauses();  // the supervisor's look comes at once
  while (!sequence_report_answered()) pause_for(milliseconds(250), sequence_report_answered);
}

void close_sequence(http_handle* handle) {
  log("[ul] Closing sequence...\r\n");
  if (!with_attempts([&] { return openstreetcam_close_sequence(handle); },
                     "[ul] Making another attempt to close sequence...\r\n"))
    closing_given_up.store(true, std::memory_order_relaxed);
}

// Uploads from the upload position to the end of the table; closes the
// sequence when every entry is uploaded.
void copy_photos(http_handle* handle, int32_t total) {
  int32_t first = upload_position();
  // The connection for the creation or the first photo is made while the
  // first image downloads.
  if (!image_published(first)) give_ahead(handle, connect_ahead(openstreetcam_api_base()));
  if (!have_download(first)) return;
  std::string id = copy_openstreetcam_sequence_id();
  if (!id.empty()) {
    log("[sequence] Continuing with sequence id %s\r\n", id.c_str());
  } else if (with_attempts([&] { return create_sequence(handle); },
                           "[ul] Making another attempt to create new sequence...\r\n")) {
    announce_sequence();
  } else {
    return;
  }

  for (int32_t i = upload_position(); i < total; ++i) {
    if (!have_download(i)) return;
    if (!with_attempts([&] { return openstreetcam_upload(handle, i); },
                       "[ul] Making another attempt to upload...\r\n"))
      return;
    release_image(i);
  }
  if (upload_position() == total) close_sequence(handle);
}

}  // namespace

// "[ul] Uploading thread finished, 40/40 images uploaded"
void* thread_ul(void*) {
  http_handle_ptr handle = curl_init_openstreetcam();
  if (handle == nullptr) {
    thread_ul_running.store(false, std::memory_order_release);
    wake_pauses();
    return nullptr;
  }
  abort_on_workers_stop(handle.get());
  int32_t total = progress_images_discovered.load(std::memory_order_relaxed);
  int32_t position = upload_position();
  if (position >= 0 && position < total && images != nullptr) {
    copy_photos(handle.get(), total);
  } else if (position == total && !copy_openstreetcam_sequence_id().empty()) {
    // Nothing is left to copy, but the sequence named on the command line
    // may never have been closed: a run that broke just before its closing
    // is finished this way.
    log("[sequence] Continuing with sequence id %s\r\n", copy_openstreetcam_sequence_id().c_str());
    close_sequence(handle.get());
  }
  log("[ul] Uploading thread finished, %i/%i images uploaded\r\n", upload_position(), total);
  handle.reset();
  hold_at(held_step::upload_worker_end);
  mark_end_after_stop(upload_ended_after_stop);
  thread_ul_running.store(false, std::memory_order_release);
  wake_pauses();  // the supervisor's look ends at once
  return nullptr;
}

}  // namespace quorvel
