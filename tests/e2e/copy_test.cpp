// Whole copies by the worker binary, against stand-ins of all four
// services: the coordinating service, Mapillary, the image host and
// OpenStreetCam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "standins/backend.hpp"
#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

const std::string sequence_key = "LMlIPUNhaj24h_q9v4ArNw";

// "2019-07-21 14:56:25" for a time stamp in milliseconds.
std::string utc_text(int64_t milliseconds) {
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// A listing number as the worker keeps it: the reply's text, cut to 15.
std::string listed(const std::string& number) {
  return nlohmann::json::parse(number).dump().substr(0, 15);
}

bool has_message(const std::vector<std::string>& all, const std::string& start) {
  for (const auto& m : all)
    if (m.rfind(start, 0) == 0) return true;
  return false;
}

class Copy : public testing::Test, public support::stand_ins {
 protected:
  Copy() : stand_ins(48 * 1024) {}
  // n images; those listed in panoramas are twice as wide as high.
  void make_sequence(int n, const std::vector<int>& panoramas = {}) {
    images = standin::make_images(n, 41);
    for (int i : panoramas) {
      images[static_cast<size_t>(i)].width = 5376;
      images[static_cast<size_t>(i)].height = 2688;
    }
    api.add_sequence(sequence_key, images);
  }

  support::run_options options(std::vector<std::string> extra = {},
                               const std::string& divisor = "1000") const {
    return worker_options(support::worker_arguments("T1", std::move(extra), sequence_key), divisor);
  }

  support::outcome run(std::vector<std::string> extra = {}, const std::string& divisor = "1000") {
    return collect(support::spawn(options(std::move(extra), divisor)));
  }

  support::outcome collect(support::child c) {
    auto result = support::finish(c, std::chrono::seconds(120));
    log = support::messages(dir.read("log/quorvel_T1.log"));
    return result;
  }

  // Photos from..to-1 stored once each at their index, byte for byte, with
  // everything that travels with them.
  void expect_photos(const standin::stored_sequence& s, int from, int to) {
    for (int i = from; i < to; ++i) {
      SCOPED_TRACE("photo " + std::to_string(i));
      auto it = s.photos.find(i);
      ASSERT_NE(it, s.photos.end());
      const standin::stored_photo& p = it->second;
      const standin::image& img = images[static_cast<size_t>(i)];
      EXPECT_EQ(p.uploads, 1);
      EXPECT_EQ(p.digest, standin::digest_of(bytes_of(i)));
      EXPECT_EQ(p.filename, img.key + ".jpg");
      EXPECT_EQ(p.content_type, "image/jpeg");
      EXPECT_EQ(p.coordinate, listed(img.lat) + "," + listed(img.lon));
      EXPECT_EQ(p.heading, listed(img.cas));
      EXPECT_EQ(p.shot_date, utc_text(img.captured_at));
      bool panorama = img.width == 2 * img.height;
      EXPECT_EQ(p.projection, panorama ? std::optional<std::string>("SPHERE") : std::nullopt);
    }
  }

  int64_t total_bytes(int from, int to) const {
    int64_t total = 0;
    for (int i = from; i < to; ++i) total += static_cast<int64_t>(bytes_of(i).size());
    return total;
  }

  standin::report final_report() const {
    auto reports = backend.reports();
    return reports.empty() ? standin::report{} : reports.back();
  }

  std::vector<std::string> log;
};

TEST_F(Copy, WholeSequence) {
  make_sequence(23, {4, 17});
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.out;

  auto sequences = osc.sequences();
  ASSERT_EQ(sequences.size(), 1u);
  const auto& s = sequences[0];
  EXPECT_EQ(s.photos.size(), 23u);
  expect_photos(s, 0, 23);
  auto created = osc.requests(openstreetcam::create_path);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, "obdInfo=0&platformName=lumicart&platformVersion=" + sequence_key +
                                 "&access_token=osc-token");
  // One closing, after the last photo.
  EXPECT_EQ(s.closings, 1);
  auto all = osc.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().path, openstreetcam::close_path);
  EXPECT_EQ(all.back().body, "sequenceId=" + s.id + "&access_token=osc-token");

  auto last = final_report();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, 1);
  EXPECT_EQ(last.progress["images_discovered"], 23);
  EXPECT_EQ(last.progress["images_downloaded"], 23);
  EXPECT_EQ(last.progress["images_uploaded"], 23);
  EXPECT_EQ(last.progress["bytes_uploaded"], total_bytes(0, 23));
  EXPECT_EQ(last.progress["osc_sequence_id"], s.id);
  EXPECT_EQ(last.progress["errstr"], "");
  EXPECT_GT(last.progress["ul_speed"].get<int>(), 0);

  EXPECT_TRUE(has_message(log, "[sequence_create] Sequence created, id: " + s.id + ", sphere=0"));
  EXPECT_TRUE(has_message(log, "[ul] 5/23, "));
  EXPECT_TRUE(has_message(log, "[main_loop] Uploading finished"));
  EXPECT_TRUE(has_message(log, "[ul] Uploading thread finished, 23/23 images uploaded"));
  EXPECT_EQ(result.out, dir.read("log/quorvel_T1.log"));
}

