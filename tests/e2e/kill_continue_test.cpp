// A run killed outright at three points, or stopped by SIGTERM or SIGINT,
// then continued the way an operator does: arguments 6 and 7 from the last
// report's "osc_sequence_id" and "images_uploaded". The destination must end
// up holding every photo exactly once at its index, in one sequence, closed
// once. A stopped run tells the coordinating service that the task has
// ended, with the counters as they stand: those are the figures to continue
// from. A stop aborts the main thread's request in flight; a second signal
// ends the process at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using namespace std::chrono_literals;

constexpr int count = 23;

class KillAndContinue : public testing::Test, public support::stand_ins {
 public:
  KillAndContinue() : stand_ins(16 * 1024) {}
  void SetUp() override {
    images = standin::make_images(count, 77);
    api.add_sequence("SEQ", images);
  }

  support::run_options options(const std::string& task, std::vector<std::string> extra = {}) {
    return worker_options(support::worker_arguments(task, std::move(extra)), "100");
  }

  // Starts task T1 and sends it signal once ready() holds; then lets go
  // what the stand-ins hold, when told what.
  support::outcome signal_when(int signal, const std::function<bool()>& ready,
                               const std::function<void()>& then = {}) {
    support::child c = support::spawn(options("T1"));
    bool reached = support::eventually(ready, 60s);
    kill(c.pid, signal);
    if (then) then();
    auto result = support::finish(c, 60s);
    EXPECT_TRUE(reached);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Starts a run, kills it once ready() holds, and returns its last report.
  standin::report kill_when(const std::function<bool()>& ready) {
    auto killed = signal_when(SIGKILL, ready);
    EXPECT_EQ(killed.status, -SIGKILL);
    std::string log = dir.read("log/quorvel_T1.log");
    EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0)
        << "the killed run's log ends inside a line";
    auto reports = backend.reports();
    return reports.empty() ? standin::report{} : reports.back();
  }

  support::outcome continue_from(const standin::report& last) {
    std::string id = last.progress.value("osc_sequence_id", "");
    std::string uploaded = std::to_string(last.progress.value("images_uploaded", 0));
    return support::run(options("T2", {id, uploaded}));
  }

  // The continuation T2 ended the copy.
  void expect_complete_copy() {
    auto reports = backend.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().task_id, "T2");
    stand_ins::expect_complete_copy({.sent_once = false});
    auto sequences = osc.sequences();
    ASSERT_EQ(sequences.size(), 1u);
    for (const auto& [index, photo] : sequences[0].photos)
      EXPECT_EQ(photo.filename, images.at(static_cast<size_t>(index)).key + ".jpg");
  }

  size_t photos_stored() const {
    auto sequences = osc.sequences();
    return sequences.empty() ? 0 : sequences[0].photos.size();
  }

  // The log of task T1 ends with the stop and "Program finished".
  void expect_stop_logged(int signal) {
    std::string log = dir.read("log/quorvel_T1.log");
    std::string stopped = "] [main_loop] Stopped by signal " + std::to_string(signal) + "\r\n";
    std::string finished = "] Program finished\r\n";
    size_t at = log.find(stopped);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, log.rfind(finished));
    ASSERT_GE(log.size(), finished.size());
    EXPECT_EQ(log.substr(log.size() - finished.size()), finished);
  }

  // Holds the upload of photo held_at; ready once it is held and a report
  // counts the photos before it, as an operator would read them.
  void hold_upload() {
    osc.script(openstreetcam::photo_path, fault{}, held_at);
    osc.script(openstreetcam::photo_path, fault::held());
  }
  bool upload_held() const {
    if (!osc.wait_held(openstreetcam::photo_path, 1, 0ms)) return false;
    auto reports = backend.reports();
    return !reports.empty() && reports.back().progress["images_uploaded"] == held_at;
  }
  static constexpr int held_at = 9;
};

TEST_F(KillAndContinue, BeforeTheSequenceIsCreated) {
  osc.script(openstreetcam::create_path, fault::stalled());
  auto last = kill_when([&] { return osc.count(openstreetcam::create_path) == 1; });
  EXPECT_EQ(last.progress["osc_sequence_id"], "");
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
}

