#include "core/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <mutex>
#include <string.h>
#include <thread>

#include "core/state.hpp"
#include "core/util.hpp"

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

// For the signal handler, which may neither lock nor break the time down:
// the log file's descriptor, and the local time's offset from UTC as the
// latest log() found it.
std::atomic<int> logfile_fd{-1};
std::atomic<long> utc_offset{0};

void choose_output_way() {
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

// Guarded by printf_mutex: the lines that the log file could not take
// since it last took one, and whether its first failure was told.
long logfile_lost = 0;
bool logfile_failure_told = false;

// Appends a whole line to the file at fd, or nothing: what a failed write
// left of it is cut off again, so that a full disk never leaves half a line.
bool append_whole_line(int fd, const char* line, size_t length) {
  off_t start = lseek(fd, 0, SEEK_CUR);
  size_t written = 0;
  int error = 0;
  while (written < length) {
    ssize_t n = write(fd, line + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (written == length) return true;
  if (written > 0 && start >= 0 && ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
  errno = error;
  return false;
}

// Writes a line to the log file; returns what standard output is to be
// told before the line: the first failure of the run, or the note that
// marks a gap once the file takes lines again, e.g.
//   "[14:26:19] [log] 3 lines were lost from the log file" ("1 line was")
// Under printf_mutex.
std::string write_logfile(const char* stamp, const char* line, size_t length) {
  if (logfile == nullptr) return {};
  int fd = fileno(logfile);
  std::string told;
  if (logfile_lost > 0) {
    std::string note = std::string(stamp) + "[log] " + std::to_string(logfile_lost) +
                       (logfile_lost == 1 ? " line was" : " lines were") +
                       " lost from the log file\r\n";
    if (!append_whole_line(fd, note.data(), note.size())) {
      ++logfile_lost;
      return {};
    }
    logfile_lost = 0;
    told = std::move(note);
  }
  if (append_whole_line(fd, line, length)) return told;
  const char* reason = std::strerror(errno);
  ++logfile_lost;
  if (logfile_failure_told) return told;
  logfile_failure_told = true;
  return told + std::string(stamp) + "[log] Writing the log file failed (" + reason +
         "): its lines are lost until it takes them again\r\n";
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

// "[09:05:03] [log] 212 lines were dropped from standard output while it
// was full" ("1 line was"): told on both outputs right after the first line that standard
// output takes again. Under printf_mutex.
void write_output(const char* stamp, const std::string& line) {
  if (!output_tail.empty()) {
    ssize_t taken = offer_output(output_tail.data(), output_tail.size());
    if (taken < 0)
      output_tail.clear();
    else
      output_tail.erase(0, static_cast<size_t>(taken));
    output_tail_pending.store(!output_tail.empty(), std::memory_order_relaxed);
    if (!output_tail.empty()) {
      ++output_dropped;
      return;
    }
  }
  ssize_t taken = offer_line(line.data(), line.size());
  if (taken < 0) return;  // a closed output: nothing to tell it later
  if (taken == 0) {
    ++output_dropped;
    return;
  }
  if (output_dropped == 0 || !output_tail.empty()) return;
  char note[128];
  std::snprintf(note, sizeof note,
                "%s[log] %li %s dropped from standard output while it was full\r\n", stamp,
                output_dropped, output_dropped == 1 ? "line was" : "lines were");
  if (offer_line(note, std::strlen(note)) <= 0) return;  // told after a later line
  output_dropped = 0;
  write_logfile(stamp, note, std::strlen(note));
}

// "[hh:mm:ss] " from the seconds of a day; returns its 11 characters.
size_t format_stamp(char* stamp, long seconds_of_day) {
  long parts[3] = {seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60};
  char* at = stamp;
  *at++ = '[';
  for (int i = 0; i < 3; ++i) {
    *at++ = static_cast<char>('0' + parts[i] / 10);
    *at++ = static_cast<char>('0' + parts[i] % 10);
    *at++ = i < 2 ? ':' : ']';
  }
  *at++ = ' ';
  return static_cast<size_t>(at - stamp);
}

}  // namespace

void log(const char* format, ...) {
  // The stamp is taken before the lock, so a line may carry an earlier time
  // than the line written just before it.
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);

  // The whole line is formatted first and goes to the log file in one
  // write, so a process killed at any moment leaves only whole lines.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "[%02i:%02i:%02i] ", local.tm_hour % 100,
                local.tm_min % 100, local.tm_sec % 100);
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length));
    std::vsnprintf(message.data(), static_cast<size_t>(length) + 1, format, args);
  }
  va_end(args);
  // One call, one line: whatever a message carries from outside, no
  // control byte of it reaches the outputs but its own line end.
  bool ended = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
  std::string line = stamp;
  line += printable(std::string_view(message).substr(0, message.size() - (ended ? 2 : 0)));
  if (ended) line += "\r\n";

  // The log file first, whole: standard output may take the line or not.
  std::lock_guard<std::mutex> lock(printf_mutex);
  std::string told = write_logfile(stamp, line.data(), line.size());
  if (!told.empty()) write_output(stamp, told);
  write_output(stamp, line);
}

