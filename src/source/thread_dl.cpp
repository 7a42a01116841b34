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
// given up keeps its failure text for the verdict.
bool resolve_links(http_handle* mapillary) {
  if (with_retries({link_calls, seconds(3)}, [&](int) {
        return mapillary_get_download_links(mapillary, batch_size);
      }) == retry_outcome::succeeded)
    return true;
  keep_given_up_error();
  return false;
}

bool download(http_handle* downloader, int32_t index) {
  if (with_retries({download_attempts, seconds(3)}, [&](int) {
        return mapillary_download(downloader, index);
      }) == retry_outcome::succeeded)
    return true;
  keep_given_up_error();
  return false;
}

// Polled, without a time limit: an upload worker that is gone for good
// leaves this worker waiting until the process ends.
void wait_for_uploads(int32_t position) {
  while (progress_images_uploaded.load(std::memory_order_acquire) < position)
    pause_for(milliseconds(250));
}

void download_all(http_handle* mapillary, http_handle* downloader) {
  int32_t index = progress_images_uploaded.load(std::memory_order_acquire);
  int32_t count = progress_images_discovered.load(std::memory_order_relaxed);
  while (index < count) {
    image_entry& entry = images[index];
    if (entry.original_url[0] == '\0') {
      wait_for_uploads(index - look_ahead);
      if (!resolve_links(mapillary)) return;
      if (entry.original_url[0] == '\0') {
        log("[dl] Impossible error\r\n");
        return;
      }
    }
    wait_for_uploads(index - download_ahead);
    if (!download(downloader, index)) return;
    // The counter moves first: whoever sees the flag also sees the count.
    progress_images_downloaded.fetch_add(1, std::memory_order_release);
    entry.downloaded.store(1, std::memory_order_release);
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
    return nullptr;
  }
  download_all(mapillary, downloader.get());
  log("[dl] Downloading thread finished, %i/%i images downloaded\r\n",
      progress_images_downloaded.load(std::memory_order_relaxed),
      progress_images_discovered.load(std::memory_order_relaxed));
  downloader.reset();
  hold_at(held_step::download_worker_end);
  thread_dl_running.store(false, std::memory_order_release);
  return nullptr;
}

}  // namespace quorvel