TEST_F(Copy, PanoramaFirstMakesASphericalSequence) {
  make_sequence(3, {0, 2});
  ASSERT_EQ(run().status, 0);
  auto created = osc.requests(openstreetcam::create_path);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, "obdInfo=0&platformName=lumicart&platformVersion=" + sequence_key +
                                 "&access_token=osc-token&projection=SPHERE");
  auto s = osc.sequences().at(0);
  EXPECT_EQ(s.projection, "SPHERE");
  expect_photos(s, 0, 3);
  EXPECT_TRUE(has_message(log, "[sequence_create] Sequence created, id: " + s.id + ", sphere=1"));
}

TEST_F(Copy, ResumesAGivenSequenceCountingDuplicatesAsUploaded) {
  make_sequence(14);
  // An earlier run stored photos 0 to 8 but last reported 6 uploaded.
  std::string id = osc.add_sequence();
  for (int i = 0; i < 9; ++i) osc.add_photo(id, i, bytes_of(i));
  auto result = run({id, "6"});
  ASSERT_EQ(result.status, 0);

  EXPECT_EQ(osc.count(openstreetcam::create_path), 0u);
  auto s = *osc.sequence(id);
  EXPECT_EQ(s.photos.size(), 14u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.photos.at(i).uploads, 1) << i;  // left alone
  for (int i = 6; i < 9; ++i) EXPECT_EQ(s.photos.at(i).uploads, 2) << i;  // sent again, refused
  expect_photos(s, 9, 14);
  EXPECT_EQ(s.closings, 1);
  // Nothing below the resume index is resolved or downloaded.
  for (const auto& r : api.requests(standin::mapillary::model_path))
    for (const auto& key : standin::mapillary::requested_keys(r))
      for (int i = 0; i < 6; ++i) EXPECT_NE(key, images[static_cast<size_t>(i)].key);
  EXPECT_EQ(host.requests().size(), 8u);

  auto last = final_report();
  EXPECT_EQ(last.success, 1);
  EXPECT_EQ(last.progress["images_uploaded"], 14);
  EXPECT_EQ(last.progress["bytes_uploaded"], total_bytes(9, 14));
  EXPECT_EQ(last.progress["osc_sequence_id"], id);
  EXPECT_TRUE(has_message(log, "Skipping 6 files"));
  EXPECT_TRUE(has_message(log, "[sequence] Continuing with sequence id " + id));
  for (int i = 6; i < 9; ++i)
    EXPECT_TRUE(has_message(log, "[ul] Skipping duplicate image " + std::to_string(i)));
}

TEST_F(Copy, UploadFailingOnceIsRetried) {
  make_sequence(8);
  osc.script(openstreetcam::photo_path, fault{}, 5);
  osc.script(openstreetcam::photo_path, openstreetcam::outage(502));
  auto result = run();
  ASSERT_EQ(result.status, 0);
  auto s = osc.sequences().at(0);
  expect_photos(s, 0, 8);
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 9u);
  EXPECT_EQ(result.pauses(5000), 1);
  EXPECT_TRUE(has_message(log, "[ul] Server returned code: 502"));
  EXPECT_TRUE(has_message(log, "[ul] Making another attempt to upload..."));
  auto last = final_report();
  EXPECT_EQ(last.success, 1);
  EXPECT_EQ(last.progress["errstr"], "");  // the overcome failure is cleared
}

