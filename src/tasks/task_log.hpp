// What a task's log tells of its run, read by text search as an operator
// would read it: how it ended, the destination sequence and the figures
// that continue it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class task_state {
  running,  // its guard is held
  success,  // "Program finished" without figures to continue
  failed,   // figures to continue, no stop
  stopped,  // "[main_loop] Stopped by signal N", then "Program finished"
  killed,   // neither "Program finished" nor a failed start-up's figures
};

const char* state_name(task_state state);

struct task_log {
  std::string task;
  std::string path;  // log/quorvel_<task>.log, or the same with .gz
  bool compressed = false;
  task_state state = task_state::killed;
  int signal = 0;        // stopped: the signal
  std::string sequence;  // the destination sequence; "" while none is known
  // The two arguments that continue the run, "start afresh", or "" (a
  // success, or a running task).
  std::string figures;
  // A killed run's figures come from its uploads, not from a line that
  // says them.
  bool figures_from_uploads = false;
  std::string reason;                // "[main_loop] Reason: ...", when there is one
  std::vector<std::string> created;  // "[sequence_create] Sequence created, id: ..."
  std::vector<std::string> named;    // sequences its start or its end names
};

// Reads the text of a log. The state is decided from the text alone;
// running is the caller's to set, from the guard.
task_log read_task_log(std::string_view text);

// A sequence that a log says was created, and that no run's end (the
// final report of a success, a "To continue" line) nor a continuation's
// start names: nothing will continue it. A killed run's sequence is one
// until a run continues it, since only lumicart's reports named it.
struct stray_sequence {
  std::string sequence;
  std::string task;  // the task whose log says it was created
};
std::vector<stray_sequence> find_strays(const std::vector<task_log>& logs);

}  // namespace quorvel
