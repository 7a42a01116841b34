// A stop at every step of a run where the worker waits on something, and
// the end of the supervisor's wait for an upload worker that outlives the
// download worker. Each step is held by a stand-in or by the test build
// (a pause or a report that lasts until the signal has come), so the signal always
// lands where the case says. The figures of the last report are the ones
// to continue from: the continuation completes the sequence with every
// photo once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using namespace std::chrono_literals;

constexpr int count = 6;

class Held : public testing::Test, public support::stand_ins {
 public:
  Held() : stand_ins(8192) {}
  void SetUp() override {
    images = standin::make_images(count, 53);
    api.add_sequence("SEQ", images);
  }

  support::run_options options(const std::string& task, std::vector<std::string> extra = {}) {
    return worker_options(support::worker_arguments(task, std::move(extra)), "1000");
  }

  // Image 2 cannot be had: the download worker gives up after two images.
  // The upload worker stores photo 0, fails photo 1 once and then hangs in
  // its second attempt.
  void downloads_end_while_uploads_retry() {
    host.script(image_2(), fault::reply(404, "gone"), 10);
    osc.script(openstreetcam::photo_path, fault{});
    osc.script(openstreetcam::photo_path, openstreetcam::outage(500));
    osc.script(openstreetcam::photo_path, fault::stalled());
  }
  bool upload_hangs() const { return osc.count(openstreetcam::photo_path) == 3; }

  // As above, but image 2's first request is held until photo 1 hangs:
  // downloads that failed before the sequence was created would leave the
  // upload worker waiting for its naming report, which the supervisor
  // sends only between the pauses of its wait that the test holds.
  void downloads_end_once_uploads_hang() {
    host.script(image_2(), fault::held());
    downloads_end_while_uploads_retry();
  }
  bool upload_hangs_with_image_2_let_go() {
    if (!upload_hangs()) return false;
    if (host.held(image_2()) == 1 && !image_2_let_go) {
      host.release(image_2());
      image_2_let_go = true;
    }
    return image_2_let_go;
  }
  std::string image_2() const { return standin::path_of(api.address_of(images[2])); }
  bool image_2_let_go = false;

  // Runs the child until its standard error holds held (when not empty)
  // and ready() holds, then does act(); returns everything it printed.
  support::outcome run_until(support::child c, const std::string& held,
                             const std::function<bool()>& ready,
                             const std::function<void(pid_t)>& act) {
    support::outcome early;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    bool ended = false;
    while ((!held.empty() && early.err.find(held) == std::string::npos) || !ready()) {
      if (ended || std::chrono::steady_clock::now() > deadline) break;
      support::read_more_err(c, early.err);
      pollfd one{c.out_fd, POLLIN, 0};
      if (poll(&one, 1, 2) <= 0) continue;
      ssize_t got = read(c.out_fd, buffer, sizeof buffer);
      if (got > 0) early.out.append(buffer, static_cast<size_t>(got));
      else ended = true;
    }
    bool reached = (held.empty() || early.err.find(held) != std::string::npos) && ready();
    EXPECT_TRUE(reached) << early.err;
    act(c.pid);
    support::outcome rest = support::finish(c, 60s);
    EXPECT_FALSE(rest.timed_out);
    rest.out = early.out + rest.out;
    rest.err = early.err + rest.err;
    return rest;
  }

  // Each of lines begins a message of the log, in this order, and
  // "Program finished" is the last.
  void expect_logged_in_order(const std::vector<std::string>& lines) {
    auto all = support::messages(dir.read("log/quorvel_T1.log"));
    size_t at = 0;
    for (const std::string& line : lines) {
      while (at < all.size() && all[at].rfind(line, 0) != 0) ++at;
      EXPECT_LT(at, all.size()) << "no \"" << line << "\" in its place";
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "Program finished");
  }

  void continue_from(const standin::report& last) {
    auto result = support::run(
        options("T2", {last.progress.value("osc_sequence_id", ""),
                       std::to_string(last.progress.value("images_uploaded", -1))}));
    EXPECT_EQ(result.status, 0);
    expect_complete_copy();
    auto reports = backend.reports();
    EXPECT_EQ(reports.back().task_id, "T2");
    EXPECT_EQ(reports.back().success, 1);
  }
};