// Every photo is stored, but a sequence left open is never processed by the
// destination: the run fails, and its continuation only closes.
TEST_F(Copy, ClosingGivenUpFailsTheRunUntilAContinuationCloses) {
  make_sequence(4);
  osc.script(openstreetcam::close_path,
             fault::reply(400, openstreetcam::error_body("671", "The sequence is busy")), 10);
  auto result = run();
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(osc.count(openstreetcam::close_path), 10u);
  EXPECT_EQ(result.pauses(5000), 10);
  auto last = final_report();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, 0);
  EXPECT_EQ(last.progress["images_uploaded"], 4);
  EXPECT_EQ(last.progress["errstr"], "Failed to close sequence, server returned code 400");
  EXPECT_TRUE(has_message(log, "[ul] Uploading thread finished, 4/4 images uploaded"));
  EXPECT_EQ(osc.sequences().at(0).closings, 0);

  std::string id = last.progress["osc_sequence_id"];
  support::run_options again = options({id, "4"});
  again.args[4] = "T2";  // a new task id, as an operator gives
  result = support::run(again);
  ASSERT_EQ(result.status, 0);
  last = final_report();
  EXPECT_EQ(last.success, 1);
  EXPECT_EQ(last.progress["errstr"], "");
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 4u);
  EXPECT_EQ(osc.sequences().at(0).closings, 1);
}

TEST_F(Copy, LosingTheCoordinatingServiceDoesNotStopTheCopy) {
  make_sequence(12);
  // First contact and the report after the listing arrive; then every
  // connection breaks.
  backend.script(standin::backend::path, fault{}, 2);
  backend.script(standin::backend::path, fault::dropped(), 100000);
  auto result = run();
  ASSERT_EQ(result.status, 0);
  expect_photos(osc.sequences().at(0), 0, 12);
  EXPECT_EQ(osc.sequences().at(0).closings, 1);
  EXPECT_EQ(result.pauses(5000), 60);  // the final report, tried 60 times
  EXPECT_GE(backend.count(standin::backend::path), 62u);
  auto finals = 0;
  for (const auto& r : backend.reports()) finals += r.finished == 1;
  EXPECT_EQ(finals, 60);
  EXPECT_TRUE(has_message(log, "[progress] Curl returned: "));
  EXPECT_TRUE(has_message(log, "Program finished"));
}

// The worker under a supervising parent that reads its standard output
// line by line, closes it early, or gives it none.
TEST_F(Copy, ParentClosingStandardOutputDoesNotStopTheCopy) {
  make_sequence(12);
  // The listing is held until the reader has gone: every line after the
  // first is written once it has.
  api.script(standin::mapillary::sequences_path, fault::held());
  support::child c = support::spawn(options());
  char first = 0;
  ASSERT_EQ(read(c.out_fd, &first, 1), 1);
  close(c.out_fd);
  c.out_fd = -1;
  EXPECT_TRUE(api.wait_held(standin::mapillary::sequences_path));
  api.release(standin::mapillary::sequences_path);
  auto result = collect(c);
  EXPECT_EQ(result.status, 0);
  auto s = osc.sequences().at(0);
  expect_photos(s, 0, 12);
  EXPECT_EQ(s.closings, 1);
  auto last = final_report();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, 1);
  EXPECT_TRUE(has_message(log, "[main_loop] Uploading finished"));
  EXPECT_TRUE(has_message(log, "Program finished"));
}