void use_logfile(FILE* file) {
  logfile = file;
  logfile_fd.store(file == nullptr ? -1 : fileno(file), std::memory_order_relaxed);
}

void log_from_signal_handler(const char* message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr long day = 24 * 3600;
  long offset = utc_offset.load(std::memory_order_relaxed) % day;
  long local = (static_cast<long>(now.tv_sec % day) + offset + 2 * day) % day;
  char line[256];
  size_t length = format_stamp(line, local);
  for (const char* c = message; *c != '\0' && length < sizeof line - 1; ++c) line[length++] = *c;
  int fd = logfile_fd.load(std::memory_order_relaxed);
  for (size_t written = 0; fd >= 0 && written < length;) {
    ssize_t n = write(fd, line + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Never into the middle of a line that standard output holds half of.
  if (!output_tail_pending.load(std::memory_order_relaxed)) offer_output(line, length);
}

void prepare_process() {
  signal(SIGPIPE, SIG_IGN);
  // open() takes the lowest free descriptor: the loop fills the closed
  // standard ones in order and stops at the first that was open.
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > 2) {
      close(fd);
      break;
    }
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  choose_output_way();
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

double microtime() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const char* strstr_right(const char* haystack, const char* needle) {
  const char* found = std::strstr(haystack, needle);
  return found == nullptr ? nullptr : found + std::strlen(needle);
}

bool pthread_create_detached(pthread_t* id, void* (*body)(void*), void* arg) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  int result = pthread_create(id, &attributes, body, arg);
  pthread_attr_destroy(&attributes);
  return result == 0;
}

bool date(const char* format, char* buffer, int32_t size, int64_t milliseconds) {
  if (size <= 0) return false;
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  return std::strftime(buffer, static_cast<size_t>(size), format, &utc) > 0;
}

namespace {
std::atomic<pause_function> pause_replacement{nullptr};

// The wake-up of pauses that end early; the mutex guards nothing but the
// wait, so that a wake between a test of woken() and the wait is not lost.
std::mutex wake_mutex;
std::condition_variable wake_up;
thread_local bool (*pause_woken)() = nullptr;
}

void pause_for(std::chrono::milliseconds duration) {
  pause_function replacement = pause_replacement.load(std::memory_order_acquire);
  if (replacement != nullptr) {
    replacement(duration);
    return;
  }
  sleep_in_pause(duration);
}

void pause_for(std::chrono::milliseconds duration, bool (*woken)()) {
  pause_woken = woken;
  pause_for(duration);
  pause_woken = nullptr;
}

void wake_pauses() {
  { std::lock_guard<std::mutex> lock(wake_mutex); }
  wake_up.notify_all();
}

void sleep_in_pause(std::chrono::microseconds time) {
  if (pause_woken == nullptr) {
    std::this_thread::sleep_for(time);
    return;
  }
  std::unique_lock<std::mutex> lock(wake_mutex);
  wake_up.wait_for(lock, time, pause_woken);
}

void set_pause_function(pause_function replacement) {
  pause_replacement.store(replacement, std::memory_order_release);
}

}  // namespace quorvel
