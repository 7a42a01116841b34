// What a user sees when memory, a handle or a thread cannot be had at one
// of the places that handle it: the test build makes the nth pass through
// the place fail once. A passing shortage is retried like a failed
// transfer and the copy ends whole; a lasting one ends the run with a
// report that a continuation starts from, and no photo is lost or doubled.
#include <gtest/gtest.h>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::openstreetcam;

constexpr int count = 4;

struct failure_case {
  std::string name;
  std::string fail;  // QUORVEL_TEST_FAIL
  int status;
  std::vector<std::string> logged;  // messages that begin so, in this order
  std::vector<std::string> absent;  // no message begins so
  std::string reported;             // errstr of a report before the final one, or ""
  int success;                      // of the final report; -1: none is sent
  std::string errstr;               // of the final report
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class FailurePoint : public testing::TestWithParam<failure_case>, public support::stand_ins {
 protected:
  FailurePoint() : stand_ins(8192) {}
  void SetUp() override {
    images = standin::make_images(count, 29);
    api.add_sequence("SEQ", images);
  }

  support::outcome run(const std::string& task, std::vector<std::string> extra,
                       const std::string& fail) {
    support::run_options o = worker_options(support::worker_arguments(task, std::move(extra)),
                                            "1000");
    if (!fail.empty()) o.env["QUORVEL_TEST_FAIL"] = fail;
    return support::run(o);
  }
};

TEST_P(FailurePoint, IsHandledAsTheUserExpects) {
  const failure_case& c = GetParam();
  auto result = run("T1", {}, c.fail);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status);
  std::string point = c.fail.substr(0, c.fail.find(':'));
  std::string nth = c.fail.find(':') == std::string::npos ? "1"
                                                          : c.fail.substr(c.fail.find(':') + 1);
  EXPECT_NE(result.err.find("[fail] " + point + " " + nth + "\n"), std::string::npos)
      << "the failure was never made";

  auto all = support::messages(dir.read("log/quorvel_T1.log"));
  size_t at = 0;
  for (const std::string& line : c.logged) {
    while (at < all.size() && all[at].rfind(line, 0) != 0) ++at;
    EXPECT_LT(at, all.size()) << "no \"" << line << "\" in its place";
  }
  for (const std::string& line : c.absent) EXPECT_EQ(support::count_messages(all, line), 0) << line;

  if (!c.reported.empty()) {
    bool seen = false;
    for (const auto& r : backend.reports())
      seen |= r.finished == 0 && r.progress["errstr"] == c.reported;
    EXPECT_TRUE(seen) << "no report told \"" << c.reported << "\"";
  }
  auto sent = backend.finals();
  if (c.status == 1) {
    // Without its handle no request reaches the service, nor any after it.
    EXPECT_EQ(api.requests().size(), 0u);
    EXPECT_EQ(osc.requests().size(), 0u);
  }
  if (c.success < 0) {
    EXPECT_EQ(backend.requests().size(), 0u);
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  const standin::report& last = sent[0];
  EXPECT_EQ(last.success, c.success);
  EXPECT_EQ(last.progress["errstr"], c.errstr);
  if (c.success == 1) {
    expect_complete_copy();
    return;
  }
  // Nothing was stored; the continuation from the report copies it all.
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 0u);
  EXPECT_EQ(last.progress["images_uploaded"], 0);
  auto continued = run("T2",
                       {last.progress.value("osc_sequence_id", ""),
                        std::to_string(last.progress.value("images_uploaded", -1))},
                       "");
  EXPECT_EQ(continued.status, 0);
  EXPECT_EQ(backend.reports().back().success, 1);
  expect_complete_copy();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Places, FailurePoint,
    testing::Values(
        failure_case{"ImageTable", "image_table:1", 0,
                     {"[sequence] Out of memory",
                      "[sequence] Making another attempt to get sequence details...",
                      "[sequence] Parsed", "[main_loop] Uploading finished"},
                     {},
                     "Failed to get image list, out of memory", 1, ""},
        // The first reply is the first contact's "OK"; the second, the listing.
        failure_case{"ListingReply", "reply:2", 0,
                     {"[sequence] Curl returned: ",
                      "[sequence] Making another attempt to get sequence details...",
                      "[main_loop] Uploading finished"},
                     {},
                     "Failed to get image list, curl error 23", 1, ""},
        failure_case{"ReservedImage", "reserved_image:2", 0,
                     {"[dl] 1/4, ", "[dl] Curl returned: ", "[dl] 2/4, ",
                      "[main_loop] Uploading finished"},
                     {},
                     "", 1, ""},
        failure_case{"UploadForm", "upload_form:2", 0,
                     {"[ul] 1/4, ", "[ul] Curl returned: Out of memory",
                      "[ul] Making another attempt to upload...", "[ul] 2/4, ",
                      "[main_loop] Uploading finished"},
                     {},
                     "", 1, ""},
        failure_case{"BackendHandle", "backend_handle", 1,
                     {"[progress] Curl returned: ", "[progress] Curl returned: ",
                      "[progress] Curl returned: ", "[progress] Curl returned: ",
                      "[progress] Curl returned: ", "Initial contact with backend failed"},
                     {"[sequence]"},
                     "", -1, ""},
        failure_case{"MapillaryHandle", "mapillary_handle", 1,
                     {"[sequence] Curl returned: ", "[sequence] Curl returned: ",
                      "[sequence] Curl returned: ", "[sequence] Curl returned: ",
                      "[sequence] Curl returned: "},
                     {"[dl]", "[ul]"},
                     "Failed to get image list, curl error 43", 0,
                     "Failed to get image list, curl error 43"},
        // The worker ends without a line; the supervisor tells of it.
        failure_case{"DownloaderHandle", "downloader_handle", 0,
                     {"[main_loop] Downloading failed", "Program finished"},
                     {"[dl]", "[main_loop] Uploading"},
                     "", 0, "Unknown error"},
        failure_case{"OpenStreetCamHandle", "openstreetcam_handle", 0,
                     {"[main_loop] Uploading failed", "Program finished"},
                     {"[ul]", "[sequence] Continuing"},
                     "", 0, "Unknown error"},
        failure_case{"DownloadThread", "download_thread", 0,
                     {"[main_loop] Failed to start download thread",
                      "[main_loop] Downloading failed", "Program finished"},
                     {"[dl]", "[links]"},
                     "", 0, "Failed to start download thread"},
        failure_case{"UploadThread", "upload_thread", 0,
                     {"[main_loop] Failed to start upload thread",
                      "[main_loop] Uploading failed", "Program finished"},
                     {"[ul]"},
                     "", 0, "Failed to start upload thread"}),
    [](const testing::TestParamInfo<failure_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
