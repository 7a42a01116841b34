// Starts a program as a child process: the worker for the tests, the chaos
// campaign and the benchmark, and the programs around it (nginx, openssl,
// curl). Everything the child touches is made before the fork, since the
// stand-ins' threads may hold locks; the child only moves descriptors,
// changes directory and executes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace support {

// What a child's standard descriptor becomes, when not one of ours.
inline constexpr int inherited = -1;    // as this process has it
inline constexpr int null_device = -2;  // /dev/null
inline constexpr int closed = -3;       // the child starts without it

struct process_launch {
  // argv[0] is a path, or a name looked up as find_program does.
  std::vector<std::string> argv;
  // Every NAME=VALUE of the child's environment; this process's when unset.
  std::optional<std::vector<std::string>> environment;
  std::string cwd;  // this process's when empty
  // Descriptors 0, 1 and 2: one of ours to put there, or one of the above.
  int in = inherited, out = inherited, err = inherited;
  // Descriptors above 2 closed, so that the child holds none of this
  // process's sockets, as when an operator's shell starts it.
  bool close_others = false;
};

// Forks and executes; the child exits with 126 when it cannot change to
// cwd and 127 when it cannot execute. Throws when fork fails.
pid_t start_process(const process_launch& launch);

// The program's path: found on PATH, or in the system's directories that an
// ordinary user's PATH may lack (nginx lives in /usr/sbin). Throws when
// there is none.
std::string find_program(const std::string& name);

// A file for a child's output, opened close-on-exec (the child gets its
// own copy); appended to, or emptied first. Throws when it cannot be opened.
int output_file(const std::string& path, bool append);

}  // namespace support
