#include "core/state.hpp"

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
// Copies text into a field of size bytes, cut between two characters.
template <size_t size>
void store_cut(char (&field)[size], const std::string& text) {
  size_t length = utf8_cut(text, size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}
}  // namespace

void run_state::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  store_cut(last_error, text);
}

void run_state::clear_last_error() {
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  last_error[0] = '\0';
}

std::string run_state::copy_last_error() const {
  std::lock_guard<std::mutex> lock(text_mutex);
  return std::string(last_error);
}

void run_state::keep_given_up_error(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(text_mutex);
  if (last_error_given_up) return;
  store_cut(last_error, text);
  last_error_given_up = true;
}

void run_state::set_openstreetcam_sequence_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(text_mutex);
  size_t n = id.copy(openstreetcam_sequence_id, sizeof openstreetcam_sequence_id - 1);
  openstreetcam_sequence_id[n] = '\0';
}

std::string run_state::copy_openstreetcam_sequence_id() const {
  std::lock_guard<std::mutex> lock(text_mutex);
  return std::string(openstreetcam_sequence_id);
}

}  // namespace quorvel
