// The verdict names the operation that was given up. One worker gives up
// for good while the other holds a photo; released then, the photo's
// upload fails once and succeeds on its retry. Neither the failure nor the
// success may take the given-up operation's text from the final report.
#include <thread>

#include "e2e/faults/faults.hpp"

namespace fault_table {

struct given_up {
  std::string name;
  std::function<void(Faults&)> arrange;  // the download side's failure for good
  int held_photo;                        // the upload held until it is given up
  int uploaded;
  std::string errstr;
};

void PrintTo(const given_up& c, std::ostream* os) { *os << c.name; }

class GivenUp : public Faults, public testing::WithParamInterface<given_up> {};

TEST_P(GivenUp, FinalReportNamesTheOperationGivenUp) {
  const given_up& c = GetParam();
  c.arrange(*this);
  for (int i = 0; i < c.held_photo; ++i) osc.script(openstreetcam::photo_path, fault{});
  fault refused_once = fault::held();
  refused_once.status = 503;
  refused_once.body = "busy";
  osc.script(openstreetcam::photo_path, refused_once);
  bool held = false, download_ended = false;
  std::thread releaser([&] {
    held = osc.wait_held(openstreetcam::photo_path);
    download_ended =
        held &&
        support::eventually(
            [&] {
              return dir.read("log/quorvel_T5.log").find("] [dl] Downloading thread finished") !=
                     std::string::npos;
            },
            std::chrono::seconds(60));
    osc.release(openstreetcam::photo_path);
  });
  auto result = run("1000", "");
  releaser.join();
  ASSERT_TRUE(held) << "the held photo never came";
  ASSERT_TRUE(download_ended) << "the download worker never ended with the photo held";
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(count_messages(log, "[ul] Making another attempt to upload..."), 1);
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().finished, 1);
  EXPECT_EQ(reports.back().success, 0);
  EXPECT_EQ(reports.back().progress["images_uploaded"], c.uploaded);
  EXPECT_EQ(reports.back().progress["errstr"], c.errstr);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, GivenUp,
    testing::Values(
        given_up{"DownloadGivenUp",
                 [](Faults& t) {
                   t.host.script(t.image_path(3), fault::reply(503, "Slow down"), 10);
                 },
                 1, 3, "Failed to download image 3, server returned code 503"},
        // The second batch of links is asked for once photo 5 is stored.
        given_up{"LinksGivenUp",
                 [](Faults& t) {
                   t.api.script(mapillary::model_path, fault{});
                   t.api.script(mapillary::model_path, fault::reply(500, html_page), 20);
                 },
                 6, 10, "Failed to get download link, server returned code 500"}),
    [](const testing::TestParamInfo<given_up>& info) { return info.param.name; });
// clang-format on

}  // namespace fault_table