// The cut: the upload worker is ended before the figures are read, so
// that the final report holds what the destination holds.
TEST_F(Held, UploadWorkerOutlivingTheWaitForItIsEndedBeforeTheFigures) {
  downloads_end_while_uploads_retry();
  // The download worker's first pause lasts until photo 1 hangs, so that
  // it gives up only then.
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_PAUSE"] = "3000";
  auto result = run_until(
      support::spawn(o), "[held] 3000\n", [&] { return upload_hangs(); },
      [&](pid_t) { std::ofstream(dir.path() + "/release"); });
  EXPECT_EQ(result.status, 0);
  expect_logged_in_order({"[ul] 1/6, ", "[ul] Making another attempt to upload...",
                          "[dl] Downloading thread finished, 2/6 images downloaded",
                          "[main_loop] Downloading failed"});
  // The wait ran out; the upload worker, its upload aborted, ended then.
  auto all = support::messages(dir.read("log/quorvel_T1.log"));
  EXPECT_EQ(support::count_messages(all, "[ul] Uploading thread finished, 1/6 images uploaded"), 1);
  EXPECT_EQ(support::count_messages(all, "[main_loop] Uploading"), 0);
  expect_logged_in_order({"[main_loop] Downloading failed", "[ul] Uploading thread finished",
                          "[progress] OK", "[main_loop] To continue: "});
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 3u);
  EXPECT_EQ(osc.sequences().at(0).photos.size(), 1u);
  EXPECT_EQ(result.pauses(1000), 20);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  const standin::report& last = sent[0];
  EXPECT_EQ(last.success, 0);
  EXPECT_EQ(last.progress["errstr"], "Failed to download image 2, server returned code 404");
  EXPECT_EQ(last.progress["images_discovered"], count);
  EXPECT_EQ(last.progress["images_downloaded"], 2);
  EXPECT_EQ(last.progress["images_uploaded"], 1);
  EXPECT_EQ(last.progress["osc_sequence_id"], osc.sequences().at(0).id);
  EXPECT_EQ(osc.count(openstreetcam::close_path), 0u);
  continue_from(last);
}

// A stop during the start, before the log file is made, leaves none: that
// file would refuse the task id for ever.
TEST_F(Held, StopBeforeTheLogFileLeavesNone) {
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_START"] = "1";
  auto result = run_until(
      support::spawn(o), "[held] start\n", [] { return true; },
      [](pid_t pid) { kill(pid, SIGTERM); });
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_FALSE(dir.exists("log/quorvel_T1.log"));
  EXPECT_EQ(result.out, "Stopped by signal 15 before the log file was made\r\n");
  EXPECT_EQ(backend.requests().size(), 0u);
}

// An interrupt that the parent ignores, as a shell does for a background
// job, stays ignored: the run goes on to its end.
TEST_F(Held, AnInterruptTheParentIgnoresStaysIgnored) {
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_START"] = "1";
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &before);
  support::child c = support::spawn(o);
  sigaction(SIGINT, &before, nullptr);
  auto result = run_until(
      c, "[held] start\n", [] { return true; },
      [&](pid_t pid) {
        kill(pid, SIGINT);
        std::ofstream(dir.path() + "/release");
      });
  EXPECT_EQ(result.status, 0);
  auto all = support::messages(dir.read("log/quorvel_T1.log"));
  EXPECT_EQ(support::count_messages(all, "[main_loop] Stopped by signal"), 0);
  expect_complete_copy();
}

// The workers hear the signal themselves: with the main thread held before
// it tells them to end, the photo under way at the signal is answered (or
// aborted) and no further photo is sent.
TEST_F(Held, WorkersHearTheSignalBeforeTheyAreToldToEnd) {
  osc.script(openstreetcam::photo_path, fault{}, 2);
  osc.script(openstreetcam::photo_path, fault::held());
  osc.script(openstreetcam::photo_path, fault::held());  // photo 3, were it sent
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_WORKERS_END"] = "1";
  auto result = run_until(
      support::spawn(o), "", [&] { return osc.wait_held(openstreetcam::photo_path, 1, 0ms); },
      [&](pid_t pid) {
        kill(pid, SIGTERM);
        EXPECT_TRUE(support::eventually([&] { return dir.exists("held-workers-end"); }, 30s));
        osc.release(openstreetcam::photo_path);
        // Either the upload worker ends, or it sends photo 3.
        EXPECT_TRUE(support::eventually(
            [&] {
              return dir.read("log/quorvel_T1.log").find("[ul] Uploading thread finished") !=
                         std::string::npos ||
                     osc.wait_held(openstreetcam::photo_path, 2, 0ms);
            },
            30s));
        std::ofstream(dir.path() + "/release");
      });
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 3u);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].progress["errstr"], "Stopped by signal 15");
  int uploaded = sent[0].progress["images_uploaded"];
  ASSERT_EQ(osc.sequences().size(), 1u);
  size_t stored = osc.sequences()[0].photos.size();
  // The photo under way may have been stored with its reply lost.
  EXPECT_TRUE(stored == static_cast<size_t>(uploaded) ||
              stored == static_cast<size_t>(uploaded) + 1)
      << stored << " stored, " << uploaded << " counted";
}

