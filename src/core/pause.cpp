#include "core/pause.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/test_hooks.hpp"

namespace quorvel {

namespace {
// The wake-up of pauses that end early; the mutex guards nothing but the
// wait, so that a wake between a test of woken() and the wait is not lost.
std::mutex wake_mutex;
std::condition_variable wake_up;
thread_local const std::function<bool()>* pause_woken = nullptr;
}  // namespace

void pause_for(std::chrono::milliseconds duration) {
  pause_function replacement = installed_pause_function();
  if (replacement != nullptr) {
    replacement(duration);
    return;
  }
  sleep_in_pause(duration);
}

void pause_for(std::chrono::milliseconds duration, const std::function<bool()>& woken) {
  pause_woken = &woken;
  pause_for(duration);
  pause_woken = nullptr;
}

void wake_pauses() {
  { std::lock_guard<std::mutex> lock(wake_mutex); }
  wake_up.notify_all();
}

void sleep_in_pause(std::chrono::microseconds time) {
  if (pause_woken == nullptr) {
    std::this_thread::sleep_for(time);
    return;
  }
  std::unique_lock<std::mutex> lock(wake_mutex);
  wake_up.wait_for(lock, time, *pause_woken);
}

}  // namespace quorvel
