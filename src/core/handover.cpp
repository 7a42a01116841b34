#include "core/handover.hpp"

#include <chrono>
#include <string>

#include "core/pause.hpp"
#include "core/state.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds look_interval(250);

// The entry that wait_for_image waits for; its pause ends once that entry
// is published, the download worker has ended or the workers are told to
// end. Only thread_ul waits for an image.
int32_t awaited = 0;
bool awaited_or_stopped() {
  return images[awaited].downloaded.load(std::memory_order_acquire) != 0 ||
         !thread_dl_running.load(std::memory_order_acquire) || workers_stopping();
}

}  // namespace

void publish_image(int32_t index) {
  progress_images_downloaded.fetch_add(1, std::memory_order_release);
  images[index].downloaded.store(1, std::memory_order_release);
  wake_pauses();  // the upload worker may be waiting for this entry
}

bool wait_for_room(int32_t index, int32_t ahead) {
  while (progress_images_uploaded.load(std::memory_order_acquire) < index - ahead) {
    if (workers_stopping()) return false;
    pause_for(look_interval);
  }
  return true;
}

bool wait_for_image(int32_t index) {
  awaited = index;
  for (;;) {
    bool downloading = thread_dl_running.load(std::memory_order_acquire);
    if (images[index].downloaded.load(std::memory_order_acquire) != 0) return true;
    if (!downloading || workers_stopping()) return false;
    pause_for(look_interval, awaited_or_stopped);
  }
}

void release_image(int32_t index) {
  std::string().swap(images[index].data);
  progress_images_uploaded.store(index + 1, std::memory_order_release);
}

bool image_published(int32_t index) {
  return images[index].downloaded.load(std::memory_order_acquire) != 0;
}

int32_t images_downloaded() { return progress_images_downloaded.load(std::memory_order_acquire); }

int32_t upload_position() { return progress_images_uploaded.load(std::memory_order_acquire); }

}  // namespace quorvel