// A copy that ended by itself is judged by its flags, even when a signal
// comes before the supervisor looks at them: its verdict and status are
// its own, and the signal is only logged.
TEST_F(Held, CopyThatEndedBeforeASignalIsJudgedByItsFlags) {
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_ENDED_LOOK"] = "1";
  auto result = run_until(
      support::spawn(o), "[held] look\n", [] { return true; },
      [](pid_t pid) { kill(pid, SIGTERM); });
  EXPECT_EQ(result.status, 0);
  expect_logged_in_order({"[ul] Uploading thread finished, 6/6", "[main_loop] Uploading finished",
                          "[main_loop] Signal 15 after the end of the run: its verdict stands"});
  EXPECT_EQ(dir.read("log/quorvel_T1.log").find("Stopped by signal"), std::string::npos);
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, 1);
  EXPECT_EQ(sent[0].progress["images_uploaded"], count);
  expect_complete_copy();
}

// The last photo, delivered and its download worker ended between the
// upload side's two reads of a look (the worker's flag, then the entry's),
// is uploaded: the flag read first still said the worker was under way.
TEST_F(Held, LastPhotoDeliveredBetweenTheUploadSidesReadsIsUploaded) {
  std::string last = standin::path_of(api.address_of(images[count - 1]));
  host.script(last, fault::held());
  support::run_options o = options("T1");
  o.env["QUORVEL_TEST_HOLD_LAST_LOOK"] = "1";
  auto result = run_until(
      support::spawn(o), "[held] last look\n", [&] { return host.wait_held(last, 1, 0ms); },
      [&](pid_t) { host.release(last); });
  EXPECT_EQ(result.status, 0);
  expect_logged_in_order({"[dl] Downloading thread finished, 6/6",
                          "[ul] Uploading thread finished, 6/6", "[main_loop] Uploading finished"});
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, 1);
  expect_complete_copy();
}

