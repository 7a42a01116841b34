// How a run ends, as an operator reads it in the log: a run that did not
// succeed names the two arguments that continue it, and they are safe to
// continue from (the continuation completes the copy, nothing lost, nothing
// stored twice); replies are echoed cut to their first 1024 bytes; a failed
// transfer names the host and port it went to.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <optional>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using support::count_messages;
using support::messages;
using support::padded;

constexpr int count = 12;
constexpr size_t mib = 1024 * 1024;
const std::string to_continue = "[main_loop] To continue: ";

class Endings : public testing::Test, public support::stand_ins {
 public:
  Endings() : stand_ins(8 * 1024) {}
  void SetUp() override {
    images = standin::make_images(count, 91);
    api.add_sequence("SEQ", images);
  }

  support::run_options options(const std::string& task, std::vector<std::string> extra = {}) {
    support::run_options o = worker_options(support::worker_arguments(task, std::move(extra)),
                                            pause_divisor);
    if (!time_divisor.empty()) o.env["QUORVEL_TEST_TIME_DIVISOR"] = time_divisor;
    // After a failed download the run waits for the upload worker to end,
    // however slow the machine.
    o.env["QUORVEL_TEST_AWAIT_UPLOADS"] = "1";
    return o;
  }

  support::outcome run(const std::string& task, std::vector<std::string> extra = {}) {
    auto result = support::run(options(task, std::move(extra)));
    log = messages(dir.read("log/quorvel_" + task + ".log"));
    return result;
  }

  // What the "To continue" lines of the last run's log say, in order.
  std::vector<std::string> figures() const {
    std::vector<std::string> found;
    for (const auto& m : log)
      if (m.rfind(to_continue, 0) == 0) found.push_back(m.substr(to_continue.size()));
    return found;
  }

  // The command-line tail that the figures stand for.
  static std::vector<std::string> arguments_of(const std::string& figures) {
    if (figures == "start afresh") return {};
    size_t blank = figures.find(' ');
    return {figures.substr(0, blank), figures.substr(blank + 1)};
  }

  std::string first_sequence() const {
    auto all = osc.sequences();
    return all.empty() ? "" : all[0].id;
  }

  // The log's first line says what the run is and on which day, with the
  // offset to UTC of its time stamps; no line holds a token.
  void expect_start_line(const std::vector<std::string>& extra) const {
    char offset[8] = "";
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::strftime(offset, sizeof offset, "%z", &local);
    std::string continued;
    if (!extra.empty() && !extra[0].empty())
      continued = ", continuing sequence " + extra[0] + " from index " +
                  (extra.size() > 1 ? extra[1] : "0");
    // "[main_loop] Started quorvel 0.1.0 on 2026-12-25 17:47:39 +0100, ..."
    // (read by hand: std::regex fills a locale cache that the stand-ins'
    // threads share, which ThreadSanitizer reports)
    ASSERT_FALSE(log.empty());
    const std::string& line = log[0];
    const std::string started = "[main_loop] Started quorvel ", on = " on ";
    size_t date = line.find(on);
    ASSERT_EQ(line.rfind(started, 0), 0u) << line;
    ASSERT_NE(date, std::string::npos) << line;
    date += on.size();
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_GE(line.size(), date + shape.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i)
      EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[date + i])) != 0
                                  : line[date + i] == shape[i])
          << line;
    EXPECT_EQ(line.substr(date + shape.size()),
              " " + std::string(offset) + ", task T1, Mapillary sequence SEQ" + continued);
    for (const auto& m : log) EXPECT_EQ(m.find("-token"), std::string::npos) << m;
  }

  // A failed ending is followed by the reason that its final report
  // carries as errstr, unless its own line is that text (a refused
  // resume index).
  void expect_reason(int status) const {
    auto reports = backend.reports();
    if (reports.empty() || reports.back().finished != 1) return;
    std::string errstr = reports.back().progress.value("errstr", "");
    ASSERT_FALSE(errstr.empty());
    if (count_messages(log, "[main_loop] " + errstr) == 1) return;
    auto reason = std::find(log.begin(), log.end(), "[main_loop] Reason: " + errstr);
    ASSERT_NE(reason, log.end()) << errstr;
    if (status != 0) return;
    auto ended = std::find_if(log.begin(), reason, [](const std::string& m) {
      return m == "[main_loop] Uploading failed" || m == "[main_loop] Downloading failed" ||
             m == "[main_loop] Uploading finished";
    });
    EXPECT_NE(ended, reason) << "no ending before the reason";
  }

  std::string pause_divisor = "1000";
  std::string time_divisor;
  std::string given;  // a sequence that exists before the run
  std::vector<std::string> log;
};

