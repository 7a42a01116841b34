// The starter that the service unit runs, with the test build of the
// worker in place of the installed one: its arguments file is data, one
// argument a line, and a last line without its LF is an argument all the
// same (an editor or `printf %s` may leave the LF off), so that the file
// means what it shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "standins/openstreetcam.hpp"
#include "support/built_settings.hpp"
#include "support/copy_check.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

constexpr int count = 3;

struct file_case {
  std::string name;
  std::string contents;  // "<id>": a sequence that exists before the run
  int status;
  size_t first_stored;
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

class Starter : public testing::TestWithParam<file_case>, public support::stand_ins {
 protected:
  Starter() : stand_ins(4096) {}
  void SetUp() override {
    images = standin::make_images(count, 67);
    api.add_sequence("SEQ", images);
    ASSERT_EQ(mkdir((dir.path() + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.path() + "/credentials").c_str(), 0700), 0);
    ASSERT_EQ(symlink(support::testable_binary().c_str(), (dir.path() + "/bin/quorvel").c_str()),
              0);
    std::string starter = support::read_file(QUORVEL_SOURCE_DIR "/package/quorvel-service.in");
    std::ofstream(dir.path() + "/quorvel-service")
        << std::regex_replace(starter, std::regex("@QUORVEL_BINDIR@"), dir.path() + "/bin");
  }

  std::vector<standin::image> images;
};

TEST_P(Starter, ReadsEveryLineOfTheArgumentsFile) {
  const file_case& c = GetParam();
  std::string contents = c.contents;
  size_t at = contents.find("<id>");
  std::string given = osc.add_sequence();
  if (at != std::string::npos) contents.replace(at, 4, given);
  std::ofstream(dir.path() + "/credentials/arguments") << contents;
  support::run_options o = worker_options({dir.path() + "/quorvel-service", "T1"}, "1000");
  o.binary = "/bin/bash";
  o.env["CREDENTIALS_DIRECTORY"] = dir.path() + "/credentials";
  auto result = support::run(o);
  ASSERT_EQ(result.status, c.status) << result.out << result.err;
  if (c.status != 0) {
    EXPECT_EQ(osc.requests().size(), 0u);
    return;
  }
  // The last line's token is the one the destination takes.
  auto sequence = osc.sequence(at == std::string::npos ? osc.sequences().back().id : given);
  ASSERT_TRUE(sequence);
  support::expect_photos_once(*sequence, images, api, host, c.first_stored);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, Starter,
    testing::Values(
        file_case{"EveryLineEnded", "client\nmly-token\nSEQ\nosc-token\n", 0, 0},
        file_case{"LastTokenWithoutItsLineFeed", "client\nmly-token\nSEQ\nosc-token", 0, 0},
        file_case{"LastIndexWithoutItsLineFeed", "client\nmly-token\nSEQ\nosc-token\n<id>\n1", 0, 1},
        file_case{"ThreeLines", "client\nmly-token\nSEQ", 1, 0}),
    [](const testing::TestParamInfo<file_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
