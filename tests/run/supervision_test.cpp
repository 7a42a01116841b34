// The supervision loop and the end of a run, seen from outside the binary.
#include <gtest/gtest.h>

#include <signal.h>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;

class Supervision : public testing::Test, public support::stand_ins {
 protected:
  Supervision() : stand_ins(4096) {}
  void SetUp() override { api.add_sequence("SEQ", standin::make_images(images, 5)); }

  support::outcome run(std::vector<std::string> extra = {}, const std::string& divisor = "1000") {
    return support::run(options(std::move(extra), divisor));
  }
  support::run_options options(std::vector<std::string> extra = {},
                               const std::string& divisor = "1000") {
    return worker_options(support::worker_arguments("T1", std::move(extra)), divisor);
  }
  static bool logged(const support::outcome& o, const std::string& message) {
    return o.out.find("] " + message + "\r\n") != std::string::npos;
  }

  int images = 3;
};

TEST_F(Supervision, FinalReportIsTriedSixtyTimesThenTheRunEndsWithZero) {
  backend.refuse_final_reports(true);
  auto result = run();
  EXPECT_EQ(result.status, 0);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 60u);
  EXPECT_EQ(sent.back().success, 1);
  EXPECT_EQ(result.pauses(5000), 60);
  EXPECT_TRUE(logged(result, "[main_loop] Uploading finished"));
  std::string last = "] Program finished\r\n";
  ASSERT_GE(result.out.size(), last.size());
  EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last);
}

TEST_F(Supervision, LooksEveryQuarterSecondAndReportsEveryFourthLook) {
  // Only the closing is left to do, and it is held until two reports of
  // the loop have come: meanwhile the supervisor is the only one that
  // pauses.
  std::string id = osc.add_sequence();
  osc.script(standin::openstreetcam::close_path, fault::held());
  support::child c = support::spawn(options({id, "3"}, "100"));
  EXPECT_TRUE(osc.wait_held(standin::openstreetcam::close_path));
  EXPECT_TRUE(backend.wait_for(standin::backend::path, 4, std::chrono::seconds(60)));
  osc.release(standin::openstreetcam::close_path);
  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0);
  int looks = result.pauses(250);
  EXPECT_GE(looks, 8);
  int pauses = 0;
  for (size_t at = result.err.find("[pause] "); at != std::string::npos;
       at = result.err.find("[pause] ", at + 1))
    ++pauses;
  EXPECT_EQ(pauses, looks);
  // First contact, the report after the listing, one every fourth look and
  // the final one.
  auto reports = backend.reports();
  EXPECT_EQ(reports.size(), static_cast<size_t>(3 + looks / 4)) << looks << " looks";
  ASSERT_EQ(backend.finals().size(), 1u);
  EXPECT_EQ(backend.finals()[0].success, 1);
  EXPECT_EQ(osc.sequence(id)->closings, 1);
}

// Looks that last an hour unless woken: the upload worker's wait for each
// image ends when it is downloaded, and the supervisor's look when the
// upload worker has ended, so the copy ends as soon as its closing does.
// The second file is held until the first photo is stored: the download
// worker still runs, and only the first download can wake the wait for it.
TEST_F(Supervision, LooksEndWhenWhatTheyWaitForHappens) {
  std::string second = standin::path_of(api.address_of(standin::make_images(images, 5)[1]));
  host.script(second, fault::held());
  auto opts = options({}, "100");
  opts.env["QUORVEL_TEST_WOKEN_LOOKS"] = "1";
  support::child c = support::spawn(opts);
  EXPECT_TRUE(osc.wait_for(standin::openstreetcam::photo_path, 1, std::chrono::seconds(60)));
  // The photo may come before the held request reaches its hold, which a
  // release ahead of it would not let go.
  EXPECT_TRUE(host.wait_held(second));
  host.release(second);
  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(backend.finals().size(), 1u);
  EXPECT_EQ(backend.finals()[0].success, 1);
  // The first photo went while the second file was held: that file was
  // asked for once, not again after the held request ran out of time.
  EXPECT_EQ(host.count(second), 1u);
}

// A stop while a worker's request is held: the worker hears the signal
// itself, its request is aborted and it ends before the supervisor's next
// look (looks here last until woken), which reads that end as the stop's,
// not as the run's own: no failed download, no ending of the uploads.
struct held_request {
  const char* name;
  bool closing;  // else the first link call
};
void PrintTo(const held_request& h, std::ostream* os) { *os << h.name; }

