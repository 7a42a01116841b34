// Files and lines, for the tests, the stand-ins, the chaos campaign and the
// benchmark alike.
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

}  // namespace support
