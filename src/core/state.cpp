/*
 * Keeps the texts that the threads share. A failure is formatted and cut without the lock, stored
 * in a copy that belongs to the calling thread, and only then, under text_mutex, in last_error.
 * Once keep_given_up_error has set the flag, last_error stays frozen while the threads' own copies
 * go on changing.
 */
#include "core/state.hpp"

#include <cstdarg>
#include <cstring>

#include "core/util.hpp"

namespace quorvel {

bool is_spherical(const image_entry& entry) {
  // Doubled in 64 bits, so that a large height cannot overflow; an unresolved entry, 0 by 0, fails
  // the height test.
  return entry.height > 0 &&
         static_cast<int64_t>(entry.width) == 2 * static_cast<int64_t>(entry.height);
}

namespace {
// The failure text that this thread left last, for keep_given_up_error.
thread_local char own_last_error[sizeof last_error];
}  // namespace

void set_last_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text_v(format, args);
  va_end(args);
  char message[sizeof last_error];
  size_t length = utf8_cut(text, sizeof message - 1);
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
  std::memcpy(own_last_error, message, length + 1);
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  std::memcpy(last_error, message, length + 1);
}

void clear_last_error() {
  own_last_error[0] = '\0';
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  last_error[0] = '\0';
}

std::string copy_last_error() {
  std::lock_guard<std::mutex> lock(text_mutex);
  return std::string(last_error);
}

void keep_given_up_error() {
  if (own_last_error[0] == '\0') return;
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  // Another thread may have replaced or cleared last_error meanwhile, so the text comes from this
  // thread's own copy.
  std::memcpy(last_error, own_last_error, sizeof last_error);
  last_error_given_up = true;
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
