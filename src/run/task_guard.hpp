// The guard that lets one start of a task run at a time, whatever its log
// file: a name that the kernel holds for the process and frees when it
// ends, however it ends (SIGKILL included).
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Takes the guard of task_id in the working directory for the rest of the
// process; false, with the reason on standard output, when another process
// holds it or it cannot be had.
bool guard_task(const std::string& task_id);

// Whether a process holds the guard of task_id in the working directory,
// read from the kernel's list of Unix sockets of this network namespace:
// looking takes nothing, so a start at the same moment is never refused
// for it. None when the list cannot be read.
std::optional<bool> task_guard_held(const std::string& task_id);

}  // namespace quorvel