TEST_F(Copy, ParentReadingStandardOutputSeesEachLineWhenItIsLogged) {
  make_sequence(12);
  // The copy stands still in its listing, just after its first line.
  api.script(standin::mapillary::sequences_path, fault::held());
  support::child c = support::spawn(options());
  std::string first = support::read_line(c.out_fd, std::chrono::seconds(60));
  first += support::read_line(c.out_fd, std::chrono::seconds(60));
  auto lines = support::messages(first);
  ASSERT_EQ(lines.size(), 2u) << first;
  EXPECT_EQ(lines[0].rfind("[main_loop] Started quorvel ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[progress] OK");
  EXPECT_TRUE(api.wait_held(standin::mapillary::sequences_path));
  // Nothing after the listing has happened yet.
  EXPECT_EQ(host.requests().size(), 0u);
  EXPECT_EQ(backend.reports().size(), 1u);
  api.release(standin::mapillary::sequences_path);
  auto result = collect(c);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(first + result.out, dir.read("log/quorvel_T1.log"));
  EXPECT_EQ(final_report().success, 1);
}

// Started without some of the standard descriptors, the worker must not
// let its log file take the place of one: the log would then get every
// line twice, or what the process writes to standard error.
TEST_F(Copy, WithoutStandardDescriptorsEachLineIsLoggedOnce) {
  make_sequence(5);
  const std::vector<std::vector<int>> closed = {{1}, {0}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
  size_t runs = 0;
  for (const auto& descriptors : closed) {
    std::string name;
    for (int fd : descriptors) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    std::filesystem::remove(dir.path() + "/log/quorvel_T1.log");
    auto started = options();
    started.closed_descriptors = descriptors;
    // Held at its listing, the run has opened its log file, its guard and
    // its connections: none of them took the number of a closed one.
    api.script(standin::mapillary::sequences_path, fault::held());
    support::child c = support::spawn(started);
    EXPECT_TRUE(api.wait_held(standin::mapillary::sequences_path, ++runs));
    for (int fd : descriptors) {
      std::error_code error;
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(c.pid) + "/fd/" +
                                                      std::to_string(fd),
                                                  error);
      EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    api.release(standin::mapillary::sequences_path);
    auto result = collect(c);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(final_report().success, 1);
    for (const char* line : {"[ul] 3/5, ", "[ul] Uploading thread finished, 5/5 images uploaded",
                             "Program finished"}) {
      int n = 0;
      for (const auto& m : log) n += m.rfind(line, 0) == 0;
      EXPECT_EQ(n, 1) << line;
    }
    // Only stamped lines, each ending in CR LF: no pause line of the test
    // build's standard error among them.
    std::string text = dir.read("log/quorvel_T1.log");
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, log.size()) << text;
    EXPECT_EQ(text.find("[pause]"), std::string::npos) << text;
  }
}

// Runs that end early: nothing is closed and the verdict is false.
struct early_end {
  std::string name;
  std::function<void(Copy&)> prepare;
  std::string divisor;
  int uploaded;
  std::string error;
  std::vector<std::string> messages;
};

void PrintTo(const early_end& c, std::ostream* os) { *os << c.name; }

class EarlyEnd : public Copy, public testing::WithParamInterface<early_end> {
 public:
  void prepare_photo_failure() {
    osc.script(openstreetcam::photo_path, fault{}, 3);
    osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 10);
  }
  void prepare_download_failure() {
    host.script(standin::path_of(api.address_of(images[7])), fault::reply(503, "busy"), 100);
  }
  void prepare_creation_failure() {
    osc.script(openstreetcam::create_path, openstreetcam::outage(500), 10);
  }
};

TEST_P(EarlyEnd, NothingIsClosedAndTheVerdictIsFalse) {
  const early_end& c = GetParam();
  make_sequence(12);
  c.prepare(*this);
  auto started = options({}, c.divisor);
  // After a failed download the run waits for the upload worker to end,
  // however slow the machine.
  started.env["QUORVEL_TEST_AWAIT_UPLOADS"] = "1";
  auto result = collect(support::spawn(started));
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(osc.count(openstreetcam::close_path), 0u);
  for (const auto& s : osc.sequences()) expect_photos(s, 0, c.uploaded);
  auto last = final_report();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, 0);
  EXPECT_EQ(last.progress["images_uploaded"], c.uploaded);
  EXPECT_EQ(last.progress["errstr"], c.error);
  for (const auto& m : c.messages) EXPECT_TRUE(has_message(log, m)) << m;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Copy, EarlyEnd,
    testing::Values(
        early_end{"UploadGivenUp", [](Copy& t) { static_cast<EarlyEnd&>(t).prepare_photo_failure(); },
                  "1000", 3, "Failed to upload image 3, server returned code 500",
                  {"[ul] Making another attempt to upload...",
                   "[ul] Uploading thread finished, 3/12 images uploaded",
                   "[main_loop] Uploading failed"}},
        early_end{"DownloadFailingForGood",
                  [](Copy& t) { static_cast<EarlyEnd&>(t).prepare_download_failure(); }, "1000", 7,
                  "Failed to download image 7, server returned code 503",
                  {"[main_loop] Downloading failed", "[ul] Ending due to downloader failure",
                   "[ul] Uploading thread finished, 7/12 images uploaded"}},
        early_end{"CreationGivenUp",
                  [](Copy& t) { static_cast<EarlyEnd&>(t).prepare_creation_failure(); }, "1000", 0,
                  "Failed to create sequence, server returned code 500",
                  {"[ul] Making another attempt to create new sequence...",
                   "[ul] Uploading thread finished, 0/12 images uploaded",
                   "[main_loop] Uploading failed"}}),
    [](const testing::TestParamInfo<early_end>& info) { return info.param.name; });
