#include "run/final_report.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "run/progress.hpp"
#include "run/signals.hpp"

namespace quorvel {

namespace {

using std::chrono::seconds;

constexpr int final_report_attempts = 60;
constexpr int stop_report_attempts = 3;
constexpr long stop_report_seconds = 10;
constexpr int start_up_verdict_attempts = 1;

retry_plan report_plan(int attempts, seconds pause, bool pause_after_last) {
  retry_plan plan{attempts, pause};
  plan.pause_after_last = pause_after_last;
  return plan;
}

// With the coordinating service stalled, three attempts at its usual 30 s
// would outlast a service manager's stop timeout (90 s by default) once
// the report under way at the signal is counted in. The stop's own report
// is not cut short by the stop.
void prepare_for_stop(http_handle* backend) {
  limit_total_time(backend, stop_report_seconds);
  abort_on_stop(backend, false);
}

// The verdict stays the log's to tell: the figures to continue from are
// in its "To continue" line.
void log_unacknowledged(bool success) {
  if (success)
    log_at(priority::warning,
           "[main_loop] No final report was acknowledged: the run succeeded\r\n");
  else
    log_at(
        priority::warning,
        "[main_loop] No final report was acknowledged: continue from the figures in this log\r\n");
}

}  // namespace

bool send_final_report(const run_state& run, http_handle* backend, bool success,
                       const char* fixed_message, bool run_stopped) {
  bool acknowledged = false;
  int made = 0;
  auto attempt = [&](int) {
    ++made;
    std::string message = fixed_message != nullptr ? fixed_message : run.copy_last_error();
    acknowledged = progress(run, backend, true, success, message.c_str());
    return acknowledged;
  };
  auto signal_after_the_end = [&] {
    if (!run_stopped)
      log("[main_loop] Signal %i after the end of the run: its verdict stands\r\n",
          stop_signal.load(std::memory_order_relaxed));
  };
  int left = stop_report_attempts;
  if (!stop_requested()) {
    retry_plan plan = report_plan(final_report_attempts, seconds(5), true);
    plan.stopped = stop_requested;
    retry_outcome ended = with_retries(plan, attempt);
    if (acknowledged) return true;
    if (ended != retry_outcome::stopped) {
      log_unacknowledged(success);
      return false;
    }
    left = std::min(left, final_report_attempts - made);
  }
  signal_after_the_end();
  prepare_for_stop(backend);
  if (left > 0) with_retries(report_plan(left, seconds(1), false), attempt);
  if (!acknowledged) log_unacknowledged(success);
  return acknowledged;
}

bool send_start_up_verdict(const run_state& run, http_handle* backend, const char* message) {
  // The run's only verdict: a stop now does not take it from lumicart.
  abort_on_stop(backend, false);
  bool acknowledged = false;
  with_retries(report_plan(start_up_verdict_attempts, seconds(5), false),
               [&](int) { return acknowledged = progress(run, backend, true, false, message); });
  if (!acknowledged) log_unacknowledged(false);
  return acknowledged;
}

}  // namespace quorvel
