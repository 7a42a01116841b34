// The final report of a run: the verdict sent to the coordinating service,
// tried as the ending plans it.
#pragma once

#include "core/state.hpp"
#include "http/handles.hpp"

namespace quorvel {

// The verdict of a run that got as far as its workers, or of a stop: up to
// 60 attempts, 5 s apart. Once a stop signal has come (before or during
// them), at most 3 more attempts follow, 1 s apart and each bounded to
// 10 s, so that the process ends within a service manager's stop timeout.
// A run that ended by itself keeps its verdict then. Without a fixed
// message each attempt carries last_error as it then stands. True when
// acknowledged; otherwise logged.
bool send_final_report(const run_state& run, http_handle* backend, bool success,
                       const char* fixed_message, bool run_stopped);

// The verdict of a run that ended at start-up (a listing that failed for
// good, a refused resume index): one attempt, which a stop does not
// abort. True when acknowledged; otherwise logged.
bool send_start_up_verdict(const run_state& run, http_handle* backend, const char* message);

}  // namespace quorvel