// clang-format on

// A resume index at the end of the sequence, and beyond it (one below 0 is
// refused with the command line).
struct boundary {
  std::string name;
  bool given_sequence;
  std::string resume;
  int status;
  int success;
  size_t closings;
  std::string error;
};

void PrintTo(const boundary& c, std::ostream* os) { *os << c.name; }

class ResumeBoundary : public Copy, public testing::WithParamInterface<boundary> {};

TEST_P(ResumeBoundary, NothingOutsideTheTableIsTouched) {
  const boundary& c = GetParam();
  make_sequence(7);
  std::string id = c.given_sequence ? osc.add_sequence() : "";
  auto result = run({id, c.resume});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(api.count(standin::mapillary::sequences_path), 1u);
  EXPECT_EQ(api.count(standin::mapillary::model_path), 0u);
  EXPECT_EQ(host.requests().size(), 0u);
  EXPECT_EQ(osc.count(openstreetcam::create_path), 0u);
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 0u);
  EXPECT_EQ(osc.count(openstreetcam::close_path), c.closings);
  auto last = final_report();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, c.success);
  EXPECT_EQ(last.progress["errstr"], c.error);
  EXPECT_EQ(last.progress["images_discovered"], 7);
  if (c.status == 0) return;
  // Refused: after the first contact, which comes before the images are
  // counted, only the verdict is sent, once, with the figures of the log's
  // "To continue" line.
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].progress["images_downloaded"], 0);
  EXPECT_EQ(reports[1].progress["images_uploaded"], 0);
  EXPECT_EQ(reports[1].progress["osc_sequence_id"], id);
  EXPECT_TRUE(
      has_message(log, "[main_loop] To continue: " + (id.empty() ? "start afresh" : id + " 0")));
}

// A refused resume index whose verdict lumicart never takes: it is tried as
// often as the listing's, and the log says that its figures are the ones
// to continue from.
TEST_F(Copy, ARefusedResumeIndexWhoseVerdictIsNotTakenIsLogged) {
  make_sequence(7);
  std::string id = osc.add_sequence();
  backend.refuse_final_reports(true);
  auto result = run({id, "8"});
  EXPECT_EQ(result.status, 1);
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].finished, 1);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3],
            "[main_loop] No final report was acknowledged: continue from the figures in this log");
  EXPECT_EQ(log[log.size() - 2].rfind("[main_loop] Summary: 0 photos copied, ", 0), 0u);
  EXPECT_EQ(log.back(), "[main_loop] To continue: " + id + " 0");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Copy, ResumeBoundary,
    testing::Values(
        // A run that broke just before its closing is finished.
        boundary{"AtTheEndClosesTheGivenSequence", true, "7", 0, 1, 1, ""},
        boundary{"BeyondTheEnd", true, "8", 1, 0, 0,
                 "Failed to resume, index 8 is outside the sequence of 7 images"}),
    [](const testing::TestParamInfo<boundary>& info) { return info.param.name; });
// clang-format on

// The download worker has nothing to copy and, as on a loaded machine,
// clears its flag only after the closing has ended the run: the process
// still ends with what that worker held freed (a leak ends a sanitizer
// build with its own status).
TEST_F(Copy, ADownloadWorkerThatEndsLateLeavesNothingBehind) {
  make_sequence(7);
  std::string id = osc.add_sequence();
  support::run_options o = options({id, "7"});
  o.env["QUORVEL_TEST_LATE_DOWNLOAD_END"] = "1";
  auto result = collect(support::spawn(o));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(osc.count(openstreetcam::close_path), 1u);
  EXPECT_EQ(final_report().success, 1);
  EXPECT_EQ(log.back(), "Program finished");
}

}  // namespace
