#include "core/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <mutex>
#include <string.h>
#include <thread>

#include "core/state.hpp"

namespace quorvel {

void log(const char* format, ...) {
  // The stamp is taken before the lock, so a line may carry an earlier time
  // than the line written just before it.
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);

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
  std::string line(stamp);
  if (length > 0) {
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(length));
    std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
  }
  va_end(args);

  std::lock_guard<std::mutex> lock(printf_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (logfile != nullptr) {
    std::fwrite(line.data(), 1, line.size(), logfile);
    std::fflush(logfile);
  }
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
}

void pause_for(std::chrono::milliseconds duration) {
  pause_function replacement = pause_replacement.load(std::memory_order_acquire);
  if (replacement != nullptr) {
    replacement(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

void set_pause_function(pause_function replacement) {
  pause_replacement.store(replacement, std::memory_order_release);
}

}  // namespace quorvel
