// Small utilities shared by every side: formatting, escaping, speeds.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// printf into a string exactly as long as the text.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* format, va_list args);

// A text as the body of a JSON string, escaped the way JSON writers do it:
// quote, backslash and control characters; bytes from 0x80 up pass.
std::string json_escape(std::string_view text);

// Bytes per second of a transfer, truncated toward zero and kept within a
// signed 32-bit value; 0 when no time was measured.
int32_t transfer_speed(int64_t bytes, double seconds);

}  // namespace quorvel
