// The download worker. It walks the table from the upload position, asks
// for a batch of addresses only once the entry it needs is at most five
// places beyond the upload position, downloads no entry more than 14
// places beyond it (so that at most 15 entries hold file data, whatever
// addresses a failed call left behind), and hands each entry on in the
// order that the threading contract in core/state.hpp sets out.
#include <chrono>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int32_t batch_size = 10;
constexpr int32_t look_ahead = 5;
constexpr int32_t download_ahead = look_ahead + batch_size - 1;
constexpr int link_calls = 5;
constexpr int download_attempts = 10;

// A pause of 3 s after every failure, the last included. An operation
// given up keeps its failure text for the verdict. Once the workers are
// told to end, no further call is made, and what they cut short is no
// failure of the run.
template <class Call>
bool with_calls(int calls, Call call) {
  retry_plan plan{calls, seconds(3)};
  plan.stopped = workers_stopping;
  if (with_retries(plan, [&](int) { return !workers_stopping() && call(); }) ==
      retry_outcome::succeeded)
    return true;
  if (!workers_stopping()) keep_given_up_error();
  return false;
}

bool resolve_links(http_handle* mapillary) {
  return with_calls(link_calls, [&] { return mapillary_get_download_links(mapillary, batch_size); });
}

bool download(http_handle* downloader, int32_t index) {
  return with_calls(download_attempts, [&] { return mapillary_download(downloader, index); });
}

// Polled, without a time limit of its own: the end of the run ends it.
bool wait_for_uploads(int32_t position) {
  while (progress_images_uploaded.load(std::memory_order_acquire) < position) {
    if (workers_stopping()) return false;
    pause_for(milliseconds(250));
  }
  return true;
}

void download_all(http_handle* mapillary, http_handle* downloader) {
  int32_t index = progress_images_uploaded.load(std::memory_order_acquire);
  int32_t count = progress_images_discovered.load(std::memory_order_relaxed);
  while (index < count) {
    image_entry& entry = images[index];
    if (entry.original_url[0] == '\0') {
      if (!wait_for_uploads(index - look_ahead) || !resolve_links(mapillary)) return;
      if (entry.original_url[0] == '\0') {
        log("[dl] Impossible error\r\n");
        return;
      }
    }
    if (!wait_for_uploads(index - download_ahead) || !download(downloader, index)) return;
    // The counter moves first: whoever sees the flag also sees the count.
    progress_images_downloaded.fetch_add(1, std::memory_order_release);
    entry.downloaded.store(1, std::memory_order_release);
    wake_pauses();  // the upload worker may be waiting for this entry
    ++index;
    count = progress_images_discovered.load(std::memory_order_relaxed);
  }
}

}  // namespace

void* thread_dl(void* arg) {
  auto* mapillary = static_cast<http_handle*>(arg);
  http_handle_ptr downloader = curl_init_downloader();
  if (!downloader) {
    thread_dl_running.store(false, std::memory_order_release);
    wake_pauses();
    return nullptr;
  }
  abort_on_workers_stop(downloader.get());
  download_all(mapillary, downloader.get());
  log("[dl] Downloading thread finished, %i/%i images downloaded\r\n",
      progress_images_downloaded.load(std::memory_order_relaxed),
      progress_images_discovered.load(std::memory_order_relaxed));
  downloader.reset();
  hold_at(held_step::download_worker_end);
  mark_end_after_stop(download_ended_after_stop);
  thread_dl_running.store(false, std::memory_order_release);
  wake_pauses();
  return nullptr;
}

}  // namespace quorvel
