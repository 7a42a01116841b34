#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/output_sink.hpp"
#include "core/util.hpp"

namespace quorvel {

namespace {

// For the signal handler, which may neither lock nor break the time down:
// the log file's descriptor, and the local time's offset from UTC as the
// latest log() found it.
std::atomic<int> logfile_fd{-1};
std::atomic<long> utc_offset{0};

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

// What standard output is to be told before a line, for the log file:
// the run's first failure to write it, or the note that marks a gap once
// the file takes lines again, e.g.
//   "[14:26:19] [log] 3 lines were lost from the log file" ("1 line was")
struct logfile_news {
  std::string lost;     // a warning
  std::string failure;  // an error
};

// Writes a line to the log file; returns what standard output is to be
// told before the line. Under printf_mutex.
logfile_news write_logfile(const char* stamp, const char* line, size_t length) {
  if (logfile == nullptr) return {};
  int fd = fileno(logfile);
  logfile_news told;
  if (logfile_lost > 0) {
    std::string note = std::string(stamp) + "[log] " + std::to_string(logfile_lost) +
                       (logfile_lost == 1 ? " line was" : " lines were") +
                       " lost from the log file\r\n";
    if (!append_whole_line(fd, note.data(), note.size())) {
      ++logfile_lost;
      return {};
    }
    logfile_lost = 0;
    told.lost = std::move(note);
  }
  if (append_whole_line(fd, line, length)) return told;
  const char* reason = std::strerror(errno);
  ++logfile_lost;
  if (logfile_failure_told) return told;
  logfile_failure_told = true;
  told.failure = std::string(stamp) + "[log] Writing the log file failed (" + reason +
                 "): its lines are lost until it takes them again\r\n";
  return told;
}

// A line to standard output; the note of the lines it dropped before,
// which it hands back once it took the line, goes to the log file too.
// Under printf_mutex.
void write_output_and_its_note(const char* stamp, const std::string& line, priority level) {
  if (line.empty()) return;
  std::string note = write_output(stamp, line, level);
  if (!note.empty()) write_logfile(stamp, note.data(), note.size());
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

void log_v(priority level, const char* format, va_list args) {
  // The stamp is taken before the lock, so a line may carry an earlier time
  // than the line written just before it.
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);

  // The whole line is formatted first and goes to the log file in one
  // write, so a process killed at any moment leaves only whole lines.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "[%02i:%02i:%02i] ", local.tm_hour % 100, local.tm_min % 100,
                local.tm_sec % 100);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length));
    std::vsnprintf(message.data(), static_cast<size_t>(length) + 1, format, args);
  }
  // One call, one line: whatever a message carries from outside, no
  // control byte of it reaches the outputs but its own line end.
  bool ended = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
  std::string line = stamp;
  line += printable(std::string_view(message).substr(0, message.size() - (ended ? 2 : 0)));
  if (ended) line += "\r\n";

  // The log file first, whole: standard output may take the line or not.
  std::lock_guard<std::mutex> lock(printf_mutex);
  logfile_news told = write_logfile(stamp, line.data(), line.size());
  write_output_and_its_note(stamp, told.lost, priority::warning);
  write_output_and_its_note(stamp, told.failure, priority::err);
  write_output_and_its_note(stamp, line, level);
}

}  // namespace

void log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(priority::info, format, args);
  va_end(args);
}

void log_at(priority level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_v(level, format, args);
  va_end(args);
}

void use_logfile(FILE* file) {
  logfile = file;
  logfile_fd.store(file == nullptr ? -1 : fileno(file), std::memory_order_relaxed);
}

void log_from_signal_handler(const char* message, priority level) {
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
  offer_output_from_signal_handler(line, length, level);
}

void take_utc_offset() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

}  // namespace quorvel
