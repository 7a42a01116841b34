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
// After every failure, the last included.
constexpr seconds failure_pause(3);

bool resolve_links(run_state& run, http_handle* mapillary) {
  return with_worker_retries(run, link_calls, failure_pause, nullptr,
                             [&] {
                               return mapillary_get_download_links(run, mapillary, link_batch);
                             })
      .ok;
}

bool download(run_state& run, http_handle* downloader, int32_t index) {
  return with_worker_retries(run, download_attempts, failure_pause, nullptr,
                             [&] { return mapillary_download(run, downloader, index); })
      .ok;
}

void download_all(run_state& run, http_handle* mapillary, http_handle* downloader) {
  int32_t index = upload_position(run);
  int32_t count = run.progress_images_discovered.load(std::memory_order_relaxed);
  while (index < count) {
    image_entry& entry = run.images[index];
    if (entry.original_url.empty()) {
      if (!wait_for_room(run, index, link_look_ahead) || !resolve_links(run, mapillary)) return;
      if (entry.original_url.empty()) {
        log_at(priority::err, "[dl] Impossible error\r\n");
        return;
      }
    }
    if (!wait_for_room(run, index, download_ahead) || !download(run, downloader, index)) return;
    publish_image(run, index);
    ++index;
    count = run.progress_images_discovered.load(std::memory_order_relaxed);
  }
}

}  // namespace

void thread_dl(run_state& run, http_handle* mapillary) {
  http_handle_ptr downloader = curl_init_downloader();
  if (!downloader) {
    run.thread_dl_running.store(false, std::memory_order_release);
    wake_pauses();
    return;
  }
  abort_on_workers_stop(downloader.get(), run);
  download_all(run, mapillary, downloader.get());
  log("[dl] Downloading thread finished, %i/%i images downloaded\r\n", images_downloaded(run),
      run.progress_images_discovered.load(std::memory_order_relaxed));
  downloader.reset();
  hold_at(held_step::download_worker_end, &run);
  run_state::mark_end_after_stop(run.download_ended_after_stop);
  run.thread_dl_running.store(false, std::memory_order_release);
  wake_pauses();
}

}  // namespace quorvel
