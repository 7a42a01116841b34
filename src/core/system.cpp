#include "core/system.hpp"

#include <unistd.h>

#include <cstring>
#include <ctime>

namespace quorvel {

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

bool date(const char* format, char* buffer, int32_t size, int64_t milliseconds) {
  if (size <= 0) return false;
  // The part below a second is dropped: 1999 becomes second 1.
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  return std::strftime(buffer, static_cast<size_t>(size), format, &utc) > 0;
}

}  // namespace quorvel
