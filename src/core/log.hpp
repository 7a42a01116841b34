// The log: each line to the log file, whole, then to standard output
// through core/output_sink.hpp.
#pragma once

#include <cstdio>
#include <mutex>

#include "core/output_sink.hpp"

namespace quorvel {

// The open log file (or null) and the lock that serialises lines.
// Process-wide, as every room logs, the signal handler included, and a
// line is no part of any one run's state.
inline FILE* logfile = nullptr;
inline std::mutex printf_mutex;

// "[09:05:03] message": local time, then the message, which carries its own
// "\r\n". Written whole to logfile and flushed, then to standard output
// only if it takes the line without waiting: a parent that stops reading
// never holds the run up. The lines it could not take are told of on both
// outputs once it takes lines again.
// Its priority is info; log_at gives another one, which only standard
// output shows, and only when it is the journal.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_at(priority level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Makes file the logfile, and keeps its descriptor for
// log_from_signal_handler.
void use_logfile(FILE* file);

// log() for a signal handler, with async-signal-safe calls only: the
// message (with its "\r\n", at most 243 characters) behind a time stamp
// made from the offset to UTC that the latest log() found, written to the
// log file and, if it takes it without waiting, to standard output.
void log_from_signal_handler(const char* message, priority level);

// Takes the local time's offset from UTC for log_from_signal_handler,
// which may come before any log(); at the start of the process.
void take_utc_offset();

}  // namespace quorvel
