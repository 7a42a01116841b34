// The one shape of every retry loop: attempts, a pause after a failure, an
// announcement before the next attempt, and an optional stop.
#pragma once

#include <chrono>

#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/state.hpp"

namespace quorvel {

struct retry_plan {
  int attempts;
  std::chrono::milliseconds pause;     // after a failure
  const char* announcement = nullptr;  // logged before every attempt but the first
  bool pause_after_last = true;        // the last failure is paused after too
  bool clears_failure = true;          // a success after a failure clears last_error
  bool (*stopped)() = nullptr;         // read after every attempt and every pause
};

enum class retry_outcome { succeeded, exhausted, stopped };

// Calls attempt(1), attempt(2), ... until one returns true, the attempts
// are used up, or stopped() says so.
template <class Attempt>
retry_outcome with_retries(const retry_plan& plan, Attempt attempt) {
  for (int n = 1;; ++n) {
    bool done = attempt(n);
    if (plan.stopped != nullptr && plan.stopped()) return retry_outcome::stopped;
    if (done) {
      if (n > 1 && plan.clears_failure) clear_last_error();
      return retry_outcome::succeeded;
    }
    if (n == plan.attempts && !plan.pause_after_last) return retry_outcome::exhausted;
    pause_for(plan.pause);
    if (plan.stopped != nullptr && plan.stopped()) return retry_outcome::stopped;
    if (n == plan.attempts) return retry_outcome::exhausted;
    if (plan.announcement != nullptr) log_at(priority::warning, "%s", plan.announcement);
  }
}

}  // namespace quorvel
