// Logging and the small wrappers of the system library used everywhere.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace quorvel {

// "[09:05:03] message": local time, then the message, which carries its own
// "\r\n". Written to standard output and to logfile, both flushed.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The first call of main. SIGPIPE is ignored, so that a standard output
// whose reader has gone fails its writes quietly instead of ending the run;
// descriptors 0 to 2 that are closed are opened on /dev/null, so that the
// log file never takes the place of a standard stream; standard output is
// unbuffered, so that each line leaves in the single write of log().
void prepare_process();

// True when anything of that name exists (a directory counts).
bool file_exists(const char* path);

// Monotonic clock in seconds; only differences mean anything.
double microtime();

// Position just past the first occurrence of needle in haystack, or null.
const char* strstr_right(const char* haystack, const char* needle);

// Starts body(arg) on a detached thread; false when no thread could be made.
bool pthread_create_detached(pthread_t* id, void* (*body)(void*), void* arg);

// Formats a millisecond Unix time stamp as UTC with strftime; false when
// the text is empty or does not fit into size bytes.
bool date(const char* format, char* buffer, int32_t size, int64_t milliseconds);

// Every fixed pause of the system goes through here. Tests of the library
// may install a replacement that shortens and counts pauses; the shipped
// binary never does, so it waits the stated times.
using pause_function = void (*)(std::chrono::milliseconds);
void pause_for(std::chrono::milliseconds duration);
void set_pause_function(pause_function replacement);

}  // namespace quorvel
