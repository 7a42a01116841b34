// The worker with its standard output as the journal (JOURNAL_STREAM names
// it, as a service manager sets it): every line there begins with its
// priority, failures and refusals at 3, retries and what was given up at
// 4, the rest at 6, while the log file holds the lines as they are. The
// test holds the other end of the stream itself; no journal is needed.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

using standin::openstreetcam;

class Journal : public testing::Test, public support::stand_ins {
 protected:
  Journal() : stand_ins(4096) {}
  void SetUp() override { api.add_sequence("SEQ", standin::make_images(3, 71)); }

  // Standard output is a stream socket, as the journal's is.
  support::outcome run(std::vector<std::string> args) {
    support::run_options o = worker_options(std::move(args), "1000");
    o.stdout_kind = support::output_kind::socket;
    o.journal_stream = true;
    return support::run(o);
  }

  // Each line of out split into its mark ("" for none) and the line.
  static std::vector<std::pair<std::string, std::string>> marked(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::regex mark(R"(^<([0-7])>([\s\S]*)$)");
    for (const std::string& line : support::split(out)) {
      std::smatch m;
      if (std::regex_match(line, m, mark)) lines.emplace_back(m[1], m[2]);
      else lines.emplace_back("", line);
    }
    return lines;
  }
};

// Photo 1 fails once and is stored at the second attempt; photo 2 fails
// every time: the run fails.
TEST_F(Journal, EveryLineCarriesItsPriority) {
  osc.script(openstreetcam::photo_path, standin::fault{});
  osc.script(openstreetcam::photo_path, openstreetcam::outage(500));
  osc.script(openstreetcam::photo_path, standin::fault{});
  osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 10);
  auto result = run(support::worker_arguments());
  ASSERT_EQ(result.status, 0);
  std::string unmarked;
  std::map<std::string, std::string> priority_of;  // first message of each beginning
  for (const auto& [mark, line] : marked(result.out)) {
    EXPECT_FALSE(mark.empty()) << line;
    unmarked += line + "\n";
    std::string message = line.substr(std::string("[hh:mm:ss] ").size());
    message.pop_back();  // the CR
    for (const char* start :
         {"[main_loop] Started", "[progress] OK", "[sequence] Parsed", "[ul] 1/3, ", "[ul] 2/3, ",
          "[ul] Server returned code: 500",
          "[ul] Server said: ", "[ul] Making another attempt to upload...",
          "[ul] Uploading thread finished", "[main_loop] Uploading failed",
          "[main_loop] Reason: ", "[main_loop] To continue: ", "Program finished"})
      if (message.rfind(start, 0) == 0) priority_of.try_emplace(start, mark);
  }
  // The log file holds the lines as they are.
  EXPECT_EQ(unmarked, dir.read("log/quorvel_T1.log"));
  std::map<std::string, std::string> expected = {
      {"[main_loop] Started", "6"},
      {"[progress] OK", "6"},
      {"[sequence] Parsed", "6"},
      {"[ul] 1/3, ", "6"},
      {"[ul] 2/3, ", "6"},
      {"[ul] Server returned code: 500", "3"},
      {"[ul] Server said: ", "3"},
      {"[ul] Making another attempt to upload...", "4"},
      {"[ul] Uploading thread finished", "6"},
      {"[main_loop] Uploading failed", "3"},
      {"[main_loop] Reason: ", "3"},
      {"[main_loop] To continue: ", "6"},
      {"Program finished", "6"},
  };
  EXPECT_EQ(priority_of, expected);
}

// A refused start prints without a time stamp, each line at 3; a stream
// that is not standard output's (a variable left from a parent whose
// output was the journal) marks nothing.
TEST_F(Journal, RefusalsAreErrorsAndOnlyTheJournalIsMarked) {
  auto refused = run(support::worker_arguments("T 1", {}, "SE Q"));
  EXPECT_EQ(refused.status, 1);
  auto lines = marked(refused.out);
  ASSERT_EQ(lines.size(), 2u) << refused.out;
  for (const auto& [mark, line] : lines) {
    EXPECT_EQ(mark, "3") << line;
    EXPECT_NE(line.find("can't continue"), std::string::npos) << line;
  }

  support::run_options o = worker_options(support::worker_arguments("T2"), "1000");
  o.env["JOURNAL_STREAM"] = "8:12345";
  auto stale = support::run(o);
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.out, dir.read("log/quorvel_T2.log"));
}

}  // namespace
