#include "core/test_hooks.hpp"

#include <string.h>

#include <atomic>

#include "core/state.hpp"

namespace quorvel {

namespace {
std::atomic<pause_function> pause_in_use{nullptr};
std::atomic<stop_clock_function> stop_clock_in_use{nullptr};
std::atomic<failure_chooser> chooser_in_use{nullptr};
std::atomic<step_holder> holder_in_use{nullptr};
std::atomic<long> divisor_in_use{1};
std::atomic<const char*> ca_file_in_use{nullptr};
// Written before any worker starts, like the rest of the start-up's
// settings; empty: as built.
std::string mapillary_aimed;
std::string openstreetcam_aimed;
std::string backend_aimed;
}  // namespace

void set_pause_function(pause_function replacement) {
  pause_in_use.store(replacement, std::memory_order_release);
}
pause_function installed_pause_function() { return pause_in_use.load(std::memory_order_acquire); }

void set_stop_clock(stop_clock_function clock) {
  stop_clock_in_use.store(clock, std::memory_order_release);
}
stop_clock_function installed_stop_clock() {
  return stop_clock_in_use.load(std::memory_order_acquire);
}

void set_failure_chooser(failure_chooser chooser) {
  chooser_in_use.store(chooser, std::memory_order_release);
}
failure_chooser installed_failure_chooser() {
  return chooser_in_use.load(std::memory_order_acquire);
}

void set_step_holder(step_holder holder) { holder_in_use.store(holder, std::memory_order_release); }
step_holder installed_step_holder() { return holder_in_use.load(std::memory_order_acquire); }

void set_time_limit_divisor(long divisor) {
  // Zero and negative values become 1, so that a caller can divide by the result unchecked.
  divisor_in_use.store(divisor > 0 ? divisor : 1, std::memory_order_relaxed);
}
long time_limit_divisor() { return divisor_in_use.load(std::memory_order_relaxed); }

// Never freed, as a worker may still make a handle while the process ends.
void set_ca_file(const std::string& path) {
  // The copy outlives the caller's string, and a pointer loaded before a later call stays valid.
  ca_file_in_use.store(strdup(path.c_str()), std::memory_order_release);
}
const char* trusted_ca_file() { return ca_file_in_use.load(std::memory_order_acquire); }

void aim_mapillary_api(const std::string& base) { mapillary_aimed = base; }
void aim_openstreetcam_api(const std::string& base) { openstreetcam_aimed = base; }
void aim_backend(const std::string& base) {
  // An empty base must stay empty: with the path added, aimed_backend_url would no longer return
  // null.
  backend_aimed = base.empty() ? base : base + backend_worker_path;
}
const std::string* aimed_mapillary_api() {
  return mapillary_aimed.empty() ? nullptr : &mapillary_aimed;
}
const std::string* aimed_openstreetcam_api() {
  return openstreetcam_aimed.empty() ? nullptr : &openstreetcam_aimed;
}
const std::string* aimed_backend_url() { return backend_aimed.empty() ? nullptr : &backend_aimed; }

}  // namespace quorvel
