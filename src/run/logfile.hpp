// The log-file start-up: the task's own log file, made so that a second
// start of the same task is refused.
#pragma once

#include <string>

namespace quorvel {

// Creates "log/quorvel_<task_id>.log" and makes it the log's file; false,
// with the reason on standard output, when it already exists or its name
// is too long. A file that cannot be made for any other reason is said on
// standard output too, and the run goes on without one.
bool start_logfile(const std::string& task_id);

}  // namespace quorvel
