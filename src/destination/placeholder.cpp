// Stands in for the OpenStreetCam side until it is built.
#include "core/state.hpp"
#include "destination/destination.hpp"

namespace quorvel {

bool openstreetcam_new_sequence(http_handle*) { return false; }
bool openstreetcam_close_sequence(http_handle*) { return false; }
bool openstreetcam_upload(http_handle*, int32_t) { return false; }
void* thread_ul(void*) {
  set_last_error("Failed to upload, upload worker is not built yet");
  thread_ul_running.store(false, std::memory_order_release);
  return nullptr;
}

}  // namespace quorvel