TEST_F(KillAndContinue, InTheMiddleOfTheUploads) {
  // The kill lands while photo 9 is on its way; it is never stored.
  hold_upload();
  auto last = kill_when([&] { return upload_held(); });
  EXPECT_NE(last.progress["osc_sequence_id"], "");
  EXPECT_EQ(last.progress["images_uploaded"], held_at);
  EXPECT_EQ(photos_stored(), static_cast<size_t>(held_at));
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
}

TEST_F(KillAndContinue, BetweenTheLastUploadAndTheClosing) {
  osc.script(openstreetcam::close_path, fault::stalled());
  auto last = kill_when([&] {
    if (osc.count(openstreetcam::close_path) == 0) return false;
    // The reports go on while the closing hangs; wait for one that counts
    // every upload, as an operator would read it.
    auto reports = backend.reports();
    return !reports.empty() && reports.back().progress["images_uploaded"] == count;
  });
  EXPECT_EQ(last.progress["images_uploaded"], count);
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
  // The continued run only closed: nothing was listed for download again.
  EXPECT_EQ(osc.count(openstreetcam::photo_path), static_cast<size_t>(count));
}

TEST_F(KillAndContinue, SigtermAmongTheUploadsReportsTheFiguresToContinueFrom) {
  // The stop comes while photo 9 is on its way, held for good.
  hold_upload();
  // Unacknowledged, the stop's report is tried three times, 1 s apart.
  backend.refuse_final_reports(true);
  auto stopped = signal_when(SIGTERM, [&] { return upload_held(); });
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  expect_stop_logged(SIGTERM);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(stopped.pauses(1000), 2);
  const standin::report& last = sent.back();
  EXPECT_EQ(last.success, 0);
  EXPECT_EQ(last.progress["errstr"], "Stopped by signal 15");
  EXPECT_EQ(last.progress["osc_sequence_id"], osc.sequences().at(0).id);
  EXPECT_EQ(last.progress["images_uploaded"], held_at);
  EXPECT_EQ(photos_stored(), static_cast<size_t>(held_at));
  EXPECT_EQ(osc.count(openstreetcam::close_path), 0u);

  backend.refuse_final_reports(false);
  EXPECT_EQ(continue_from(last).status, 0);
  expect_complete_copy();
}

// Before the workers run, a stop is honoured as soon as the request or the
// pause at hand is over: nothing further is asked of any service.
struct early_stop {
  std::string name;
  std::function<void(KillAndContinue&)> arrange;
  std::function<bool(const KillAndContinue&)> ready;
  std::function<void(KillAndContinue&)> release;  // once the signal is sent
  size_t reports;                                 // the final one included
};

void PrintTo(const early_stop& c, std::ostream* os) { *os << c.name; }

class EarlyStop : public KillAndContinue, public testing::WithParamInterface<early_stop> {};

TEST_P(EarlyStop, SigintBeforeTheListingEnds) {
  const early_stop& c = GetParam();
  c.arrange(*this);
  auto result = signal_when(
      SIGINT, [&] { return c.ready(*this); }, [&] { c.release(*this); });
  EXPECT_EQ(result.status, 128 + SIGINT);
  expect_stop_logged(SIGINT);
  EXPECT_EQ(api.count(mapillary::sequences_path), 1u);
  EXPECT_EQ(api.count(mapillary::model_path), 0u);
  EXPECT_EQ(host.requests().size(), 0u);
  EXPECT_EQ(osc.requests().size(), 0u);
  EXPECT_EQ(backend.count(standin::backend::path), c.reports);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, 0);
  EXPECT_EQ(sent[0].progress["errstr"], "Stopped by signal 2");
  EXPECT_EQ(sent[0].progress["images_uploaded"], 0);
  EXPECT_EQ(result.pauses(1000), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stop, EarlyStop,
    testing::Values(
        early_stop{"DuringTheListingRequest",
                   [](KillAndContinue& t) {
                     t.api.script(mapillary::sequences_path, fault::held());
                   },
                   [](const KillAndContinue& t) {
                     return t.api.wait_held(mapillary::sequences_path, 1, 0ms);
                   },
                   [](KillAndContinue& t) { t.api.release(mapillary::sequences_path); },
                   2},
        // The listing fails once; the signal lands in the report of the
        // failure, and no second listing follows.
        early_stop{"AfterAFailedListing",
                   [](KillAndContinue& t) {
                     t.api.script(mapillary::sequences_path, fault::reply(500, "busy"));
                     t.backend.script(standin::backend::path, fault{});
                     t.backend.script(standin::backend::path, fault::held());
                   },
                   [](const KillAndContinue& t) {
                     return t.backend.wait_held(standin::backend::path, 1, 0ms);
                   },
                   [](KillAndContinue& t) { t.backend.release(standin::backend::path); },
                   3}),
    [](const testing::TestParamInfo<early_stop>& info) { return info.param.name; });