class EndAfterTheSignal : public Supervision, public testing::WithParamInterface<held_request> {};

TEST_P(EndAfterTheSignal, IsTheStops) {
  const std::string path = GetParam().closing ? standin::openstreetcam::close_path
                                              : standin::mapillary::model_path;
  standin::service& party = GetParam().closing ? static_cast<standin::service&>(osc) : api;
  party.script(path, fault::held());
  std::vector<std::string> extra;
  if (GetParam().closing) extra = {osc.add_sequence(), "3"};
  auto opts = options(extra, "100");
  opts.env["QUORVEL_TEST_WOKEN_LOOKS"] = "1";
  // The download worker's end must come first to be the one read.
  if (!GetParam().closing) opts.env["QUORVEL_TEST_LATE_UPLOAD_END"] = "1";
  support::child c = support::spawn(opts);
  bool held = party.wait_held(path);
  kill(c.pid, SIGTERM);
  auto result = support::finish(c, std::chrono::seconds(60));
  party.release(path);
  ASSERT_TRUE(held);
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_TRUE(logged(result, "[main_loop] Stopped by signal 15"));
  EXPECT_EQ(result.out.find("[main_loop] Downloading failed"), std::string::npos);
  EXPECT_EQ(result.out.find("[main_loop] Uploading"), std::string::npos);
  ASSERT_EQ(backend.finals().size(), 1u);
  EXPECT_EQ(backend.finals()[0].progress["errstr"], "Stopped by signal 15");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Held, EndAfterTheSignal,
                         testing::Values(held_request{"Closing", true},
                                         held_request{"LinkCall", false}),
                         [](const testing::TestParamInfo<held_request>& info) {
                           return std::string(info.param.name);
                         });
// clang-format on

// The looks before the loop's first report, counted exactly: that report
// is held, and a stop sent meanwhile ends the run at the next look. Only
// the closing, held too, is left to do, so the supervisor alone pauses.
TEST_F(Supervision, FirstReportOfTheLoopFollowsTheFourthLook) {
  std::string id = osc.add_sequence();
  osc.script(standin::openstreetcam::close_path, fault::held());
  backend.script(standin::backend::path, fault{}, 2);
  backend.script(standin::backend::path, fault::held());
  support::child c = support::spawn(options({id, "3"}, "100"));
  bool held = backend.wait_held(standin::backend::path);
  kill(c.pid, SIGTERM);
  backend.release(standin::backend::path);
  auto result = support::finish(c, std::chrono::seconds(60));
  osc.release(standin::openstreetcam::close_path);
  ASSERT_TRUE(held);
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.pauses(250), 4);
  // First contact, the report after the listing, the loop's, the stop's.
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].finished, 0);
  EXPECT_EQ(reports[3].finished, 1);
  EXPECT_EQ(reports[3].progress["errstr"], "Stopped by signal 15");
}

// The run ended by itself before the signal came: its status and verdict
// stand.
TEST_F(Supervision, SignalWhileTheVerdictIsRetriedKeepsItButCutsTheAttempts) {
  backend.refuse_final_reports(true);
  // The signal comes while the third attempt is under way.
  backend.hold_final_report(3);
  support::child c = support::spawn(options({}, "50"));  // 100 ms for each 5 s pause
  bool retried = backend.wait_held(standin::backend::path);
  kill(c.pid, SIGTERM);
  backend.release(standin::backend::path);
  auto result = support::finish(c, std::chrono::seconds(60));
  ASSERT_TRUE(retried);
  EXPECT_EQ(result.status, 0);
  auto sent = backend.finals();
  // The attempt under way when the signal came, then three more, 1 s apart.
  EXPECT_EQ(sent.size(), 6u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(r.progress["errstr"], "");
  }
  EXPECT_EQ(result.pauses(5000), 2);
  EXPECT_EQ(result.pauses(1000), 2);
  size_t finished = result.out.find("] [main_loop] Uploading finished\r\n");
  size_t signal = result.out.find(
      "] [main_loop] Signal 15 after the end of the run: its verdict stands\r\n");
  ASSERT_NE(signal, std::string::npos);
  EXPECT_LT(finished, signal);
  EXPECT_FALSE(logged(result, "[main_loop] Stopped by signal"));
  EXPECT_TRUE(logged(result, "[main_loop] No final report was acknowledged: the run succeeded"));
  EXPECT_TRUE(logged(result, "Program finished"));
}

