// The listing and the download worker inside the worker binary.
#include <gtest/gtest.h>

#include "source/mapillary_fixture.hpp"
#include "standins/backend.hpp"
#include "standins/openstreetcam.hpp"
#include "standins/recorder.hpp"
#include "support/library.hpp"
#include "support/process.hpp"

namespace {

using standin::mapillary;

TEST(SourceInProcess, ListsAndDownloadsTheSequence) {
  support::scratch_dir dir;
  standin::backend backend;
  standin::image_host host;
  mapillary api(host.base());
  standin::recorder openstreetcam;
  auto images = standin::make_images(3, 12);
  api.add_sequence("SEQKEY", images);
  // The destination refuses everything, which ends the run once the upload
  // worker gives up: its first request is held until the downloads are
  // done, so the process cannot end before them.
  openstreetcam.script(standin::openstreetcam::create_path, standin::fault::held());

  support::run_options options;
  options.args = support::worker_arguments("T1", {}, "SEQKEY");
  options.cwd = dir.path();
  options.env = support::worker_environment(backend.base(), api.base(), openstreetcam.base(),
                                            "1000");
  support::child c = support::spawn(options);
  // EXPECT and not ASSERT: a failure here must not leave the test early, because the release and
  // finish() below still have to run for the child.
  EXPECT_TRUE(openstreetcam.wait_held(standin::openstreetcam::create_path));
  EXPECT_TRUE(support::eventually(
      [&] {
        return dir.read("log/quorvel_T1.log").find("[dl] Downloading thread finished") !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  openstreetcam.release(standin::openstreetcam::create_path);
  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0);

  auto listed = api.requests(mapillary::sequences_path);
  // ASSERT, because listed[0] is read next and would be out of range on an empty list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].query, "client_id=client&sequence_keys=SEQKEY");
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer mly-token");
  auto asked = api.requests(mapillary::model_path);
  ASSERT_EQ(asked.size(), 1u);
  // One model request carries all three keys, in the order of the sequence.
  EXPECT_EQ(mapillary::requested_keys(asked[0]),
            (std::vector<std::string>{images[0].key, images[1].key, images[2].key}));
  auto fetched = host.requests();
  ASSERT_EQ(fetched.size(), 3u);
  // The host records paths without the query, so path_of() cuts the signature part off the address
  // before the comparison.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fetched[i].path, standin::path_of(api.address_of(images[i]))) << i;

  auto lines = support::messages(dir.read("log/quorvel_T1.log"));
  std::vector<std::string> wanted{"[sequence] 3 images found",
                                  "[sequence] Parsed",
                                  "[dl] 1/3, ",
                                  "[dl] 2/3, ",
                                  "[dl] 3/3, ",
                                  "[dl] Downloading thread finished, 3/3 images downloaded"};
  // next moves on when a line starts with wanted[next], so the messages must appear in this order,
  // while other lines may stand between them.
  size_t next = 0;
  for (const auto& line : lines)
    if (next < wanted.size() && line.rfind(wanted[next], 0) == 0) ++next;
  // The condition keeps wanted[next] from being read past the end when all were found.
  EXPECT_EQ(next, wanted.size()) << "missing: " << (next < wanted.size() ? wanted[next] : "");
  auto reports = backend.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1].progress["images_discovered"], 3);
}

}  // namespace
