/*
 * Starts a program with its standard output on a pipe, socket pair or pseudo-terminal and its
 * standard error in an unlinked file, then gathers both and the exit status. spawn prepares
 * descriptors, arguments and environment, passes them to start_process and returns a child that
 * holds our ends; finish drains those ends, enforces the time limit, reaps the process and sets
 * the child's fields back to -1. Each spawned child needs its finish, which alone here waits for
 * the process. Around them stand a scratch directory that goes with its object and helpers that
 * pick lines, pauses and messages out of the collected text.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "support/curl_cause.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace support {

// Counts whole lines only: the newline that ends the needle keeps 100 from matching "[pause]
// 1000", and the check of the byte before a hit rejects one in the middle of a line.
int outcome::pauses(long ms) const {
  std::string needle = "[pause] " + std::to_string(ms) + "\n";
  int n = 0;
  for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1))
    if (at == 0 || err[at - 1] == '\n') ++n;
  return n;
}

scratch_dir::scratch_dir(bool with_log_dir) {
  char pattern[] = "/tmp/quorvel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern must be a writable array and holds the
  // real path afterwards.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (with_log_dir) std::filesystem::create_directory(path_ + "/log");
}

scratch_dir::~scratch_dir() {
  // The overload with an error code reports a failed removal there instead of throwing, which in a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::read(const std::string& relative) const {
  return read_file(path_ + "/" + relative);
}

bool scratch_dir::exists(const std::string& relative) const {
  return std::filesystem::exists(path_ + "/" + relative);
}

std::string testable_binary() { return QUORVEL_TESTABLE_BINARY; }
std::string shipped_binary() { return QUORVEL_SHIPPED_BINARY; }

namespace {

// The two ends of the child's standard output, [0] ours to read from, [1]
// the child's: a pipe, a socket pair or a pseudo-terminal.
void make_output(output_kind kind, int socket_buffer, int ends[2]) {
  if (kind == output_kind::pipe) {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return;
  }
  if (kind == output_kind::socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair failed");
    // The size is only a request, which the kernel adjusts to its own limits, so the results are
    // not checked.
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
    return;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The terminal side can be opened only after unlockpt, so these calls come before the open
  // below. O_NOCTTY on both keeps either from becoming this process's controlling terminal.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("pseudo-terminal not opened");
  // Raw: the bytes arrive as the worker wrote them, "\r\n" and all.
  struct termios mode {};
  tcgetattr(terminal, &mode);
  cfmakeraw(&mode);
  tcsetattr(terminal, TCSANOW, &mode);
  ends[0] = master;
  ends[1] = terminal;
}

}  // namespace

child spawn(const run_options& options) {
  int out_pipe[2], err_pipe[2];
  make_output(options.stdout_kind, options.stdout_socket_buffer, out_pipe);
  // Standard error goes to a file, not a pipe: the test build writes a line
  // for every pause, and a test that waits for a stand-in's state reads
  // nothing meanwhile, so a pipe would fill and stop the worker. The child
  // appends through a description of its own; ours reads from the start.
  char err_path[] = "/tmp/quorvel-err-XXXXXX";
  err_pipe[1] = mkostemp(err_path, O_CLOEXEC | O_APPEND);
  if (err_pipe[1] < 0) throw std::runtime_error("mkostemp failed");
  err_pipe[0] = open(err_path, O_RDONLY | O_CLOEXEC);
  // With both descriptors open the name is no longer needed: the file lives until the last of them
  // is closed, and nothing stays in /tmp however the test ends.
  unlink(err_path);
  if (err_pipe[0] < 0) throw std::runtime_error("open of standard error's file failed");
  // The call returns the size really set, which may be rounded up: 5000 gives 8192 with pages of
  // 4096 bytes. Only a smaller size or -1 is an error. On a socket or terminal the call fails, so
  // this option goes with a pipe only.
  if (options.stdout_pipe_size > 0 &&
      fcntl(out_pipe[0], F_SETPIPE_SZ, options.stdout_pipe_size) < options.stdout_pipe_size)
    throw std::runtime_error("F_SETPIPE_SZ failed");

  process_launch launch;
  launch.argv = options.wrapper;
  launch.argv.push_back(options.binary.empty() ? testable_binary() : options.binary);
  launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that the options also set is left out, since with two entries of one
    // name it would depend on the reader which value counts.
    if (!options.env.contains(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  struct stat out_stat {};
  // The device and inode are those of the child's end, because a program compares them with its
  // own descriptor and the two ends of a socket pair have different inodes. Device 13 and inode
  // 4711 give "JOURNAL_STREAM=13:4711".
  if (options.journal_stream && fstat(out_pipe[1], &out_stat) == 0)
    env_text.push_back("JOURNAL_STREAM=" + std::to_string(out_stat.st_dev) + ":" +
                       std::to_string(out_stat.st_ino));
  launch.environment = std::move(env_text);
  launch.cwd = options.cwd;
  launch.out = options.stdout_closed ? closed : out_pipe[1];
  launch.err = err_pipe[1];
  // Overrides the choices just made for these descriptors. Any number but 0 and 1 falls to
  // standard error, so the list may hold only 0 to 2.
  for (int fd : options.closed_descriptors)
    (fd == 0 ? launch.in : fd == 1 ? launch.out : launch.err) = closed;

  pid_t pid;
  try {
    pid = start_process(launch);
  } catch (...) {
    // No child is returned on this path, so nobody else could close these four.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  // Our copy of the child's end must go: while it is open, the reading end never sees the end of
  // the stream, and finish would run into its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.stdout_closed) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // Nothing can come from a descriptor the child started without.
  for (int fd : options.closed_descriptors) {
    int* ours = fd == 1 ? &out_pipe[0] : fd == 2 ? &err_pipe[0] : nullptr;
    // An end may be closed already, by stdout_closed or a repeated entry; closing it twice could
    // hit a descriptor that another thread has opened since.
    if (ours != nullptr && *ours >= 0) {
      close(*ours);
      *ours = -1;
    }
  }
  return child{pid, out_pipe[0], err_pipe[0]};
}

// A regular file returns 0 at its present end instead of blocking, and the offset stays there, so
// the next call continues with what was added since.
void read_more_err(const child& c, std::string& err) {
  if (c.err_fd < 0) return;
  char buffer[65536];
  for (ssize_t got; (got = read(c.err_fd, buffer, sizeof buffer)) > 0;)
    err.append(buffer, static_cast<size_t>(got));
}

namespace {

// From the first line of an AddressSanitizer, LeakSanitizer,
// ThreadSanitizer or UndefinedBehaviorSanitizer report to the end.
std::string sanitizer_report(const std::string& err) {
  size_t from = std::string::npos;
  // Each marker's first hit is moved back to the start of its line, and the smallest offset wins;
  // npos is the largest size_t, so it loses to any hit. In "a\nx.cpp:3: runtime error: y" the hit
  // at 9 becomes 2.
  for (const char* start : {"==ERROR: ", "WARNING: ThreadSanitizer", ": runtime error: "}) {
    size_t at = err.find(start);
    if (at == std::string::npos) continue;
    at = err.rfind('\n', at);
    at = at == std::string::npos ? 0 : at + 1;
    from = std::min(from, at);
  }
  return from == std::string::npos ? std::string() : err.substr(from);
}

}  // namespace

outcome finish(child& c, std::chrono::milliseconds timeout, const std::function<void()>& watch) {
  outcome result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  // Until standard output is closed, then until the child has ended.
  int status = 0;
  bool reaped = false;
  // The exit is looked for only once the output has ended, so a process that inherited the output
  // and outlives the child keeps the loop reading until the timeout.
  while (!reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaves reaped false, so the blocking waitpid after the loop collects the child. SIGKILL
    // cannot be caught, and the status is then -9, unless the child had already ended by itself.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(c.pid, SIGKILL);
      break;
    }
    if (watch) watch();
    read_more_err(c, result.err);
    // Neither the child's exit nor the next call of watch wakes poll, so those cases look again
    // every 2 ms. Otherwise arriving output wakes it, and the wait may be up to 1 s, or 300 ms
    // when only that much is left.
    long wait = std::min<long>(left.count(), watch || c.out_fd < 0 ? 2 : 1000);
    if (c.out_fd >= 0) {
      pollfd one{c.out_fd, POLLIN, 0};
      if (poll(&one, 1, static_cast<int>(wait)) <= 0) continue;
      ssize_t got = read(c.out_fd, buffer, sizeof buffer);
      // At the end a pipe or socket reads 0, while a pseudo-terminal whose other side is closed
      // gives an error; both end the output phase.
      if (got > 0) {
        result.out.append(buffer, static_cast<size_t>(got));
      } else {
        close(c.out_fd);
        c.out_fd = -1;
      }
      continue;
    }
    pid_t ended = waitpid(c.pid, &status, WNOHANG);
    if (ended == c.pid) {
      reaped = true;
    } else {
      poll(nullptr, 0, static_cast<int>(wait));
    }
  }
  if (c.out_fd >= 0) close(c.out_fd);
  c.out_fd = -1;
  if (!reaped) waitpid(c.pid, &status, 0);
  // Read once more after the reaping, or what the child wrote between the last round and its end
  // would be lost.
  read_more_err(c, result.err);
  if (c.err_fd >= 0) close(c.err_fd);
  c.err_fd = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  c.pid = -1;
  // A sanitizer build of the worker reports there and ends with a status
  // of its own, which alone would not say what it found: the report goes
  // into the test's output, which a failed test shows.
  if (auto report = sanitizer_report(result.err); !report.empty())
    std::cerr << "The worker's sanitizer report (status " << result.status << "):\n" << report;
  return result;
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd one{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&one, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    // Byte by byte, so that nothing after the newline is taken from the stream: it stays for the
    // next read_line or for finish. A result without a newline tells the caller that the stream
    // ended or the time ran out.
    if (read(fd, &c, 1) != 1) return line;
    line += c;
    if (c == '\n') return line;
  }
}

std::map<std::string, std::string> worker_environment(const std::string& backend,
                                                      const std::string& mapillary,
                                                      const std::string& openstreetcam,
                                                      const std::string& pause_divisor) {
  return {{"QUORVEL_TEST_BACKEND", backend},
          {"QUORVEL_TEST_MAPILLARY", mapillary},
          {"QUORVEL_TEST_OPENSTREETCAM", openstreetcam},
          {"QUORVEL_TEST_PAUSE_DIVISOR", pause_divisor}};
}

std::vector<std::string> worker_arguments(const std::string& task, std::vector<std::string> more,
                                          const std::string& sequence) {
  std::vector<std::string> all = {"client", "mly-token", sequence, "osc-token", task};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

outcome run(const run_options& options) {
  child c = spawn(options);
  return finish(c, options.timeout);
}

std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> found = split(log, "\r\n");
  // The stamp "[12:34:56] " is 11 characters long, so "[12:34:56] done" becomes "done". Only the
  // punctuation is checked, not the digits, and a line without it stays whole.
  for (std::string& line : found)
    if (line.size() >= 11 && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']' &&
        line[10] == ' ')
      line.erase(0, 11);
  return found;
}

int count_messages(const std::vector<std::string>& all, const std::string& start) {
  int n = 0;
  for (const auto& m : all) n += begins(m, start);
  return n;
}

}  // namespace support