// Where the signal lands, and what the stop's report then shows.
struct stop_case {
  std::string name;
  std::function<void(Held&, support::run_options&)> arrange;
  std::string held;  // the pause that the signal ends, or "": a report held until it came
  std::function<bool(Held&)> ready;
  std::vector<std::string> logged;  // before the stop, in this order
  size_t reports;                   // received in all, the stop's included; 0: any
  size_t listings;
  int discovered, downloaded, uploaded;  // downloaded -1: any
  size_t link_calls = 0;                 // when nothing was downloaded
  // After the signal, before what the stand-ins hold is let go.
  std::function<void(Held&)> after_signal = {};
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class StopAt : public Held, public testing::WithParamInterface<stop_case> {};

// From the signal on no worker starts a remote operation; both have ended
// before the figures are read, and the figures are logged before the
// stop's report is tried. The report, the log and the destination agree.
TEST_P(StopAt, EndsWithTheStopsReportAndItsFigures) {
  const stop_case& c = GetParam();
  support::run_options o = options("T1");
  c.arrange(*this, o);
  if (!c.held.empty()) o.env["QUORVEL_TEST_HOLD_PAUSE"] = c.held;
  size_t destination_requests = 0;
  auto result = run_until(
      support::spawn(o), c.held.empty() ? "" : "[held] " + c.held + "\n",
      [&] { return c.ready(*this); },
      [&](pid_t pid) {
        destination_requests = osc.requests().size();
        kill(pid, SIGTERM);
        if (c.after_signal) c.after_signal(*this);
        backend.release(standin::backend::path);
      });
  EXPECT_EQ(result.status, 128 + SIGTERM);
  std::vector<std::string> lines = c.logged;
  lines.emplace_back("[main_loop] Stopped by signal 15");
  lines.emplace_back("[main_loop] To continue: ");
  lines.emplace_back("[progress] ");
  expect_logged_in_order(lines);
  auto all = support::messages(dir.read("log/quorvel_T1.log"));
  auto stopped = std::find(all.begin(), all.end(), "[main_loop] Stopped by signal 15");
  ASSERT_NE(stopped, all.end());
  ASSERT_NE(stopped + 1, all.end());
  EXPECT_EQ(stopped[1].rfind("[main_loop] To continue: ", 0), 0u) << stopped[1];
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& m) { return m.find("did not end") != m.npos; }),
            0);
  // The workers, when started, ended before the stop was logged.
  for (const char* worker :
       {"[dl] Downloading thread finished", "[ul] Uploading thread finished"}) {
    auto ended = std::find_if(all.begin(), all.end(),
                              [&](const std::string& m) { return m.rfind(worker, 0) == 0; });
    if (ended != all.end()) {
      EXPECT_LT(ended, stopped) << worker;
    }
  }
  // The one worker that meets the destination made no request after the
  // signal.
  EXPECT_EQ(osc.requests().size(), destination_requests);
  if (c.reports != 0) {
    EXPECT_EQ(backend.count(standin::backend::path), c.reports);
  }
  EXPECT_EQ(api.count(mapillary::sequences_path), c.listings);
  if (c.downloaded == 0) {
    EXPECT_EQ(api.count(mapillary::model_path), c.link_calls);
    EXPECT_EQ(host.requests().size() + osc.requests().size(), 0u);
  }
  auto sent = backend.finals();
  ASSERT_EQ(sent.size(), 1u);
  const standin::report& last = sent[0];
  EXPECT_EQ(last.success, 0);
  EXPECT_EQ(last.progress["errstr"], "Stopped by signal 15");
  EXPECT_EQ(last.progress["images_discovered"], c.discovered);
  if (c.downloaded >= 0) {
    EXPECT_EQ(last.progress["images_downloaded"], c.downloaded);
  }
  EXPECT_EQ(last.progress["images_uploaded"], c.uploaded);
  // What the destination holds is what the report counts.
  std::string id = last.progress.value("osc_sequence_id", "");
  std::string to_continue = stopped[1].substr(std::string("[main_loop] To continue: ").size());
  if (id.empty()) {
    EXPECT_EQ(to_continue, "start afresh");
  } else {
    EXPECT_EQ(to_continue, id + " " + std::to_string(c.uploaded));
    size_t stored = 0;
    for (const auto& sequence : osc.sequences())
      if (sequence.id == id) stored = sequence.photos.size();
    EXPECT_EQ(stored, static_cast<size_t>(c.uploaded));
  }
  continue_from(last);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stop, StopAt,
    testing::Values(
        // The coordinating service is down: it takes the first report in
        // and would answer 502 only once the signal has come; the stop
        // aborts the report first.
        stop_case{"FirstContactToAServiceThatIsDown",
                  [](Held& t, support::run_options&) {
                    fault down = fault::reply(502, "down");
                    down.what = standin::mishap::held;
                    t.backend.script(standin::backend::path, down);
                  },
                  "",
                  [](const Held& t) { return t.backend.wait_held(standin::backend::path, 1, 0ms); },
                  {"[progress] Curl returned: "},
                  2, 0, 0, 0, 0},
        stop_case{"PauseAfterAFailedFirstContact",
                  [](Held& t, support::run_options&) {
                    t.backend.script(standin::backend::path, fault::reply(502, "down"));
                  },
                  "5000", [](const Held&) { return true; },
                  {"[progress] Server returned code: 502"},
                  2, 0, 0, 0, 0},
        // A stop in the last pause of the start-up's retries is a stop,
        // not a start-up whose attempts ran out.
        stop_case{"LastPauseOfTheFirstContact",
                  [](Held& t, support::run_options&) {
                    t.backend.script(standin::backend::path, fault::reply(502, "down"), 5);
                  },
                  "5000:5", [](const Held&) { return true; },
                  {"[progress] Server returned code: 502"},
                  6, 0, 0, 0, 0},
        stop_case{"LastPauseOfTheListing",
                  [](Held& t, support::run_options&) {
                    t.api.script(mapillary::sequences_path, fault::reply(500, "busy"), 5);
                  },
                  "5000:5", [](const Held&) { return true; },
                  {"[progress] OK", "[sequence] Server returned code: 500"},
                  7, 5, 0, 0, 0},
        stop_case{"PauseBetweenListingAttempts",
                  [](Held& t, support::run_options&) {
                    t.api.script(mapillary::sequences_path, fault::reply(500, "busy"));
                  },
                  "5000", [](const Held&) { return true; },
                  {"[progress] OK", "[sequence] Server returned code: 500"},
                  3, 1, 0, 0, 0},
        // The report after the listing is held until the signal has come,
        // which aborts it: the workers never start.
        stop_case{"AfterTheListingBeforeTheWorkers",
                  [](Held& t, support::run_options&) {
                    t.backend.script(standin::backend::path, fault{});
                    t.backend.script(standin::backend::path, fault::held());
                  },
                  "",
                  [](const Held& t) { return t.backend.wait_held(standin::backend::path, 1, 0ms); },
                  {"[sequence] Parsed", "[progress] Curl returned: "},
                  3, 1, count, 0, 0},
        // The stop comes while the sequence is being created: the creation
        // is let finish, so that its id is in the figures, and no photo is
        // stored after it, into that sequence or any other.
        stop_case{"SequenceCreation",
                  [](Held& t, support::run_options&) {
                    t.osc.script(openstreetcam::create_path, fault::held());
                  },
                  "",
                  [](const Held& t) { return t.osc.wait_held(openstreetcam::create_path, 1, 0ms); },
                  {"[progress] OK", "[sequence_create] The run is ending: the creation under way",
                   "[sequence_create] Sequence created, id: "},
                  0, 1, count, -1, 0, 0,
                  [](Held& t) {
                    EXPECT_TRUE(support::eventually(
                        [&] {
                          return t.dir.read("log/quorvel_T1.log")
                                     .find("[sequence_create] The run is ending") !=
                                 std::string::npos;
                        },
                        30s));
                    t.osc.release(openstreetcam::create_path);
                  }},
        // A creation that is not answered within its grace after the stop
        // is given up: no sequence is known.
        stop_case{"SequenceCreationNeverAnswered",
                  [](Held& t, support::run_options& o) {
                    t.osc.script(openstreetcam::create_path, fault::stalled());
                    o.env["QUORVEL_TEST_TIME_DIVISOR"] = "10";
                  },
                  "",
                  [](const Held& t) { return t.osc.count(openstreetcam::create_path) == 1; },
                  {"[sequence_create] The run is ending: the creation under way",
                   "[sequence_create] Curl returned: Callback aborted"},
                  0, 1, count, -1, 0},
        // Photo 2 is under way: aborted, and not counted (a photo whose reply
        // was lost: Endings.StopLogsTheFiguresToContinueFrom).
        stop_case{"PhotoUpload",
                  [](Held& t, support::run_options&) {
                    t.osc.script(openstreetcam::photo_path, fault{}, 2);
                    t.osc.script(openstreetcam::photo_path, fault::held());
                  },
                  "",
                  [](const Held& t) { return t.osc.wait_held(openstreetcam::photo_path, 1, 0ms); },
                  {"[ul] 2/6, "},
                  0, 1, count, -1, 2},
        stop_case{"Closing",
                  [](Held& t, support::run_options&) {
                    t.osc.script(openstreetcam::close_path, fault::held());
                  },
                  "",
                  [](const Held& t) { return t.osc.wait_held(openstreetcam::close_path, 1, 0ms); },
                  {"[ul] Closing sequence..."},
                  0, 1, count, count, count},
        // The first link call is under way: nothing is downloaded, nothing is
        // created.
        stop_case{"LinkCall",
                  [](Held& t, support::run_options&) {
                    t.api.script(mapillary::model_path, fault::held());
                  },
                  "",
                  [](const Held& t) { return t.api.wait_held(mapillary::model_path, 1, 0ms); },
                  {"[progress] OK"},
                  0, 1, count, 0, 0, 1},
        stop_case{"WaitForTheUploadWorker",
                  [](Held& t, support::run_options&) { t.downloads_end_once_uploads_hang(); },
                  "1000", [](Held& t) { return t.upload_hangs_with_image_2_let_go(); },
                  {"[main_loop] Downloading failed"},
                  0, 1, count, 2, 1}),
    [](const testing::TestParamInfo<stop_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
