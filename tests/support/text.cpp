#include "support/text.hpp"

#include <fstream>
#include <sstream>

namespace support {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// By hand rather than through a stream: a line may hold a whole reply of
// many megabytes.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find(separator, from);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(from, end - from));
    from = end + separator.size();
  }
  return pieces;
}

}  // namespace support
