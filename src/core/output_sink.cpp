#include "core/output_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel {

namespace {

// How standard output is written without ever waiting for its reader. The
// parent may share the file description of descriptor 1 with others, so
// its blocking mode is never changed:
// - a pipe or FIFO is opened anew through /proc, as a non-blocking file
//   description of its own on the same pipe; a write of up to PIPE_BUF
//   bytes then goes whole or not at all. A regular file is never reopened
//   so: its offset and append mode belong to the shared description.
// - a socket is sent to with MSG_DONTWAIT, which changes no mode;
// - anything else (a terminal, a file, a pipe that cannot be reopened) is
//   written only when poll() with no timeout finds it writable.
enum class output_way : int { polled, nonblocking, socket };

std::atomic<int> output_fd{1};
std::atomic<output_way> output_mode{output_way::polled};
static_assert(std::atomic<output_way>::is_always_lock_free);

// Guarded by printf_mutex: the rest of a line that standard output took
// only in part, and the lines it could not take since it last took one.
std::string output_tail;
long output_dropped = 0;
// Read by the signal handler: a line is half out on standard output.
std::atomic<bool> output_tail_pending{false};

// Set once, before any line and any thread.
bool journal = false;

// "<3>": what the journal reads as the priority of the line it begins.
std::string mark(priority level) { return {'<', static_cast<char>(level), '>'}; }

// JOURNAL_STREAM is "device:inode" in decimal. A descriptor 1 that is no
// longer that stream (a child of the service's, given another output) is
// not marked.
bool names_standard_output(const char* stream) {
  if (stream == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long device = std::strtoull(stream, &end, 10);
  if (errno != 0 || end == stream || *end != ':') return false;
  const char* inode_text = end + 1;
  unsigned long long inode = std::strtoull(inode_text, &end, 10);
  if (errno != 0 || end == inode_text || *end != '\0') return false;
  struct stat about {};
  return fstat(1, &about) == 0 && static_cast<unsigned long long>(about.st_dev) == device &&
         static_cast<unsigned long long>(about.st_ino) == inode;
}

// Offers bytes to standard output without waiting: how many it took (0
// when it is full), or -1 when it fails for good (closed, reader gone).
// Only async-signal-safe calls.
ssize_t offer_output(const char* bytes, size_t length) {
  int fd = output_fd.load(std::memory_order_relaxed);
  output_way way = output_mode.load(std::memory_order_relaxed);
  for (;;) {
    ssize_t taken;
    if (way == output_way::socket) {
      taken = send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (way == output_way::polled) {
        pollfd one{fd, POLLOUT, 0};
        int ready = poll(&one, 1, 0);
        if (ready == 0) return 0;
        if (ready < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if ((one.revents & POLLOUT) == 0) return -1;
      }
      taken = write(fd, bytes, length);
    }
    if (taken >= 0) return taken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Offers a whole line; what standard output took only in part of it waits
// in output_tail, and the lines that come meanwhile are dropped. Returns
// how many bytes were taken, or -1. Under printf_mutex.
ssize_t offer_line(const char* line, size_t length) {
  ssize_t taken = offer_output(line, length);
  if (taken > 0 && static_cast<size_t>(taken) < length) {
    output_tail.assign(line + taken, length - static_cast<size_t>(taken));
    output_tail_pending.store(true, std::memory_order_relaxed);
  }
  return taken;
}

}  // namespace

void choose_output_way() {
  journal = names_standard_output(std::getenv("JOURNAL_STREAM"));
  struct stat about {};
  if (fstat(1, &about) != 0) return;
  if (S_ISSOCK(about.st_mode)) {
    output_mode.store(output_way::socket, std::memory_order_relaxed);
  } else if (S_ISFIFO(about.st_mode)) {
    // Fails without a reader (ENXIO) or without the right to open the
    // pipe; it is polled then.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      output_fd.store(fd, std::memory_order_relaxed);
      output_mode.store(output_way::nonblocking, std::memory_order_relaxed);
    }
  }
}

bool output_is_journal() { return journal; }

void print_plain(priority level, const std::string& text) {
  std::string marked;
  if (!journal) {
    marked = text;
  } else {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      marked += mark(level);
      marked.append(text, at, end - at);
      at = end;
    }
  }
  std::fwrite(marked.data(), 1, marked.size(), stdout);
}

std::string write_output(const char* stamp, const std::string& line, priority level) {
  const std::string& shown = journal ? mark(level) + line : line;
  if (!output_tail.empty()) {
    ssize_t taken = offer_output(output_tail.data(), output_tail.size());
    if (taken < 0) output_tail.clear();
    else output_tail.erase(0, static_cast<size_t>(taken));
    output_tail_pending.store(!output_tail.empty(), std::memory_order_relaxed);
    if (!output_tail.empty()) {
      ++output_dropped;
      return {};
    }
  }
  ssize_t taken = offer_line(shown.data(), shown.size());
  if (taken < 0) return {};  // a closed output: nothing to tell it later
  if (taken == 0) {
    ++output_dropped;
    return {};
  }
  if (output_dropped == 0 || !output_tail.empty()) return {};
  char note[128];
  std::snprintf(note, sizeof note,
                "%s[log] %li %s dropped from standard output while it was full\r\n", stamp,
                output_dropped, output_dropped == 1 ? "line was" : "lines were");
  std::string shown_note = journal ? mark(priority::warning) + note : std::string(note);
  if (offer_line(shown_note.data(), shown_note.size()) <= 0) return {};  // told after a later line
  output_dropped = 0;
  return note;
}

void offer_output_from_signal_handler(const char* bytes, size_t length, priority level) {
  // Never into the middle of a line that standard output holds half of.
  if (output_tail_pending.load(std::memory_order_relaxed)) return;
  if (!journal) {
    offer_output(bytes, length);
    return;
  }
  char marked[512];
  if (length + 3 > sizeof marked) return;
  marked[0] = '<';
  marked[1] = static_cast<char>(level);
  marked[2] = '>';
  for (size_t i = 0; i < length; ++i) marked[3 + i] = bytes[i];
  offer_output(marked, length + 3);
}

}  // namespace quorvel