// clang-format on

// A stop aborts the main thread's request in flight, whatever holds it,
// and sends its own report at once; the signals differ from row to row.
struct held_request {
  std::string name;
  int signal;
  std::function<void(KillAndContinue&)> hold;
  std::function<bool(const KillAndContinue&)> held;
  std::string tag;  // of the aborted request's log line
};

void PrintTo(const held_request& c, std::ostream* os) { *os << c.name; }

class HeldRequest : public KillAndContinue, public testing::WithParamInterface<held_request> {};

TEST_P(HeldRequest, StopAbortsItAndReportsAtOnce) {
  const held_request& c = GetParam();
  c.hold(*this);
  auto result = signal_when(c.signal, [&] { return c.held(*this); });
  EXPECT_EQ(result.status, 128 + c.signal);
  expect_stop_logged(c.signal);
  std::string stopped = "Stopped by signal " + std::to_string(c.signal);
  auto log = support::messages(dir.read("log/quorvel_T1.log"));
  // The aborted request's line comes before the stop's (the workers may
  // log in between), and it is the only failure of its kind.
  auto at = std::find(log.begin(), log.end(), "[main_loop] " + stopped);
  ASSERT_NE(at, log.end());
  auto aborted = std::find_if(log.begin(), at, [&](const std::string& m) {
    return m.rfind(c.tag + " Curl returned: ", 0) == 0;
  });
  ASSERT_NE(aborted, at) << "no failed request before the stop";
  // It says the request was given up for the stop, not that it failed.
  std::string abandoned = ", request abandoned for the stop by signal " + std::to_string(c.signal);
  EXPECT_NE(aborted->find(" Curl returned: Callback aborted"), std::string::npos) << *aborted;
  EXPECT_TRUE(aborted->size() > abandoned.size() &&
              aborted->compare(aborted->size() - abandoned.size(), abandoned.size(), abandoned) ==
                  0)
      << *aborted;
  EXPECT_EQ(support::count_messages(log, c.tag + " Curl returned: "), 1);
  // Nothing else is tried once the stop has come: no other request of the
  // main thread fails before the stop's line (the workers' requests under
  // way are aborted then).
  EXPECT_EQ(std::count_if(log.begin(), at,
                          [](const std::string& m) {
                            return m.find(" Curl returned: ") != std::string::npos &&
                                   (m.rfind("[progress] ", 0) == 0 ||
                                    m.rfind("[sequence] ", 0) == 0);
                          }),
            1);
  // The stop's own report is not aborted: lumicart takes it at the first try.
  auto taken = backend.acknowledged();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back().finished, 1);
  EXPECT_EQ(taken.back().progress["errstr"], stopped);
  EXPECT_EQ(backend.finals().size(), 1u);
  EXPECT_EQ(result.pauses(1000), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stop, HeldRequest,
    testing::Values(
        held_request{"FirstContact", SIGINT,
                     [](KillAndContinue& t) {
                       t.backend.script(standin::backend::path, fault::held());
                     },
                     [](const KillAndContinue& t) {
                       return t.backend.wait_held(standin::backend::path, 1, 0ms);
                     },
                     "[progress]"},
        held_request{"Listing", SIGHUP,
                     [](KillAndContinue& t) {
                       t.api.script(mapillary::sequences_path, fault::held());
                     },
                     [](const KillAndContinue& t) {
                       return t.api.wait_held(mapillary::sequences_path, 1, 0ms);
                     },
                     "[sequence]"},
        // A report of the supervision loop, while an upload is held and
        // the download worker waits for it (with photo 9 held it downloads
        // 20, two batches of links), so that the stop's lines are the last
        // of the log.
        held_request{"ReportAmongTheUploads", SIGTERM,
                     [](KillAndContinue& t) {
                       t.hold_upload();
                       t.backend.hold_first_report_counting(KillAndContinue::held_at);
                     },
                     [](const KillAndContinue& t) {
                       return t.osc.wait_held(openstreetcam::photo_path, 1, 0ms) &&
                              t.backend.wait_held(standin::backend::path, 1, 0ms) &&
                              t.dir.read("log/quorvel_T1.log")
                                      .find("] [dl] 20/23, ") !=
                                  std::string::npos;
                     },
                     "[progress]"}),
    [](const testing::TestParamInfo<held_request>& info) { return info.param.name; });
