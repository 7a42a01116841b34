#include "core/state.hpp"

#include <cstdarg>
#include <cstring>

namespace quorvel {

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
