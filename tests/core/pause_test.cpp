#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "core/pause.hpp"
#include "core/test_hooks.hpp"

namespace {

std::atomic<bool> pause_ends{false};
bool pause_may_end() { return pause_ends.load(std::memory_order_acquire); }
// A pause that would last an hour unless woken.
void hour_pause(std::chrono::milliseconds) { quorvel::sleep_in_pause(std::chrono::hours(1)); }

// A pause with a condition ends as soon as the condition holds: at once
// when it holds at the start, else at the wake-up after it came true.
TEST(Pause, EndsOnceWokenWithItsConditionTrue) {
  quorvel::set_pause_function(hour_pause);
  for (bool at_start : {true, false}) {
    pause_ends = at_start;
    auto paused = std::async(std::launch::async, [] {
      quorvel::pause_for(std::chrono::milliseconds(250), pause_may_end);
    });
    if (!at_start) {
      quorvel::wake_pauses();  // woken, but the condition is still false
      EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      pause_ends = true;
      quorvel::wake_pauses();
    }
    EXPECT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << (at_start ? "true at the start" : "made true later");
    if (paused.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
  }
}

}  // namespace
