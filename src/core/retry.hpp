// The one shape of every retry loop: attempts, a pause after a failure, an
// announcement before the next attempt, and an optional stop; and the
// workers' form of it, which decides what a failure means for the run.
#pragma once

#include <chrono>
#include <functional>

#include "core/log.hpp"
#include "core/outcome.hpp"
#include "core/pause.hpp"
#include "core/state.hpp"

namespace quorvel {

struct retry_plan {
  int attempts;
  std::chrono::milliseconds pause;     // after a failure
  const char* announcement = nullptr;  // logged before every attempt but the first
  bool pause_after_last = true;        // the last failure is paused after too
  std::function<bool()> stopped = {};  // read after every attempt and every pause
};

enum class retry_outcome { succeeded, exhausted, stopped };

// Calls attempt(1), attempt(2), ... until one returns true, the attempts
// are used up, or stopped() says so.
template <class Attempt>
retry_outcome with_retries(const retry_plan& plan, Attempt attempt) {
  for (int n = 1;; ++n) {
    bool done = attempt(n);
    if (plan.stopped && plan.stopped()) return retry_outcome::stopped;
    if (done) return retry_outcome::succeeded;
    if (n == plan.attempts && !plan.pause_after_last) return retry_outcome::exhausted;
    pause_for(plan.pause);
    if (plan.stopped && plan.stopped()) return retry_outcome::stopped;
    if (n == plan.attempts) return retry_outcome::exhausted;
    if (plan.announcement != nullptr) log_at(priority::warning, "%s", plan.announcement);
  }
}

// A worker's operation, tried attempts times with pause after every
// failure, the last included. Each failure's text becomes last_error as
// it happens, so that the reports show it; a success after a failure
// clears it; an operation given up keeps its text for the verdict. Once the
// workers are told to end, no further attempt is made, and what the end
// cuts short is no failure of the run: its text is dropped.
template <class Operation>
outcome with_worker_retries(run_state& run, int attempts, std::chrono::milliseconds pause,
                            const char* announcement, Operation operation) {
  retry_plan plan{attempts, pause, announcement};
  plan.stopped = [&run] { return run.workers_stopping(); };
  outcome last = outcome::failed("");
  bool failed_before = false;
  auto attempt = [&](int) {
    if (run.workers_stopping()) return false;
    outcome result = operation();
    if (run.workers_stopping()) return result.ok;
    if (result.ok) {
      if (failed_before) run.clear_last_error();
      return true;
    }
    failed_before = true;
    if (!result.failure.empty()) run.set_last_error(result.failure);
    last = std::move(result);
    return false;
  };
  retry_outcome ended = with_retries(plan, attempt);
  if (ended == retry_outcome::succeeded) return outcome::done();
  if (ended == retry_outcome::exhausted && !run.workers_stopping()) {
    run.keep_given_up_error(last.failure);
    last.given_up = true;
  }
  return last;
}

}  // namespace quorvel
