// The log's lines: stamped with the local time, to the file and standard
// output alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/log.hpp"
#include "support/library.hpp"
#include "support/text.hpp"

namespace {

TEST(Log, PrefixesLocalTimeAndWritesBothStreams) {
  ASSERT_NE(std::getenv("TZ"), nullptr);  // the tests run far from UTC
  support::log_capture capture;
  testing::internal::CaptureStdout();
  std::string before = support::local_stamp(support::stamp_clock::coarse);
  quorvel::log("[dl] %i/%i done\r\n", 1, 3);
  std::string after = support::local_stamp(support::stamp_clock::coarse);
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
  // Stops here if an earlier test left a log file set, since the check below would then not cover
  // the case in the name.
  ASSERT_EQ(quorvel::logfile, nullptr);
  testing::internal::CaptureStdout();
  quorvel::log("Program finished\r\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] Program finished\r\n"),
            std::string::npos);
}

}  // namespace
