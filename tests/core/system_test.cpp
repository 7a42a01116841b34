/*
 * Checks three small helpers: a millisecond time written as UTC text into a caller's buffer, a
 * search that returns what follows a match, and a test for an entry in the file system.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/system.hpp"

namespace {

// Milliseconds are cut toward zero: 1999 gives second 1, and -1500 gives second -1, which is
// 23:59:59 and not 23:59:58.
TEST(Date, FormatsWholeSecondsInUtc) {
  struct row {
    int64_t ms;
    int32_t size;
    bool ok;
    const char* text;
  } rows[] = {
      // clang-format off
      {0, 32, true, "1970-01-01 00:00:00"},
      {1999, 32, true, "1970-01-01 00:00:01"},
      {1563720985559, 32, true, "2019-07-21 14:56:25"},
      {-1500, 32, true, "1969-12-31 23:59:59"},
      {1563720985559, 19, false, ""},  // 19 characters need 20 bytes
      {1563720985559, 20, true, "2019-07-21 14:56:25"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    SCOPED_TRACE(r.size);
    char buffer[64] = {};
    EXPECT_EQ(quorvel::date("%Y-%m-%d %H:%M:%S", buffer, r.size, r.ms), r.ok);
    if (r.ok) {
      EXPECT_STREQ(buffer, r.text);
    }
  }
}

TEST(StrstrRight, PointsJustPastTheFirstMatch) {
  const char* text = "{\"id\":\"1\",\"id\":\"2\"}";
  EXPECT_STREQ(quorvel::strstr_right(text, "\"id\":\""), "1\",\"id\":\"2\"}");
  EXPECT_EQ(quorvel::strstr_right(text, "\"key\""), nullptr);
  // An empty pattern matches at the start, so the very same pointer comes back.
  EXPECT_EQ(quorvel::strstr_right(text, ""), text);
  // A match at the end yields the terminating NUL, an empty string; null is kept for no match.
  EXPECT_STREQ(quorvel::strstr_right(text, "}"), "");
}

TEST(FileExists, SeesFilesAndDirectories) {
  EXPECT_TRUE(quorvel::file_exists("/tmp"));
  EXPECT_TRUE(quorvel::file_exists("/etc/hostname"));
  EXPECT_FALSE(quorvel::file_exists("/tmp/quorvel-no-such-entry"));
}

}  // namespace
