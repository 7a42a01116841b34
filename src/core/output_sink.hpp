// Standard output written without ever waiting for its reader: a parent
// that stops reading never holds the run up. The log hands it each line;
// what it could not take it counts, and hands the note of the gap back to
// the log, which writes it to the log file.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// A line's syslog priority, which standard output marks it with when it is
// the journal: failures, refusals and the verdict of a failed run; retries
// and what was given up; the rest.
enum class priority : char { err = '3', warning = '4', info = '6' };

// Chooses how standard output is written without waiting, and whether it
// is the journal; once, at the start of the process, before any line.
void choose_output_way();

// True when standard output is the journal's stream: JOURNAL_STREAM, which
// the service manager sets, names the device and inode of descriptor 1.
// Each line there then begins with its priority, "<3>" for an error, which
// the journal takes off and keeps as the line's priority.
bool output_is_journal();

// Text for standard output without a time stamp (the usage, the refusals
// of a start), written as it is and waited for; when standard output is
// the journal, each of its lines is marked with level.
void print_plain(priority level, const std::string& text);

// Offers a whole line (stamp is its "[hh:mm:ss] "), marked with level when
// standard output is the journal: standard output takes it, the rest of
// one it took only in part, or drops it. Once it takes a
// line again after dropping some, it is told
//   "[09:05:03] [log] 212 lines were dropped from standard output while it was full"
// ("1 line was"), a warning, and that note is returned for the log file;
// otherwise the result is empty. Under printf_mutex.
std::string write_output(const char* stamp, const std::string& line, priority level);

// For a signal handler, with async-signal-safe calls only: offers a line
// to standard output without waiting, marked with level for the journal,
// unless it holds half of a line.
void offer_output_from_signal_handler(const char* bytes, size_t length, priority level);

}  // namespace quorvel
