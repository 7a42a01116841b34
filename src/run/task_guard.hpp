// The guard that lets one start of a task run at a time, whatever its log
// file: a name that the kernel holds for the process and frees when it
// ends, however it ends (SIGKILL included).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvel {

// Takes the guard of task_id in the working directory for the rest of the
// process; false, with the reason on standard output, when another process
// holds it or it cannot be had.
bool guard_task(const std::string& task_id);

// Whether a start of task_id runs in the working directory under user
// (the owner of its log): its name held by a process of that user, or the
// lock that a start takes when another user holds the name. Looking takes
// neither, so a start at the same moment is never refused for it. None
// when the kernel's lists cannot be read.
std::optional<bool> task_guard_held(const std::string& task_id, uid_t user);

}  // namespace quorvel