// A run that does not succeed, the figures its log must end with, and the
// continuation from them.
struct ending {
  std::string name;
  std::function<void(Endings&)> arrange;
  int status;
  // The figures expected, from what the stand-ins hold after the run;
  // nullptr: a success, which logs none.
  std::function<std::string(const Endings&)> figures;
  std::vector<std::string> extra = {};                  // "<id>": the sequence arrange added
  std::function<void(const Endings&)> check = nullptr;  // after the run
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class Ending : public Endings, public testing::WithParamInterface<ending> {};

TEST_P(Ending, LogsTheFiguresToContinueFromAndTheyAreSafe) {
  const ending& e = GetParam();
  e.arrange(*this);
  std::vector<std::string> extra = e.extra;
  for (auto& a : extra)
    if (a == "<id>") a = given;
  auto result = run("T1", extra);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, e.status);
  expect_start_line(extra);
  auto said = figures();
  if (!e.figures) {
    EXPECT_TRUE(said.empty()) << said.at(0);
    expect_complete_copy({.sent_once = false, .only_sequence = false});
    int64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += static_cast<int64_t>(bytes_of(i).size());
    ASSERT_GE(log.size(), 2u);
    std::string copied = "[main_loop] Summary: " + std::to_string(count) + " photos copied, " +
                         std::to_string(bytes) + " bytes downloaded at ";
    EXPECT_EQ(log[log.size() - 2].rfind(copied, 0), 0u) << log[log.size() - 2];
    EXPECT_NE(log[log.size() - 2].find(", " + std::to_string(bytes) + " bytes uploaded at "),
              std::string::npos);
    return;
  }
  expect_reason(e.status);
  ASSERT_EQ(said.size(), 1u) << result.out.substr(0, 4096);
  EXPECT_EQ(said[0], e.figures(*this));
  if (e.check) e.check(*this);
  // Right before "Program finished", or last where there is none.
  ASSERT_GE(log.size(), 2u);
  if (e.status == 1) {
    EXPECT_EQ(log.back(), to_continue + said[0]);
    EXPECT_EQ(count_messages(log, "Program finished"), 0);
  } else {
    EXPECT_EQ(log[log.size() - 2], to_continue + said[0]);
    EXPECT_EQ(log.back(), "Program finished");
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].rfind("[main_loop] Summary: ", 0), 0u) << log[log.size() - 3];
  }

  pause_divisor = "1000";
  time_divisor.clear();
  auto continued = run("T2", arguments_of(said[0]));
  EXPECT_EQ(continued.status, 0) << continued.out.substr(0, 4096);
  EXPECT_TRUE(figures().empty());
  expect_complete_copy({.sent_once = false, .only_sequence = false});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, Ending,
    testing::Values(
        ending{"Success", [](Endings&) {}, 0, nullptr},
        ending{"FirstContactRefused",
               [](Endings& t) {
                 t.backend.script(standin::backend::path, fault::reply(500, "busy"), 5);
               },
               1, [](const Endings&) { return "start afresh"; }},
        // The figures of a continuation that could not start are its own.
        ending{"FirstContactOfAContinuationRefused",
               [](Endings& t) {
                 t.given = t.osc.add_sequence();
                 for (int i = 0; i < 3; ++i) t.osc.add_photo(t.given, i, t.bytes_of(i));
                 t.backend.script(standin::backend::path, fault::reply(500, "busy"), 5);
               },
               1,
               [](const Endings& t) { return t.given + " 3"; },
               {"<id>", "3"}},
        ending{"ListingFailedFiveTimes",
               [](Endings& t) {
                 t.api.script(mapillary::sequences_path, fault::reply(500, "busy"), 5);
               },
               1, [](const Endings&) { return "start afresh"; }},
        // A refused index is no figure: the sequence is taken from its start.
        ending{"ResumeIndexBeyondTheSequence",
               [](Endings& t) { t.given = t.osc.add_sequence(); }, 1,
               [](const Endings& t) { return t.given + " 0"; },
               {"<id>", "50"}},
        ending{"CreationFailedForGood",
               [](Endings& t) {
                 t.osc.script(openstreetcam::create_path, openstreetcam::outage(502), 10);
               },
               0, [](const Endings&) { return "start afresh"; }},
        // The service made a sequence whose id never arrived: nothing is in
        // it, and a continuation makes another.
        ending{"SequenceCreatedButNotKnown",
               [](Endings& t) {
                 t.time_divisor = "300";
                 t.osc.script(openstreetcam::create_path, fault::acted_once_given_up());
                 t.osc.script(openstreetcam::create_path, openstreetcam::outage(502), 9);
               },
               0, [](const Endings&) { return "start afresh"; }, {},
               [](const Endings& t) { EXPECT_EQ(t.osc.sequences().size(), 1u); }},
        ending{"UploadsFailedForGood",
               [](Endings& t) {
                 t.osc.script(openstreetcam::photo_path, fault{}, 4);
                 t.osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 10);
               },
               0, [](const Endings& t) { return t.first_sequence() + " 4"; }},
        // Photo 3 is stored but its reply is lost: it is not counted, and
        // the continuation sends it again, refused as a duplicate.
        ending{"UploadStoredButItsReplyLost",
               [](Endings& t) {
                 t.time_divisor = "300";
                 t.osc.script(openstreetcam::photo_path, fault{}, 3);
                 t.osc.script(openstreetcam::photo_path, fault::acted_once_given_up());
                 t.osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 9);
               },
               0, [](const Endings& t) { return t.first_sequence() + " 3"; }, {},
               [](const Endings& t) { EXPECT_EQ(t.osc.sequences().at(0).photos.count(3), 1u); }},
        ending{"DownloadFailedForGood",
               [](Endings& t) {
                 t.host.script(t.image_path(4), fault::reply(503, "busy"), 10);
               },
               0, [](const Endings& t) { return t.first_sequence() + " 4"; }},
        // Every photo is stored; the continuation only closes.
        ending{"ClosingGivenUp",
               [](Endings& t) {
                 t.osc.script(openstreetcam::close_path, openstreetcam::outage(502), 10);
               },
               0, [](const Endings& t) { return t.first_sequence() + " 12"; }}),
    [](const testing::TestParamInfo<ending>& info) { return info.param.name; });
