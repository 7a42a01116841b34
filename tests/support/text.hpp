// Files, lines and the texts made of them, for the tests, the stand-ins,
// the chaos campaign and the benchmark alike.
#pragma once

#include <string>
#include <vector>

namespace support {

// Reads the whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// The pieces of text between separators, in order: with "\n" its lines,
// each without its end. A last piece without a separator after it counts;
// an empty text has none.
std::vector<std::string> split(const std::string& text, const std::string& separator = "\n");

// {"padding":"xxx…", followed by the members of object: a JSON object of
// about size bytes more that still holds what the worker looks for.
std::string padded(const std::string& object, size_t size);

// "[hh:mm:ss] " of the local time now, as a log line starts, read from the
// clock that the line is stamped by: time() for a line of quorvel::log,
// the precise clock for one of the signal handler. time() may still show
// the last second for a few milliseconds after the precise clock has moved
// on, so a stamp of the other clock may fall on the wrong side of the
// line's.
enum class stamp_clock { coarse, precise };
std::string local_stamp(stamp_clock clock);

}  // namespace support
