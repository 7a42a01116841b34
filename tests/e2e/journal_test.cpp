// The worker with its standard output as the journal (JOURNAL_STREAM names
// it, as a service manager sets it): every line there begins with its
// priority, failures and refusals at 3, retries and what was given up at
// 4, the rest at 6, while the log file holds the lines as they are. The
// test holds the other end of the stream itself; no journal is needed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

using standin::openstreetcam;
using namespace std::chrono_literals;

class Journal : public testing::Test, public support::stand_ins {
 protected:
  Journal() : stand_ins(4096) {}
  void SetUp() override {
    images = standin::make_images(3, 71);
    api.add_sequence("SEQ", images);
  }

  // Standard output is a stream socket, as the journal's is, with room
  // for a run's lines even while this reader waits for a core: a line it
  // had no room for would be dropped, and no longer be the log file's.
  support::run_options options(std::vector<std::string> args) const {
    support::run_options o = worker_options(std::move(args), "1000");
    o.stdout_kind = support::output_kind::socket;
    o.stdout_socket_buffer = 4 << 20;
    o.journal_stream = true;
    return o;
  }
  support::outcome run(std::vector<std::string> args) {
    return support::run(options(std::move(args)));
  }

  // Each line of out split into its mark ("" for none) and the line.
  static std::vector<std::pair<std::string, std::string>> marked(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    // By hand, not by std::regex: compiling one reads the locale's cache
    // that the stand-ins' threads fill at the same moment, a race that the
    // thread sanitizer reports.
    for (const std::string& line : support::split(out)) {
      if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>')
        lines.emplace_back(line.substr(1, 1), line.substr(3));
      else lines.emplace_back("", line);
    }
    return lines;
  }

  // The mark of the first line of each beginning that the run's standard
  // output holds; every line must carry one, and the log file holds the
  // lines as they are.
  std::map<std::string, std::string> priorities(const std::string& out,
                                                const std::vector<std::string>& starts) {
    std::string unmarked;
    std::map<std::string, std::string> priority_of;
    for (const auto& [mark, line] : marked(out)) {
      EXPECT_FALSE(mark.empty()) << line;
      unmarked += line + "\n";
      std::string message = line.substr(std::string("[hh:mm:ss] ").size());
      message.pop_back();  // the CR
      for (const std::string& start : starts)
        if (message.rfind(start, 0) == 0) priority_of.try_emplace(start, mark);
    }
    EXPECT_EQ(unmarked, dir.read("log/quorvel_T1.log"));
    return priority_of;
  }
  static std::vector<std::string> starts_of(const std::map<std::string, std::string>& expected) {
    std::vector<std::string> starts;
    starts.reserve(expected.size());
    for (const auto& [start, mark] : expected) starts.push_back(start);
    return starts;
  }

  std::vector<standin::image> images;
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
  EXPECT_EQ(priorities(result.out, starts_of(expected)), expected);
}

// Photo 1 answered 200 by a portal's page every time: a failed attempt,
// as an error status is, not a line for the record.
TEST_F(Journal, AFakeSuccessIsAnError) {
  osc.script(openstreetcam::photo_path,
             standin::fault::reply(200, "<html><body>Sign in</body></html>", "text/html"), 10);
  auto result = run(support::worker_arguments());
  ASSERT_EQ(result.status, 0);
  std::map<std::string, std::string> expected = {
      {"[ul] No success status in the reply for image ", "3"},
      {"[ul] Server said: ", "3"},
      {"[ul] Making another attempt to upload...", "4"},
      {"[main_loop] Uploading failed", "3"},
  };
  EXPECT_EQ(priorities(result.out, starts_of(expected)), expected);
}

// Image 1 cannot be downloaded: the run fails on the download side.
TEST_F(Journal, AFailedDownloadIsAnError) {
  host.script(standin::path_of(api.address_of(images.at(1))), standin::fault::reply(503, "busy"),
              100);
  support::run_options o = options(support::worker_arguments());
  // The run waits for the upload worker to end, however slow the machine.
  o.env["QUORVEL_TEST_AWAIT_UPLOADS"] = "1";
  auto result = support::run(o);
  ASSERT_EQ(result.status, 0);
  std::map<std::string, std::string> expected = {
      {"[dl] Server returned code: 503", "3"},
      {"[main_loop] Downloading failed", "3"},
      {"[ul] Ending due to downloader failure", "4"},
      {"[main_loop] Reason: ", "3"},
      {"[main_loop] To continue: ", "6"},
  };
  EXPECT_EQ(priorities(result.out, starts_of(expected)), expected);
}

// A second signal while the stop's report is held ends the process at
// once; its line, written from the signal handler, is a warning too.
TEST_F(Journal, TheSecondSignalIsAWarning) {
  osc.script(openstreetcam::photo_path, standin::fault::held());
  backend.hold_final_reports(true);
  support::child c = support::spawn(options(support::worker_arguments()));
  // Standard output is read all along, so that it has room for the line.
  int signals = 0;
  auto result = support::finish(c, 120s, [&] {
    if (signals == 0 && osc.wait_held(openstreetcam::photo_path, 1, 0ms)) {
      kill(c.pid, SIGTERM);
      signals = 1;
    } else if (signals == 1 && backend.wait_held(standin::backend::path, 1, 0ms)) {
      kill(c.pid, SIGINT);  // the same signal so soon would be the same stop
      signals = 2;
    }
  });
  osc.release(openstreetcam::photo_path);
  backend.release(standin::backend::path);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(result.status, -SIGINT) << result.out;
  auto lines = marked(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, "4");
  EXPECT_NE(lines.back().second.find("] [main_loop] Second signal 2, ending at once"),
            std::string::npos)
      << lines.back().second;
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
