// Empty texts on the command line. The five required ones are used as
// given: a service that needs one refuses the run, which then fails and
// says so; only an empty task id, which would name no log file, is refused
// at once. An empty 6th argument names no sequence, so one is created, and
// a 7th then may only start at 0; an empty 7th is refused.
#include <gtest/gtest.h>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/copy_check.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::mapillary;

constexpr int count = 4;

struct empty_case {
  std::string name;
  std::vector<std::string> args;  // "<id>": a sequence that exists before the run
  int status;
  int success;            // of the final report; -1: none is sent
  std::string errstr;     // of the final report
  int first_stored;       // photos from this index on are stored; -1: none
  bool created;           // the run created the sequence it filled
  std::string skipping;   // the "Skipping" message, or ""
  std::string refusal{};  // all that a refused start prints
};

void PrintTo(const empty_case& c, std::ostream* os) { *os << c.name; }

class EmptyArgument : public testing::TestWithParam<empty_case>, public support::stand_ins {
 protected:
  EmptyArgument() : stand_ins(4096) {}
  void SetUp() override {
    images = standin::make_images(count, 61);
    api.add_sequence("SEQ", images);
  }

  std::vector<standin::image> images;
};

TEST_P(EmptyArgument, RunsOrFailsAsTheServicesSee) {
  const empty_case& c = GetParam();
  std::string given = osc.add_sequence();
  std::vector<std::string> arguments = c.args;
  for (auto& a : arguments)
    if (a == "<id>") a = given;
  auto result = support::run(worker_options(std::move(arguments), "1000"));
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
  if (c.success < 0) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(result.out, c.refusal);
    EXPECT_EQ(backend.requests().size() + api.requests().size(), 0u);
    EXPECT_FALSE(dir.exists("log/quorvel_T1.log"));
  } else {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].success, c.success);
    EXPECT_EQ(sent[0].progress["errstr"], c.errstr);
  }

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
  support::expect_photos_once(filled, images, api, host, static_cast<size_t>(c.first_stored));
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
        empty_case{"TaskId", {"client", "mly-token", "SEQ", "osc-token", ""},
                   1, -1, "", -1, false, "",
                   "Task id \"\" must not be empty nor hold \"/\", can't continue\r\n"},
        empty_case{"SequenceIdAlone", {"client", "mly-token", "SEQ", "osc-token", "T1", ""},
                   0, 1, "", 0, true, ""},
        // Images skipped in a new sequence would be missing from it for good.
        empty_case{"SequenceIdWithAnIndex",
                   {"client", "mly-token", "SEQ", "osc-token", "T1", "", "2"},
                   1, -1, "", -1, false, "",
                   "Argument 7 (resume_from) is 2, but argument 6 (openstreetcam_sequence) is "
                   "empty: a continuation needs its sequence id, can't continue\r\n"},
        empty_case{"SequenceIdWithIndexZero",
                   {"client", "mly-token", "SEQ", "osc-token", "T1", "", "0"},
                   0, 1, "", 0, true, "Skipping 0 files"},
        // An empty text is no index: it might be a figure that went missing.
        empty_case{"Index", {"client", "mly-token", "SEQ", "osc-token", "T1", "<id>", ""},
                   1, -1, "", -1, false, "",
                   "Argument 7 (resume_from) is \"\", not a whole number from 0 to 2147483647, "
                   "can't continue\r\n"}),
    [](const testing::TestParamInfo<empty_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