// clang-format on

// A stop among the uploads: the upload under way is aborted before the
// figures are read, which are logged before the stop's report; a photo
// whose reply was lost is refused as a duplicate when the run is
// continued.
TEST_F(Endings, StopLogsTheFiguresToContinueFrom) {
  pause_divisor = "100";
  // The stop comes while photo 4 is held, which is stored once the figures
  // are logged, its reply lost.
  osc.script(openstreetcam::photo_path, fault{}, 4);
  osc.script(openstreetcam::photo_path, fault::held());
  support::child c = support::spawn(options("T1"));
  bool reached = osc.wait_held(openstreetcam::photo_path);
  kill(c.pid, SIGTERM);
  EXPECT_TRUE(support::eventually(
      [&] { return dir.read("log/quorvel_T1.log").find("] " + to_continue) != std::string::npos; },
      60s));
  osc.release(openstreetcam::photo_path);
  EXPECT_TRUE(support::eventually([&] { return osc.sequences()[0].photos.count(4) == 1; }, 60s));
  auto stopped = support::finish(c, 60s);
  ASSERT_TRUE(reached);
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  log = messages(dir.read("log/quorvel_T1.log"));
  auto said = figures();
  ASSERT_EQ(said.size(), 1u);
  auto args = arguments_of(said[0]);
  ASSERT_EQ(args.size(), 2u) << said[0];
  EXPECT_EQ(args[0], first_sequence());
  EXPECT_EQ(args[1], "4");
  auto stop = std::find(log.begin(), log.end(), "[main_loop] Stopped by signal 15");
  ASSERT_LT(stop + 2, log.end());
  EXPECT_EQ(stop[1], to_continue + said[0]);
  EXPECT_EQ(stop[2], "[progress] OK");
  EXPECT_EQ(log.back(), "Program finished");
  EXPECT_EQ(count_messages(log, "[ul] Uploading thread finished, 4/12 images uploaded"), 1);

  pause_divisor = "1000";
  EXPECT_EQ(run("T2", args).status, 0);
  EXPECT_EQ(count_messages(log, "[ul] Skipping duplicate image 4"), 1);
  expect_complete_copy({.sent_once = false, .only_sequence = false});
}

