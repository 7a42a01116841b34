// Two starts of one task at the same moment: both find no log file, and the
// exclusive creation lets only one of them on. The test build puts the
// other start's file between the loser's existence test and its creation.
#include <gtest/gtest.h>

#include "standins/backend.hpp"
#include "standins/recorder.hpp"
#include "support/process.hpp"

namespace {

TEST(LogRace, StartThatLosesTheCreationRefusesAndTouchesNothing) {
  support::scratch_dir dir;
  standin::backend backend;
  standin::recorder mapillary, openstreetcam;
  support::run_options o;
  o.args = support::worker_arguments("T1", {"1234567", "3"});
  o.cwd = dir.path();
  o.env = support::worker_environment(backend.base(), mapillary.base(), openstreetcam.base(),
                                      "1000");
  const std::string winner = "[09:05:03] Skipping 3 files\r\n";
  o.env["QUORVEL_TEST_LOG_RACE"] = winner;
  auto result = support::run(o);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "File log/quorvel_T1.log already exists, can't continue\r\n");
  EXPECT_EQ(dir.read("log/quorvel_T1.log"), winner);
  EXPECT_EQ(backend.requests().size() + mapillary.requests().size() +
                openstreetcam.requests().size(),
            0u);
}

}  // namespace
