#include "core/state.hpp"

#include <cstdarg>
#include <cstring>

// The endpoints come from the build settings; there is no default here, so
// that the build's values are the only ones.
#if !defined(QUORVEL_VERSION)
#error "the program's version is a build setting"
#endif
#if !defined(QUORVEL_MAPILLARY_API_BASE) || !defined(QUORVEL_OPENSTREETCAM_API_BASE) || \
    !defined(QUORVEL_BACKEND_BASE)
#error "the endpoints are build settings: MAPILLARY_API_BASE, OPENSTREETCAM_API_BASE, BACKEND_BASE"
#endif

namespace quorvel {

const char program_version[] = QUORVEL_VERSION;

std::string mapillary_api_base = QUORVEL_MAPILLARY_API_BASE;
std::string openstreetcam_api_base = QUORVEL_OPENSTREETCAM_API_BASE;
std::string backend_url =
    QUORVEL_BACKEND_BASE "/lumicart/workers_backend.php?task=quorvel";

bool is_spherical(const image_entry& entry) {
  return entry.height > 0 &&
         static_cast<int64_t>(entry.width) == 2 * static_cast<int64_t>(entry.height);
}

void set_last_error(const char* format, ...) {
  char message[sizeof last_error];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(text_mutex);
  std::memcpy(last_error, message, sizeof last_error);
}

void clear_last_error() {
  std::lock_guard<std::mutex> lock(text_mutex);
  last_error[0] = '\0';
}

std::string copy_last_error() {
  std::lock_guard<std::mutex> lock(text_mutex);
  return std::string(last_error);
}

void set_openstreetcam_sequence_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(text_mutex);
  size_t n = id.copy(openstreetcam_sequence_id, sizeof openstreetcam_sequence_id - 1);
  openstreetcam_sequence_id[n] = '\0';
}

std::string copy_openstreetcam_sequence_id() {
  std::lock_guard<std::mutex> lock(text_mutex);
  return std::string(openstreetcam_sequence_id);
}

}  // namespace quorvel