// Every reply that the log echoes goes there cut to exactly its first 1024
// bytes: one row for each place that echoes one.
struct echoed {
  std::string name;
  // Scripts the reply and returns it.
  std::function<std::string(Endings&)> arrange;
  std::string prefix;  // what the log line holds before the reply
};

void PrintTo(const echoed& e, std::ostream* os) { *os << e.name; }

class Echoed : public Endings, public testing::WithParamInterface<echoed> {};

TEST_P(Echoed, RepliesInTheLogAreCutAt1024Bytes) {
  const echoed& e = GetParam();
  std::string reply = e.arrange(*this);
  ASSERT_GT(reply.size(), mib);
  auto result = run("T1");
  ASSERT_FALSE(result.timed_out);
  // The whole line, not only its start: a byte more or less is a fault.
  EXPECT_EQ(std::count(log.begin(), log.end(), e.prefix + reply.substr(0, 1024)), 1);
  for (const auto& m : log) EXPECT_LE(m.size(), 1024u + 64u) << m.substr(0, 80);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Replies, Echoed,
    testing::Values(
        echoed{"UnacknowledgedReport",
               [](Endings& t) {
                 std::string page = "<html>" + std::string(mib, 'p');
                 t.backend.script(standin::backend::path, fault::reply(200, page));
                 return page;
               },
               "[progress] Server returned: "},
        echoed{"ListingWithoutItsArrays",
               [](Endings& t) {
                 std::string page = "<html>" + std::string(mib, 'p');
                 t.api.script(mapillary::sequences_path, fault::reply(200, page));
                 return page;
               },
               ""},
        echoed{"ListingCutInItsCoordinates",
               [](Endings& t) {
                 std::string listing = t.api.listing_json("SEQ");
                 std::string cut = padded(listing.substr(0, listing.find("]],[") + 4), mib);
                 t.api.script(mapillary::sequences_path, fault::reply(200, cut, "application/json"));
                 return cut;
               },
               ""},
        echoed{"ModelReplyWithoutTheImage",
               [](Endings& t) {
                 std::string page = padded("{\"message\":\"Internal server error.\"}", mib);
                 t.api.script(mapillary::model_path, fault::reply(200, page, "application/json"));
                 return page;
               },
               ""},
        echoed{"CreationRefused",
               [](Endings& t) {
                 std::string page = "<html>" + std::string(mib, 'p');
                 t.osc.script(openstreetcam::create_path, fault::reply(502, page, "text/html"));
                 return page;
               },
               "[sequence_create] Server said: "},
        echoed{"SequenceCreated",
               [](Endings& t) {
                 std::string body = padded(openstreetcam::created_body(t.osc.add_sequence()), mib);
                 t.osc.script(openstreetcam::create_path,
                              fault::reply(200, body, "application/json"));
                 return body;
               },
               ""},
        echoed{"PhotoStored",
               [](Endings& t) {
                 std::string body = padded(
                     "{\"status\":{\"apiCode\":600,\"httpCode\":200},\"osv\":{\"photo\":{}}}", mib);
                 t.osc.script(openstreetcam::photo_path, fault::acted_then(200, body));
                 return body;
               },
               ""},
        echoed{"PhotoRefusedAsDuplicate",
               [](Endings& t) {
                 std::string body = padded(openstreetcam::duplicate_body(), mib);
                 t.osc.script(openstreetcam::photo_path, fault::acted_then(400, body));
                 return body;
               },
               ""}),
    [](const testing::TestParamInfo<echoed>& info) { return info.param.name; });