// A copy that ended by itself keeps its status and verdict when a signal
// comes while its final report is under way: the attempt is aborted, and
// the next one is taken.
TEST_F(Supervision, SignalAfterACleanEndChangesNothing) {
  backend.hold_final_report(1);
  support::child c = support::spawn(options());
  bool held = backend.wait_held(standin::backend::path);
  kill(c.pid, SIGTERM);
  backend.release(standin::backend::path);
  auto result = support::finish(c, std::chrono::seconds(60));
  ASSERT_TRUE(held);
  EXPECT_EQ(result.status, 0);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(r.progress["errstr"], "");
  }
  EXPECT_EQ(backend.acknowledged().back().finished, 1);
  EXPECT_TRUE(logged(result, "[main_loop] Signal 15 after the end of the run: its verdict stands"));
  EXPECT_FALSE(logged(result, "[main_loop] Stopped by signal 15"));
  EXPECT_FALSE(logged(result, "[main_loop] To continue: start afresh"));
  EXPECT_TRUE(logged(result, "Program finished"));
}

TEST_F(Supervision, UploadsEndingFirstEndTheRunWhileTheDownloaderWaits) {
  // With the uploads stuck at 0 the downloader resolves and fetches ten
  // images, then waits for the upload position for good. The first upload
  // is held until a report counts the ten.
  api.add_sequence("SEQ", standin::make_images(images = 20, 5));
  fault first = standin::openstreetcam::outage(500);
  first.what = standin::mishap::held;
  osc.script(standin::openstreetcam::photo_path, first);
  osc.script(standin::openstreetcam::photo_path, standin::openstreetcam::outage(500), 9);
  support::child c = support::spawn(options());
  EXPECT_TRUE(osc.wait_held(standin::openstreetcam::photo_path));
  EXPECT_TRUE(support::eventually(
      [&] {
        for (const auto& r : backend.reports())
          if (r.progress["images_downloaded"] == 10) return true;
        return false;
      },
      std::chrono::seconds(60)));
  osc.release(standin::openstreetcam::photo_path);
  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(logged(result, "[main_loop] Uploading failed"));
  EXPECT_FALSE(logged(result, "[main_loop] Downloading failed"));
  // The download worker, waiting for good, is ended before the verdict.
  EXPECT_TRUE(logged(result, "[dl] Downloading thread finished, 10/20 images downloaded"));
  EXPECT_LT(result.out.find("[dl] Downloading thread finished"),
            result.out.find("[progress] OK", result.out.find("[main_loop] Uploading failed")));
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, 0);
  EXPECT_EQ(sent[0].progress["images_downloaded"], 10);
  EXPECT_EQ(sent[0].progress["images_uploaded"], 0);
  EXPECT_EQ(sent[0].progress["errstr"], "Failed to upload image 0, server returned code 500");
  EXPECT_EQ(api.count(standin::mapillary::model_path), 1u);
  EXPECT_TRUE(logged(result, "Program finished"));
}

TEST_F(Supervision, FailedRunWithoutAFailureTextReportsUnknownError) {
  // A resolution that succeeds after a failure clears the text; its reply
  // then carries no address, which ends the downloader at once.
  api.script(standin::mapillary::model_path, fault::reply(500, "busy"));
  auto all = standin::make_images(images, 5);
  std::string graph = "{\"jsonGraph\":{\"imageByKey\":{";
  for (size_t i = 0; i < all.size(); ++i) {
    graph += (i ? ",\"" : "\"") + all[i].key +
             "\":{\"height\":{\"$type\":\"atom\",\"value\":3000},"
             "\"width\":{\"$type\":\"atom\",\"value\":4000},"
             "\"original_url\":{\"$type\":\"atom\",\"value\":\"\"},"
             "\"captured_at\":{\"$type\":\"atom\",\"value\":1563720985559}}";
  }
  api.serve_model(graph + "}}}");
  auto result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(logged(result, "[dl] Impossible error"));
  EXPECT_TRUE(logged(result, "[main_loop] Downloading failed"));
  EXPECT_FALSE(logged(result, "[main_loop] Uploading failed"));
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, 0);
  EXPECT_EQ(sent[0].progress["errstr"], "Unknown error");
  EXPECT_EQ(osc.count(standin::openstreetcam::create_path), 0u);
}

}  // namespace
