// Shared set-up of the fuzz targets.
#pragma once

#include <cstdint>
#include <string>

// The readers take NUL-terminated text, as the response strings are.
inline std::string as_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
