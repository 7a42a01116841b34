// Logging and the small wrappers of the system library used everywhere.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace quorvel {

// "[09:05:03] message": local time, then the message, which carries its own
// "\r\n". Written whole to logfile and flushed, then to standard output
// only if it takes the line without waiting: a parent that stops reading
// never holds the run up. The lines it could not take are told of on both
// outputs once it takes lines again.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes file the logfile, and keeps its descriptor for
// log_from_signal_handler.
void use_logfile(FILE* file);

// log() for a signal handler, with async-signal-safe calls only: the
// message (with its "\r\n", at most 243 characters) behind a time stamp
// made from the offset to UTC that the latest log() found, written to the
// log file and, if it takes it without waiting, to standard output.
void log_from_signal_handler(const char* message);

// The first call of main. SIGPIPE is ignored, so that a standard output
// whose reader has gone fails its writes quietly instead of ending the run;
// descriptors 0 to 2 that are closed are opened on /dev/null, so that the
// log file never takes the place of a standard stream; standard output is
// unbuffered, so that each line leaves in the single write of log(), and
// the way to write it without waiting is chosen.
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

// A pause that ends early once woken() holds: it is checked at the start
// and after every wake_pauses(), which whoever changes what it tests calls
// after the change. A polling loop thus sees a worker end at once rather
// than at its next look.
void pause_for(std::chrono::milliseconds duration, bool (*woken)());
void wake_pauses();
// How a replacement waits: time, or less when the pause it stands for is
// woken.
void sleep_in_pause(std::chrono::microseconds time);

}  // namespace quorvel