// clang-format on

// A second signal ends the process at once and by that signal, with one
// line in the log file and on standard output.
TEST_F(KillAndContinue, SecondSignalEndsTheProcessAtOnceByThatSignal) {
  struct row {
    int first, second;
  } rows[] = {{SIGTERM, SIGTERM}, {SIGHUP, SIGINT}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.second);
    support::scratch_dir run_dir;
    standin::backend stalled_backend;
    // The stop's report is never answered; without the second signal the
    // worker would wait out the handle's time limit three times.
    stalled_backend.script(standin::backend::path, fault{});
    stalled_backend.script(standin::backend::path, fault::stalled());
    api.clear_script();
    api.script(mapillary::sequences_path, fault::stalled());
    support::run_options o = options("T1");
    o.cwd = run_dir.path();
    o.env = support::worker_environment(stalled_backend.base(), api.base(), osc.base(), "100");
    // However soon the second comes, it is a second stop.
    o.env["QUORVEL_TEST_STOP_CLOCK"] = "leaping";
    size_t listed = api.count(mapillary::sequences_path);
    support::child c = support::spawn(o);
    ASSERT_TRUE(api.wait_for(mapillary::sequences_path, listed + 1, 30s));
    kill(c.pid, r.first);
    EXPECT_TRUE(stalled_backend.wait_for(standin::backend::path, 2, 30s));
    std::string before = support::local_stamp(support::stamp_clock::precise);
    kill(c.pid, r.second);
    auto result = support::finish(c, 30s);
    std::string after = support::local_stamp(support::stamp_clock::precise);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, -r.second);
    std::string log = run_dir.read("log/quorvel_T1.log");
    std::string first = "] [main_loop] Stopped by signal " + std::to_string(r.first) + "\r\n";
    EXPECT_NE(log.find(first), std::string::npos);
    EXPECT_EQ(log.find("Program finished"), std::string::npos);
    std::string line = "] [main_loop] Second signal " + std::to_string(r.second) +
                       ", ending at once\r\n";
    for (const std::string* out : {&log, &result.out}) {
      ASSERT_GE(out->size(), line.size() + 10);
      size_t at = out->size() - line.size();
      EXPECT_EQ(out->substr(at), line) << "not the last line";
      size_t start = out->rfind("\r\n", at);
      start = start == std::string::npos ? 0 : start + 2;
      ASSERT_EQ(at - start, 9u);
      // The stamp is local time, like every other line's.
      std::string stamp = out->substr(start, 11);
      EXPECT_TRUE((before <= stamp && stamp <= after) || before > after)
          << stamp << " is not between " << before << " and " << after;
    }
  }
}

