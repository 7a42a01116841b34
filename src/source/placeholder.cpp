// Stands in for the Mapillary side until it is built.
#include "core/log.hpp"
#include "core/state.hpp"
#include "source/source.hpp"

namespace quorvel {

// Refuses each call of the source interface. The worker sets its error before it clears
// thread_dl_running with release order, so a thread that reads the cleared flag with acquire order
// finds the text in place.
bool get_mapillary_image_list(http_handle*) {
  log("[sequence] Listing is not built yet\r\n");
  set_last_error("Failed to get image list, listing is not built yet");
  return false;
}
bool mapillary_get_download_links(http_handle*, int32_t) { return false; }
bool mapillary_parse_metadata(const char*, size_t, int32_t) { return false; }
bool mapillary_download(http_handle*, int32_t) { return false; }
void* thread_dl(void*) {
  set_last_error("Failed to download, download worker is not built yet");
  thread_dl_running.store(false, std::memory_order_release);
  return nullptr;
}

}  // namespace quorvel
