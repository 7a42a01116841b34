/*
 * Small text helpers that share no state: whole-file reads, splitting, padding a JSON object and
 * stamping the local time.
 */
#include "support/text.hpp"

#include <time.h>

#include <ctime>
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
    // After the last piece this lands past the end and stops the loop: "a\nb" goes from 0 to 2 to
    // 4, with size 3.
    from = end + separator.size();
  }
  return pieces;
}

std::string padded(const std::string& object, size_t size) {
  // Drops the object's own brace, so it needs a member to follow the comma: {"a":1} with size 2
  // gives {"padding":"xx","a":1}.
  return "{\"padding\":\"" + std::string(size, 'x') + "\"," + object.substr(1);
}

std::string local_stamp(stamp_clock clock) {
  time_t now = std::time(nullptr);
  if (clock == stamp_clock::precise) {
    struct timespec precise {};
    clock_gettime(CLOCK_REALTIME, &precise);
    now = precise.tv_sec;
  }
  struct tm local {};
  localtime_r(&now, &local);
  // The stamp takes 11 characters and its terminator, 12 of the 16.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  return stamp;
}

}  // namespace support
