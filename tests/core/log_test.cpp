#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>

#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/test_hooks.hpp"
#include "core/util.hpp"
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
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] \[dl\] 1/3 done\r\n)")))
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
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] Program finished\r\n"),
            std::string::npos);
}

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

std::atomic<bool> pause_ends{false};
bool pause_may_end() { return pause_ends.load(std::memory_order_acquire); }
// A pause that would last an hour unless woken.
void hour_pause(std::chrono::milliseconds) { quorvel::sleep_in_pause(std::chrono::hours(1)); }

// A pause with a condition ends as soon as the condition holds: at once
// when it holds at the start, else at the wake-up after it came true.
TEST(Pause, EndsOnceWokenWithItsConditionTrue) {
  quorvel::set_pause_function(hour_pause);
  for (bool at_start : {true, false}) {
    pause_ends = at_start;
    auto paused = std::async(std::launch::async, [] {
      quorvel::pause_for(std::chrono::milliseconds(250), pause_may_end);
    });
    if (!at_start) {
      quorvel::wake_pauses();  // woken, but the condition is still false
      EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      pause_ends = true;
      quorvel::wake_pauses();
    }
    EXPECT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << (at_start ? "true at the start" : "made true later");
    if (paused.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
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
  } rows[] = {{800, 400, true},  {800, 600, false}, {0, 0, false},
              {801, 400, false}, {0, -0, false},    {-800, -400, false}};
  for (auto r : rows) {
    e.width = r.w;
    e.height = r.h;
    EXPECT_EQ(quorvel::is_spherical(e), r.sphere) << r.w << "x" << r.h;
  }
}

TEST(State, LastErrorIsCutAt1023Characters) {
  quorvel::run_state run;
  run.set_last_error("Failed to " + std::string(2000, 'x'));
  EXPECT_EQ(run.copy_last_error().size(), 1023u);
  run.clear_last_error();
  EXPECT_EQ(run.copy_last_error(), "");
  run.set_openstreetcam_sequence_id(std::string(40, '7'));
  EXPECT_EQ(run.copy_openstreetcam_sequence_id(), std::string(31, '7'));
}

// Outside texts in a log line: what may end a line, start one or steer a
// terminal is shown escaped; UTF-8 and backslashes pass.
TEST(Printable, EscapesControlsAndWhatIsNotUtf8) {
  struct row {
    std::string text, shown, well_formed;
  } rows[] = {
      // clang-format off
      {"plain \\/ text", "plain \\/ text", "plain \\/ text"},
      {"a\r\n[09:05:03] [ul] 40/40", "a\\r\\n[09:05:03] [ul] 40/40", "a\r\n[09:05:03] [ul] 40/40"},
      {"\t\x1b[2J\x7f", "\\t\\x1b[2J\\x7f", "\t\x1b[2J\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x", std::string("nul\0x", 5)},
      {"t\xc3\xa2" "che \xe2\x82\xac", "t\xc3\xa2" "che \xe2\x82\xac", "t\xc3\xa2" "che \xe2\x82\xac"},
      {"csi \xc2\x9b" "0m", "csi \\xc2\\x9b" "0m", "csi \xc2\x9b" "0m"},
      // Marks that reorder a line or end one, unseen: each byte shown.
      {"key\xe2\x80\xaegpj.exe", "key\\xe2\\x80\\xaegpj.exe", "key\xe2\x80\xaegpj.exe"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f", "\xe2\x80\x8e\xe2\x80\x8f"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xaa",
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9", "\xe2\x81\xa6\xe2\x81\xa9"},
      // Their neighbours are seen, and pass: U+200D, U+2027, U+202F, U+2065, U+206A.
      {"\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xff\xfe", "\\xff\\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80",
       "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(quorvel::printable(r.text), r.shown);
    EXPECT_EQ(quorvel::well_formed_utf8(r.text), r.well_formed);
  }
  EXPECT_EQ(quorvel::printable_excerpt(std::string(2000, 'e') + "\r"), std::string(1024, 'e'));
  // A NUL does not end an excerpt.
  EXPECT_EQ(quorvel::printable_excerpt(std::string("{\0}", 3)), "{\\x00}");
}

TEST(Printable, CutsBetweenCharacters) {
  struct row {
    std::string text;
    size_t limit, cut;
  } rows[] = {
      // clang-format off
      {"abc", 5, 3},       {"abcdef", 4, 4},      {"ab\xc3\xa9", 3, 2}, {"ab\xc3\xa9", 4, 4},
      {"a\xe2\x82\xac", 2, 1}, {"a\xe2\x82\xac", 3, 1}, {"a\xf0\x9f\x98\x80", 4, 1},
      {"ab\xff\xfe", 3, 3},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text + " at " + std::to_string(r.limit));
    EXPECT_EQ(quorvel::utf8_cut(r.text, r.limit), r.cut);
  }
  quorvel::run_state run;
  run.set_last_error("Failed " + std::string(1014, 'x') + "\xe2\x82\xac");
  EXPECT_EQ(run.copy_last_error(), "Failed " + std::string(1014, 'x'));
}

}  // namespace
