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
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          escaped += format_text("\\u%04x", static_cast<unsigned>(c));
        else escaped += c;
    }
  }
  return escaped;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the
// byte there starts none (Unicode's table of well-formed byte sequences).
size_t utf8_sequence(std::string_view text, size_t at) {
  auto byte = [&](size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  unsigned low = 0x80, high = 0xBF;
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The marks that reorder or break a line without being seen: U+200E and
// U+200F, U+2028 to U+202E, U+2066 to U+2069 (E2 80 8E ... E2 81 A9).
bool invisible_format_mark(std::string_view text, size_t at, size_t length) {
  if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) return false;
  auto second = static_cast<unsigned char>(text[at + 1]);
  auto third = static_cast<unsigned char>(text[at + 2]);
  if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE);
  return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

void append_escaped_byte(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
      ++at;
      continue;
    }
    size_t length = c < 0x80 ? 1 : utf8_sequence(text, at);
    // A lone byte, a control of C0 or DEL, a C1 control (C2 80 to C2 9F),
    // or a mark of direction or of a line's end.
    bool control = length <= 1 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) ||
                   invisible_format_mark(text, at, length);
    if (!control) {
      shown.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (length == 0) length = 1;
    for (size_t i = 0; i < length; ++i, ++at) {
      auto b = static_cast<unsigned char>(text[at]);
      if (b == '\r') shown += "\\r";
      else if (b == '\n') shown += "\\n";
      else if (b == '\t') shown += "\\t";
      else append_escaped_byte(shown, b);
    }
  }
  return shown;
}

std::string printable_excerpt(std::string_view text, size_t limit) {
  return printable(text.substr(0, limit));
}

std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  // Back over continuation bytes to the start of the character cut in two.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - cut < 3)
    --cut;
  // A character that does not end before the limit is cut off whole; bytes
  // that were never UTF-8 keep their place.
  if (cut < limit && utf8_sequence(text, cut) > limit - cut) return cut;
  return limit;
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
