// Empty texts on the command line that the run takes. The required ones
// are used as given: a service that needs one refuses the run, which then
// fails and says so. An empty 6th argument names no sequence, so one is
// created, and a 7th then may only start at 0. (The empty texts that are
// refused at once, a task id, an index, or an index above 0 without a
// sequence, are in the table of refusals of tests/run.)
#include <gtest/gtest.h>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::mapillary;

constexpr int count = 4;

struct empty_case {
  std::string name;
  std::vector<std::string> args;
  int status;
  int success;           // of the final report
  std::string errstr;    // of the final report
  int first_stored;      // photos from this index on are stored; -1: none
  bool created;          // the run created the sequence it filled
  std::string skipping;  // the "Skipping" message, or ""
};

void PrintTo(const empty_case& c, std::ostream* os) { *os << c.name; }

class EmptyArgument : public testing::TestWithParam<empty_case>, public support::stand_ins {
 protected:
  EmptyArgument() : stand_ins(4096) {}
  void SetUp() override {
    images = standin::make_images(count, 61);
    api.add_sequence("SEQ", images);
  }
};

TEST_P(EmptyArgument, RunsOrFailsAsTheServicesSee) {
  const empty_case& c = GetParam();
  osc.add_sequence();  // one of an earlier run, which this run leaves alone
  auto result = support::run(worker_options(c.args, "1000"));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status);

  auto all = support::messages(result.out);
  EXPECT_EQ(support::count_messages(all, "Skipping "), c.skipping.empty() ? 0 : 1);
  if (!c.skipping.empty()) {
    EXPECT_EQ(support::count_messages(all, c.skipping), 1);
  }

  std::vector<standin::report> sent;
  for (const auto& r : backend.reports())
    if (r.finished == 1) sent.push_back(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].success, c.success);
  EXPECT_EQ(sent[0].progress["errstr"], c.errstr);

  // The token goes out as it is: the stand-in, like the listing route of
  // the real service, reads only the client id.
  if (c.args[1].empty()) {
    auto listings = api.requests(mapillary::sequences_path);
    ASSERT_FALSE(listings.empty());
    std::string authorization = listings[0].header("Authorization");
    EXPECT_TRUE(authorization == "Bearer" || authorization == "Bearer ") << authorization;
  }

  // Only the sequence that existed before, unless the run made one.
  auto sequences = osc.sequences();
  ASSERT_EQ(sequences.size(), c.created ? 2u : 1u);
  const standin::stored_sequence& filled = c.created ? sequences[1] : sequences[0];
  EXPECT_EQ(filled.created_here, c.created);
  if (c.first_stored < 0) {
    EXPECT_TRUE(filled.photos.empty());
    EXPECT_EQ(filled.closings, 0);
    return;
  }
  expect_photos(filled, static_cast<size_t>(c.first_stored));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLine, EmptyArgument,
    testing::Values(
        empty_case{"ClientId", {"", "mly-token", "SEQ", "osc-token", "T1"},
                   1, 0, "Failed to get image list, server returned code 401", -1, false, ""},
        empty_case{"MapillaryKey", {"client", "", "SEQ", "osc-token", "T1"},
                   0, 1, "", 0, true, ""},
        empty_case{"MapillarySequence", {"client", "mly-token", "", "osc-token", "T1"},
                   1, 0, "Failed to get image list, invalid json returned", -1, false, ""},
        empty_case{"OpenStreetCamKey", {"client", "mly-token", "SEQ", "", "T1"},
                   0, 0, "Failed to create sequence, server returned code 400", -1, false, ""},
        empty_case{"SequenceIdAlone", {"client", "mly-token", "SEQ", "osc-token", "T1", ""},
                   0, 1, "", 0, true, ""},
        empty_case{"SequenceIdWithIndexZero",
                   {"client", "mly-token", "SEQ", "osc-token", "T1", "", "0"},
                   0, 1, "", 0, true, "Skipping 0 files"}),
    [](const testing::TestParamInfo<empty_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
