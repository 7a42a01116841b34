/*
 * Passes images between two workers through flags and counters in run_state. An entry goes from
 * publish_image to wait_for_image, then to release_image, whose raised count lets wait_for_room
 * return. Each release store makes the writes before it visible to the acquire load that reads it.
 */
#include "core/handover.hpp"

#include <chrono>
#include <functional>
#include <string>

#include "core/failure_points.hpp"
#include "core/pause.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds look_interval(250);

}  // namespace

void publish_image(run_state& run, int32_t index) {
  run.progress_images_downloaded.fetch_add(1, std::memory_order_release);
  run.images[index].downloaded.store(1, std::memory_order_release);
  wake_pauses();  // the upload worker may be waiting for this entry
}

bool wait_for_room(const run_state& run, int32_t index, int32_t ahead) {
  // With index 20 and ahead 14 this waits until the count is 6; with index 14 a count of 0 already
  // passes.
  while (run.progress_images_uploaded.load(std::memory_order_acquire) < index - ahead) {
    if (run.workers_stopping()) return false;
    pause_for(look_interval);
  }
  return true;
}

bool wait_for_image(const run_state& run, int32_t index) {
  // The pause ends once the entry is published, the download worker has
  // ended or the workers are told to end.
  const std::function<bool()> awaited_or_stopped = [&run, index] {
    return run.images[index].downloaded.load(std::memory_order_acquire) != 0 ||
           !run.thread_dl_running.load(std::memory_order_acquire) || run.workers_stopping();
  };
  for (;;) {
    bool downloading = run.thread_dl_running.load(std::memory_order_acquire);
    hold_at(held_step::upload_look, &run);
    if (run.images[index].downloaded.load(std::memory_order_acquire) != 0) return true;
    // Tests the value read before the flag: a fresh read here could miss an image published
    // between the two loads.
    if (!downloading || run.workers_stopping()) return false;
    pause_for(look_interval, awaited_or_stopped);
  }
}

void release_image(run_state& run, int32_t index) {
  // Swapping with an empty string gives up the buffer itself; clear() would keep its capacity.
  std::string().swap(run.images[index].data);
  run.progress_images_uploaded.store(index + 1, std::memory_order_release);
}

bool image_published(const run_state& run, int32_t index) {
  return run.images[index].downloaded.load(std::memory_order_acquire) != 0;
}

int32_t images_downloaded(const run_state& run) {
  return run.progress_images_downloaded.load(std::memory_order_acquire);
}

int32_t upload_position(const run_state& run) {
  return run.progress_images_uploaded.load(std::memory_order_acquire);
}

}  // namespace quorvel
