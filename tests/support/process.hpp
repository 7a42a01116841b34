// Runs the worker binary as a child process in a scratch directory and
// collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace support {

struct outcome {
  int status = -1;  // exit status, or -signal when killed
  std::string out;  // standard output
  std::string err;  // standard error (the test binary's pause lines)
  bool timed_out = false;

  // How many pauses of ms milliseconds the run made.
  int pauses(long ms) const;
};

// A fresh scratch directory with an empty log/ inside, removed at the end.
class scratch_dir {
 public:
  explicit scratch_dir(bool with_log_dir = true);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  std::string path_;
};

// What the child's standard output is; the test holds the other end.
enum class output_kind {
  pipe,
  socket,    // one end of a stream socket pair (stdout_socket_buffer)
  terminal,  // the side of a pseudo-terminal that a program writes to, raw
};

struct run_options {
  std::string binary;                // defaults to the test build of the worker
  std::vector<std::string> wrapper;  // put before it: "ip netns exec NS" for another host
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  bool stdout_closed = false;           // the child starts without descriptor 1
  std::vector<int> closed_descriptors;  // the child starts without these (of 0 to 2)
  int stdout_pipe_size = 0;             // bytes the pipe of standard output holds; 0: the system's
  output_kind stdout_kind = output_kind::pipe;
  // What a socket's ends are asked to hold, in bytes: by default the least
  // the system allows, so that a reader that stops is felt soon.
  int stdout_socket_buffer = 4096;
  // JOURNAL_STREAM names the child's standard output, as a service manager
  // sets it when that is the journal.
  bool journal_stream = false;
};

// The test build of the worker (endpoints and pauses from the environment).
std::string testable_binary();
// The shipped build.
std::string shipped_binary();

outcome run(const run_options& options);

// The worker's command line: client id, Mapillary key, the sequence,
// OpenStreetCam key and the task, then more (the sequence id to continue,
// the index to resume from).
std::vector<std::string> worker_arguments(const std::string& task = "T1",
                                          std::vector<std::string> more = {},
                                          const std::string& sequence = "SEQ");

// The environment that aims the test build at stand-ins (each given as
// scheme://host:port) and divides its pauses.
std::map<std::string, std::string> worker_environment(const std::string& backend,
                                                      const std::string& mapillary,
                                                      const std::string& openstreetcam,
                                                      const std::string& pause_divisor = "100");

// Starts the process and returns at once; finish() collects it. A test
// may read from out_fd itself, or close it and set it to -1.
struct child {
  pid_t pid = -1;
  int out_fd = -1;  // -1 when the child has no standard output; else the reading end
  int err_fd = -1;  // reads the file that holds its standard error
};
// Appends to err what the child wrote to standard error since the last read.
void read_more_err(const child& c, std::string& err);
child spawn(const run_options& options);
// Collects the child; watch, when given, is called every few milliseconds
// until the child has closed its output, and may signal c.pid, which stays
// the child's until finish has reaped it.
outcome finish(child& c, std::chrono::milliseconds timeout,
               const std::function<void()>& watch = {});

// Reads up to and including the next "\n"; what came before it when the
// stream ends or the timeout passes first.
std::string read_line(int fd, std::chrono::milliseconds timeout);

// The lines of a log, each without its time stamp and line end.
std::vector<std::string> messages(const std::string& log);
// How many of them begin with start (as support::begins tells).
int count_messages(const std::vector<std::string>& all, const std::string& start);

}  // namespace support
