// Standard output written without ever waiting for its reader: a parent
// that stops reading never holds the run up. The log hands it each line;
// what it could not take it counts, and hands the note of the gap back to
// the log, which writes it to the log file.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// Chooses how standard output is written without waiting; once, at the
// start of the process, before any line.
void choose_output_way();

// Offers a whole line (stamp is its "[hh:mm:ss] "): standard output takes
// it, the rest of one it took only in part, or drops it. Once it takes a
// line again after dropping some, it is told
//   "[09:05:03] [log] 212 lines were dropped from standard output while it was full"
// ("1 line was"), and that note is returned for the log file; otherwise
// the result is empty. Under printf_mutex.
std::string write_output(const char* stamp, const std::string& line);

// For a signal handler, with async-signal-safe calls only: offers bytes to
// standard output without waiting, unless it holds half of a line.
void offer_output_from_signal_handler(const char* bytes, size_t length);

}  // namespace quorvel
