#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/log.hpp"
#include "core/state.hpp"
#include "support/library.hpp"

namespace {

// "[hh:mm:ss] " of the local time now.
std::string local_stamp() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  return stamp;
}

TEST(Log, PrefixesLocalTimeAndWritesBothStreams) {
  ASSERT_NE(std::getenv("TZ"), nullptr);  // the tests run far from UTC
  support::log_capture capture;
  testing::internal::CaptureStdout();
  std::string before = local_stamp();
  quorvel::log("[dl] %i/%i done\r\n", 1, 3);
  std::string after = local_stamp();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] \[dl\] 1/3 done\r\n)")))
      << out;
  // Between the two readings, however long the line took on a loaded
  // machine; a day that turned meanwhile proves nothing.
  std::string stamp = out.substr(0, 11);
  EXPECT_TRUE((before <= stamp && stamp <= after) || before > after)
      << stamp << " is not between " << before << " and " << after;
  EXPECT_EQ(capture.text(), out);
}

TEST(Log, WithoutLogFileWritesStandardOutputOnly) {
  ASSERT_EQ(quorvel::logfile, nullptr);
  testing::internal::CaptureStdout();
  quorvel::log("Program finished\r\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] Program finished\r\n"), std::string::npos);
}

TEST(Date, FormatsWholeSecondsInUtc) {
  struct row {
    int64_t ms;
    int32_t size;
    bool ok;
    const char* text;
  } rows[] = {
      {0, 32, true, "1970-01-01 00:00:00"},
      {1999, 32, true, "1970-01-01 00:00:01"},
      {1563720985559, 32, true, "2019-07-21 14:56:25"},
      {-1500, 32, true, "1969-12-31 23:59:59"},
      {1563720985559, 19, false, ""},  // 19 characters need 20 bytes
      {1563720985559, 20, true, "2019-07-21 14:56:25"},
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
  EXPECT_EQ(quorvel::strstr_right(text, ""), text);
  EXPECT_STREQ(quorvel::strstr_right(text, "}"), "");
}

TEST(FileExists, SeesFilesAndDirectories) {
  EXPECT_TRUE(quorvel::file_exists("/tmp"));
  EXPECT_TRUE(quorvel::file_exists("/etc/hostname"));
  EXPECT_FALSE(quorvel::file_exists("/tmp/quorvel-no-such-entry"));
}

TEST(State, SphericalRule) {
  quorvel::image_entry e{};
  struct {
    int32_t w, h;
    bool sphere;
  } rows[] = {{800, 400, true}, {800, 600, false}, {0, 0, false}, {801, 400, false}, {0, -0, false},
              {-800, -400, false}};
  for (auto r : rows) {
    e.width = r.w;
    e.height = r.h;
    EXPECT_EQ(quorvel::is_spherical(e), r.sphere) << r.w << "x" << r.h;
  }
}

TEST(State, LastErrorIsCutAt1023Characters) {
  std::string long_text(2000, 'x');
  quorvel::set_last_error("Failed to %s", long_text.c_str());
  EXPECT_EQ(quorvel::copy_last_error().size(), 1023u);
  quorvel::clear_last_error();
  EXPECT_EQ(quorvel::copy_last_error(), "");
  quorvel::set_openstreetcam_sequence_id(std::string(40, '7'));
  EXPECT_EQ(quorvel::copy_openstreetcam_sequence_id(), std::string(31, '7'));
}

}  // namespace
