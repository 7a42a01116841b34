// Small wrappers of the system library: files, the clock, a search, a
// date.
#pragma once

#include <cstdint>

namespace quorvel {

// True when anything of that name exists (a directory counts).
bool file_exists(const char* path);

// Monotonic clock in seconds; only differences mean anything.
double microtime();

// Position just past the first occurrence of needle in haystack, or null.
const char* strstr_right(const char* haystack, const char* needle);

// Formats a millisecond Unix time stamp as UTC with strftime; false when
// the text is empty or does not fit into size bytes.
bool date(const char* format, char* buffer, int32_t size, int64_t milliseconds);

}  // namespace quorvel