// GNU timeout sends its signal to the worker and again to its process
// group: the same signal again within a second is the same stop, which
// ends with its report and status; another signal, or the same one a
// second later, still ends the process at once. The stop clock of the
// test build stands still or leaps, so that no row depends on how soon
// the second signal comes; the second goes only once the stop's report is
// under way (held by lumicart), as two signals sent together may arrive
// as one.
TEST_F(KillAndContinue, SameSignalTwiceWithinASecondIsOneStop) {
  struct row {
    std::string name;
    int first, second;
    std::string clock;
    int status;  // -signal: ended at once by it
  } rows[] = {
      {"SameSignalAtOnce", SIGTERM, SIGTERM, "still", 128 + SIGTERM},
      {"SameSignalAfterASecond", SIGTERM, SIGTERM, "leaping", -SIGTERM},
      {"AnotherSignalAtOnce", SIGHUP, SIGINT, "still", -SIGINT},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    support::scratch_dir run_dir;
    standin::backend own_backend;
    own_backend.script(standin::backend::path, fault{});
    own_backend.script(standin::backend::path, fault::held());
    api.clear_script();
    api.script(mapillary::sequences_path, fault::stalled());
    support::run_options o = options("T1");
    o.cwd = run_dir.path();
    o.env = support::worker_environment(own_backend.base(), api.base(), osc.base(), "100");
    o.env["QUORVEL_TEST_STOP_CLOCK"] = r.clock;
    size_t listed = api.count(mapillary::sequences_path);
    support::child c = support::spawn(o);
    ASSERT_TRUE(api.wait_for(mapillary::sequences_path, listed + 1, 30s));
    kill(c.pid, r.first);
    EXPECT_TRUE(own_backend.wait_held(standin::backend::path));
    kill(c.pid, r.second);
    own_backend.release(standin::backend::path);
    auto result = support::finish(c, 60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, r.status);
    std::string log = run_dir.read("log/quorvel_T1.log");
    std::string stopped = "] [main_loop] Stopped by signal " + std::to_string(r.first) + "\r\n";
    EXPECT_NE(log.find(stopped), std::string::npos) << log;
    bool one_stop = r.status > 0;
    EXPECT_EQ(log.find("Second signal") == std::string::npos, one_stop) << log;
    EXPECT_EQ(log.find("Program finished") != std::string::npos, one_stop) << log;
    if (one_stop) {
      auto finals = own_backend.finals();
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals[0].progress["errstr"], "Stopped by signal " + std::to_string(r.first));
    }
  }
}

// With lumicart taking in the stop's reports and never answering them, the
// stop tries its own three times, each within its bound of 10 s rather
// than a report's usual 30 s. Limits a fifth of the shipped ones: 6 s for a
// report, 2 s for each of the stop's attempts. The reports of the run are
// answered, so no limit but the stop's ends a request, however loaded the
// machine.
TEST_F(KillAndContinue, StopReportsAreCutShortWhenTheServiceStalls) {
  hold_upload();
  backend.hold_final_reports(true);
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_TIME_DIVISOR"] = "5";
  support::child c = support::spawn(o);
  bool held = support::eventually([&] { return upload_held(); }, 60s);
  kill(c.pid, SIGTERM);
  auto result = support::finish(c, 60s);
  ASSERT_TRUE(held);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_TRUE(backend.wait_held(standin::backend::path, 3, 0ms));
  EXPECT_EQ(backend.finals().size(), 3u);
  expect_stop_logged(SIGTERM);
  std::string log = dir.read("log/quorvel_T1.log");
  const std::string timed_out = "] [progress] Curl returned: Operation timed out after ";
  int attempts = 0;
  for (size_t at = log.find(timed_out); at != std::string::npos;
       at = log.find(timed_out, at + 1), ++attempts) {
    long elapsed = std::strtol(log.c_str() + at + timed_out.size(), nullptr, 10);
    // libcurl's figure may fall a few milliseconds short of the limit; the
    // usual limit's would be 6000.
    EXPECT_GE(elapsed, 1950);
    EXPECT_LT(elapsed, 5000) << "a stop's report waited out the usual limit";
  }
  EXPECT_EQ(attempts, 3);
}

}  // namespace
