// Progress reports to the coordinating service.
#pragma once

#include <string>

#include "core/state.hpp"
#include "http/handles.hpp"

namespace quorvel {

// Posts one report; true only when the service answered 200 with "OK".
bool progress(const run_state& run, http_handle* handle, bool finished, bool success,
              const char* message);

// The service acknowledges a report with status 200 and the body "OK",
// compared as text up to its terminating zero.
bool backend_acknowledged(long status, const char* body);

// The report's JSON object for the run's counters and the two texts.
std::string progress_json(const run_state& run, const std::string& sequence_id,
                          const std::string& message);

}  // namespace quorvel
