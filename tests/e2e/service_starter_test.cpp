// The starter that the service unit runs, with the test build of the
// worker in place of the installed one: its arguments file is data, one
// argument a line, and a last line without its LF is an argument all the
// same (an editor or `printf %s` may leave the LF off), so that the file
// means what it shows. Its stop hook's line tells the ending, at err in
// the journal for all but a success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

#include "standins/openstreetcam.hpp"
#include "support/built_settings.hpp"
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
  expect_photos(*sequence, c.first_stored);
}

// A complaint names the file as the one who gave it knows it: the path
// given after the task id (a container's mount, a Slurm task file's), or
// under systemd the file that the unit loads as the credential.
TEST_F(Starter, ComplaintsNameTheFileGiven) {
  std::string credential = dir.path() + "/credentials/arguments";
  std::string given = dir.path() + "/task.args";
  std::ofstream(credential) << "client\nmly-token\nSEQ\n";
  std::ofstream(given) << "client\nmly-token\nSEQ\n";
  struct complaint {
    std::vector<std::string> args;
    bool under_systemd;
    std::string text;
  };
  for (const complaint& c : std::vector<complaint>{
           {{given}, false, given + " holds 3 lines; expected 4 to 6"},
           {{}, false, credential + " holds 3 lines; expected 4 to 6"},
           {{}, true, "/etc/quorvel/T1.args (the credential " + credential + ") holds 3 lines"},
           {{dir.path() + "/none.args"},
            false,
            "the arguments file " + dir.path() + "/none.args is missing for user"}}) {
    std::vector<std::string> argv = {dir.path() + "/quorvel-service", "T1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    support::run_options o = worker_options(argv, "1000");
    o.binary = "/bin/bash";
    o.env["CREDENTIALS_DIRECTORY"] = dir.path() + "/credentials";
    if (c.under_systemd) o.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    auto result = support::run(o);
    EXPECT_EQ(result.status, 1) << c.text;
    EXPECT_NE(result.err.find("quorvel-service: " + c.text), std::string::npos) << result.err;
  }
  EXPECT_EQ(osc.requests().size(), 0u);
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

struct ending_case {
  std::string name;
  std::map<std::string, std::string> env;  // what systemd sets for the stop hook
  bool journal;                            // standard output is the journal
  std::string line;
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class StopHook : public testing::TestWithParam<ending_case> {};

TEST_P(StopHook, TellsTheEndingAtItsPriority) {
  const ending_case& c = GetParam();
  support::run_options o;
  o.binary = "/bin/bash";
  o.args = {QUORVEL_SOURCE_DIR "/package/quorvel-service.in", "--ended", "T1"};
  o.env = c.env;
  o.journal_stream = c.journal;
  auto result = support::run(o);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, c.line + "\n") << result.err;
}

using env = std::map<std::string, std::string>;
const env stopped{{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "143"}};
const env refused{{"SERVICE_RESULT", "exit-code"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "1"}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Endings, StopHook,
    testing::Values(
        ending_case{"StopAtInfo", stopped, true, "<6>quorvel@T1 ended: success, exited 143"},
        ending_case{"RefusalAtErr", refused, true, "<3>quorvel@T1 ended: exit-code, exited 1"},
        ending_case{"KillAtErr",
                    {{"SERVICE_RESULT", "signal"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}},
                    true, "<3>quorvel@T1 ended: signal, killed KILL"},
        ending_case{"NoWorkerAtErr", {{"SERVICE_RESULT", "exit-code"}}, true,
                    "<3>quorvel@T1 ended: exit-code, before the worker started"},
        ending_case{"UnmarkedOutsideTheJournal", refused, false,
                    "quorvel@T1 ended: exit-code, exited 1"},
        ending_case{"UnmarkedForAnotherStream",
                    {{"SERVICE_RESULT", "exit-code"}, {"EXIT_CODE", "exited"},
                     {"EXIT_STATUS", "1"}, {"JOURNAL_STREAM", "8:12345"}},
                    false, "quorvel@T1 ended: exit-code, exited 1"}),
    [](const testing::TestParamInfo<ending_case>& info) { return info.param.name; });
// clang-format on

}  // namespace
