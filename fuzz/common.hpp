// Shared set-up of the fuzz targets: the readers log as they go, and the
// log lines would only slow the search down.
#pragma once

#include <cstdio>
#include <string>

#include "core/state.hpp"

inline void quiet_logging() {
  static bool done = false;
  if (done) return;
  done = true;
  quorvel::logfile = nullptr;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
}

// The readers take NUL-terminated text, as the response strings are.
inline std::string as_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
