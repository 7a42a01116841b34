// The upload worker, the consuming half of the pipeline. It waits on the
// downloaded flag of the entry at the upload position (the flag publishes
// the entry's data and metadata, see core/state.hpp), makes sure a
// destination sequence exists, uploads the entries in table order, frees each entry's
// bytes and only then raises progress_images_uploaded, which lets the
// download worker run further ahead: no more entries hold bytes than the
// look-ahead allows, not even for a moment. Once every entry is
// uploaded it closes the sequence. It clears thread_ul_running last, so a
// reader that sees the flag cleared sees everything the worker did.
#include <chrono>

#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "destination/destination.hpp"
#include "http/ahead.hpp"
#include "http/handles.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int attempts = 10;

// The entry that wait_for_download waits for; its pause ends once that
// entry is downloaded, the download worker has stopped or the workers are
// told to end.
int32_t awaited = 0;
bool awaited_or_stopped() {
  return images[awaited].downloaded.load(std::memory_order_acquire) != 0 ||
         !thread_dl_running.load(std::memory_order_acquire) || workers_stopping();
}

// True once entry index is downloaded; false when the download worker has
// stopped without it, or the workers are told to end. The worker's flag is
// read before the entry's, so a stopped worker's last delivery is still
// seen. The first look comes without a pause.
bool wait_for_download(int32_t index) {
  awaited = index;
  for (;;) {
    bool downloading = thread_dl_running.load(std::memory_order_acquire);
    if (images[index].downloaded.load(std::memory_order_acquire) != 0) return true;
    if (!downloading || workers_stopping()) return false;
    pause_for(milliseconds(250), awaited_or_stopped);
  }
}

// False, and logged, unless the wait for entry index was cut short by the
// end of the run.
bool have_download(int32_t index) {
  if (wait_for_download(index)) return true;
  if (!workers_stopping()) log("[ul] Ending due to downloader failure\r\n");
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

void close_sequence(http_handle* handle) {
  log("[ul] Closing sequence...\r\n");
  if (!with_attempts([&] { return openstreetcam_close_sequence(handle); },
                     "[ul] Making another attempt to close sequence...\r\n"))
    closing_given_up.store(true, std::memory_order_relaxed);
}

// Uploads from the upload position to the end of the table; closes the
// sequence when every entry is uploaded.
void copy_photos(http_handle* handle, int32_t total) {
  int32_t first = progress_images_uploaded.load(std::memory_order_relaxed);
  // The connection for the creation or the first photo is made while the
  // first image downloads.
  if (images[first].downloaded.load(std::memory_order_acquire) == 0)
    give_ahead(handle, connect_ahead(openstreetcam_api_base));
  if (!have_download(first)) return;
  std::string id = copy_openstreetcam_sequence_id();
  if (!id.empty()) {
    log("[sequence] Continuing with sequence id %s\r\n", id.c_str());
  } else if (!with_attempts([&] { return openstreetcam_new_sequence(handle); },
                            "[ul] Making another attempt to create new sequence...\r\n")) {
    return;
  }

  for (int32_t i = progress_images_uploaded.load(std::memory_order_relaxed); i < total; ++i) {
    if (!have_download(i)) return;
    if (!with_attempts([&] { return openstreetcam_upload(handle, i); },
                       "[ul] Making another attempt to upload...\r\n"))
      return;
    std::string().swap(images[i].data);
    progress_images_uploaded.store(i + 1, std::memory_order_release);
  }
  if (progress_images_uploaded.load(std::memory_order_relaxed) == total) close_sequence(handle);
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
  int32_t position = progress_images_uploaded.load(std::memory_order_relaxed);
  if (position >= 0 && position < total && images != nullptr) {
    copy_photos(handle.get(), total);
  } else if (position == total && !copy_openstreetcam_sequence_id().empty()) {
    // Nothing is left to copy, but the sequence named on the command line
    // may never have been closed: a run that broke just before its closing
    // is finished this way.
    log("[sequence] Continuing with sequence id %s\r\n",
        copy_openstreetcam_sequence_id().c_str());
    close_sequence(handle.get());
  }
  log("[ul] Uploading thread finished, %i/%i images uploaded\r\n",
      progress_images_uploaded.load(std::memory_order_relaxed), total);
  handle.reset();
  mark_end_after_stop(upload_ended_after_stop);
  thread_ul_running.store(false, std::memory_order_release);
  wake_pauses();  // the supervisor's look ends at once
  return nullptr;
}

}  // namespace quorvel
