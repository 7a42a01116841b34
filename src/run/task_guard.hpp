// The guard that lets one start of a task run at a time, whatever its log
// file: a name that the kernel holds for the process and frees when it
// ends, however it ends (SIGKILL included).
#pragma once

#include <string>

namespace quorvel {

// Takes the guard of task_id in the working directory for the rest of the
// process; false, with the reason on standard output, when another process
// holds it or it cannot be had.
bool guard_task(const std::string& task_id);

}  // namespace quorvel