// clang-format on

// A failed transfer names the host and port it went to, where libcurl's
// own text does not: taken from the request's address, so a request that
// never connected names them as well. Nothing of the path, the query or a
// token goes with them.
struct failed_transfer {
  std::string name;
  std::function<void(Endings&)> arrange;
  std::string tag;
  std::function<int(const Endings&)> port;  // of the party the request went to
};

void PrintTo(const failed_transfer& f, std::ostream* os) { *os << f.name; }

class FailedTransfer : public Endings, public testing::WithParamInterface<failed_transfer> {};

TEST_P(FailedTransfer, NamesTheHostAndPort) {
  const failed_transfer& f = GetParam();
  f.arrange(*this);
  auto result = run("T1");
  ASSERT_FALSE(result.timed_out);
  std::string start = f.tag + " Curl returned: ";
  std::string peer = " (127.0.0.1:" + std::to_string(f.port(*this)) + ")";
  int named = 0;
  for (const auto& m : log) {
    if (m.rfind(start, 0) != 0) continue;
    SCOPED_TRACE(m);
    EXPECT_GT(m.size(), start.size() + peer.size());
    EXPECT_EQ(m.substr(m.size() - peer.size()), peer);
    for (const char* part : {"?", "/v3/", "/1.0/", "/lumicart/", ".jpg", "client"})
      EXPECT_EQ(m.find(part), std::string::npos) << part;
    ++named;
  }
  EXPECT_GE(named, 1) << result.out.substr(0, 4096);
  EXPECT_EQ(result.out.find("-token"), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Parties, FailedTransfer,
    testing::Values(
        failed_transfer{"ReportDropped",
                        [](Endings& t) {
                          t.backend.script(standin::backend::path, fault::dropped());
                        },
                        "[progress]", [](const Endings& t) { return t.backend.port(); }},
        failed_transfer{"ReportTimedOut",
                        [](Endings& t) {
                          t.time_divisor = "30";
                          t.backend.script(standin::backend::path, fault::stalled());
                        },
                        "[progress]", [](const Endings& t) { return t.backend.port(); }},
        failed_transfer{"ListingDropped",
                        [](Endings& t) {
                          t.api.script(mapillary::sequences_path, fault::dropped());
                        },
                        "[sequence]", [](const Endings& t) { return t.api.port(); }},
        failed_transfer{"ModelQueryDropped",
                        [](Endings& t) { t.api.script(mapillary::model_path, fault::dropped()); },
                        "[links]", [](const Endings& t) { return t.api.port(); }},
        failed_transfer{"ImageDropped",
                        [](Endings& t) { t.host.script(t.image_path(4), fault::dropped()); },
                        "[dl]", [](const Endings& t) { return t.host.port(); }},
        // Refused before any connection: the address names a scheme that
        // the handles are held from.
        failed_transfer{"ImageAddressOfAnotherScheme",
                        [](Endings& t) {
                          t.images[4].original_url = "ftp://127.0.0.1:" +
                                                     std::to_string(t.host.port()) +
                                                     "/image.jpg";
                          t.api.add_sequence("SEQ", t.images);
                        },
                        "[dl]", [](const Endings& t) { return t.host.port(); }},
        failed_transfer{"CreationDropped",
                        [](Endings& t) {
                          t.osc.script(openstreetcam::create_path, fault::dropped());
                        },
                        "[sequence_create]", [](const Endings& t) { return t.osc.port(); }},
        failed_transfer{"UploadDropped",
                        [](Endings& t) {
                          t.osc.script(openstreetcam::photo_path, fault{}, 3);
                          t.osc.script(openstreetcam::photo_path, fault::dropped());
                        },
                        "[ul]", [](const Endings& t) { return t.osc.port(); }},
        failed_transfer{"ClosingDropped",
                        [](Endings& t) {
                          t.osc.script(openstreetcam::close_path, fault::dropped());
                        },
                        "[sequence_close]", [](const Endings& t) { return t.osc.port(); }}),
    [](const testing::TestParamInfo<failed_transfer>& info) { return info.param.name; });
// clang-format on

}  // namespace
