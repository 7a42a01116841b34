#include "core/util.hpp"

#include <climits>
#include <cstdio>

namespace quorvel {

std::string format_text_v(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_text_v(format, args);
  va_end(args);
  return text;
}

std::string json_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\b': escaped += "\\b"; break;
      case '\f': escaped += "\\f"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          escaped += format_text("\\u%04x", static_cast<unsigned>(c));
        else
          escaped += c;
    }
  }
  return escaped;
}

int32_t transfer_speed(int64_t bytes, double seconds) {
  // The monotonic clock makes a zero time practically impossible; a zero
  // still must not divide.
  if (!(seconds > 0) || bytes <= 0) return 0;
  double speed = static_cast<double>(bytes) / seconds;
  if (speed >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(speed);
}

}  // namespace quorvel
