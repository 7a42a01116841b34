// The download worker. It walks the table from the upload position. Before
// a call for a batch of addresses and before each file it waits for room
// (the bounds of core/handover.hpp: at most 15 entries hold file data,
// whatever addresses a failed call left behind); each file downloaded is
// published, the count raised before the entry's flag.
#include <chrono>

#include "core/failure_points.hpp"
#include "core/handover.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::seconds;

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
  return with_calls(link_calls,
                    [&] { return mapillary_get_download_links(mapillary, link_batch); });
}

bool download(http_handle* downloader, int32_t index) {
  return with_calls(download_attempts, [&] { return mapillary_download(downloader, index); });
}

void download_all(http_handle* mapillary, http_handle* downloader) {
  int32_t index = upload_position();
  int32_t count = progress_images_discovered.load(std::memory_order_relaxed);
  while (index < count) {
    image_entry& entry = images[index];
    if (entry.original_url.empty()) {
      if (!wait_for_room(index, link_look_ahead) || !resolve_links(mapillary)) return;
      if (entry.original_url.empty()) {
        log_at(priority::err, "[dl] Impossible error\r\n");
        return;
      }
    }
    if (!wait_for_room(index, download_ahead) || !download(downloader, index)) return;
    publish_image(index);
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
  log("[dl] Downloading thread finished, %i/%i images downloaded\r\n", images_downloaded(),
      progress_images_discovered.load(std::memory_order_relaxed));
  downloader.reset();
  hold_at(held_step::download_worker_end);
  mark_end_after_stop(download_ended_after_stop);
  thread_dl_running.store(false, std::memory_order_release);
  wake_pauses();
  return nullptr;
}

}  // namespace quorvel
