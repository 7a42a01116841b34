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

// A text from outside (a reply, a key, libcurl's words, an argument) as it
// may stand in a log line or on standard output: control bytes (below
// 0x20, NUL included, 0x7F, and the C1 controls U+0080 to U+009F), the
// invisible marks of direction and line end (U+200E, U+200F, U+2028 to
// U+202E, U+2066 to U+2069) and bytes that are not UTF-8 are shown escaped
// byte by byte ("\r", "\n", "\t", "\x00", "\x1b", "\xe2\x80\xae",
// "\xff"), so that no text ends a line, starts one, steers a terminal or
// reads other than it is. Backslashes pass as
// they are: an escape that a peer wrote can start no line either.
std::string printable(std::string_view text);

// The first limit bytes of a reply, printable, NUL bytes and all: what a
// log line shows of a body ("Server said: <excerpt>"), never "%s" of the
// body itself, which would end at its first NUL.
std::string printable_excerpt(std::string_view text, size_t limit = 1024);

// The text as well-formed UTF-8, each byte that belongs to no well-formed
// sequence replaced by U+FFFD, so that a strict decoder takes it.
std::string well_formed_utf8(std::string_view text);

// The length of the longest start of text of at most limit bytes that ends
// between two characters: a text cut there is still UTF-8.
size_t utf8_cut(std::string_view text, size_t limit);

// Bytes per second of a transfer, truncated toward zero and kept within a
// signed 32-bit value; 0 when no time was measured.
int32_t transfer_speed(int64_t bytes, double seconds);

}  // namespace quorvel
