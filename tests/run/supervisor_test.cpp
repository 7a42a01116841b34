// The worker binary as a process: command line, refusals, log file, first
// contact and the listing retries.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "standins/backend.hpp"
#include "standins/recorder.hpp"
#include "support/built_settings.hpp"
#include "support/guard.hpp"
#include "support/process.hpp"

namespace {

using standin::fault;

class Worker : public testing::Test {
 protected:
  // Blocks until the child has ended. With no binary named, the run uses the test build, which
  // takes its endpoints from the environment below; tests of the shipped build pass its path.
  support::outcome run(std::vector<std::string> args, const std::string& binary = "") {
    support::run_options options;
    options.binary = binary;
    options.args = std::move(args);
    options.cwd = dir.path();
    options.env = environment();
    return support::run(options);
  }
  std::map<std::string, std::string> environment() const {
    return support::worker_environment(backend.base(), mapillary.base(), openstreetcam.base(),
                                       "1000");
  }
  // The usual line has five arguments, the task id T1 being the fifth, so the extra ones land on
  // positions 6 and 7: args({"", "5"}) gives an empty sequence id and resume index 5.
  static std::vector<std::string> args(std::vector<std::string> extra = {}) {
    return support::worker_arguments("T1", std::move(extra));
  }
  // The usual arguments with some replaced, by position from 1; a position
  // beyond them lengthens the line.
  static std::vector<std::string> changed_args(const std::map<int, std::string>& changed) {
    // Positions count from 1, so a 0 would index far outside the line. The map runs in ascending
    // order, and a gap is filled with empty strings: a change to position 7 alone makes the line
    // seven long and leaves argument 6 empty.
    auto line = args();
    for (const auto& [position, text] : changed) {
      if (line.size() < static_cast<size_t>(position)) line.resize(static_cast<size_t>(position));
      line[static_cast<size_t>(position) - 1] = text;
    }
    return line;
  }

  // The tests call is_empty on log/ in here, which throws on a missing path, so the scratch
  // directory has to come with that directory already made.
  support::scratch_dir dir;
  standin::backend backend;
  standin::recorder mapillary;  // answers 404 to everything: listings fail
  standin::recorder openstreetcam;
};

// What follows the program name in the usage line. The name itself is put in front by the test, as
// it is the path the binary was started by.
const char* usage_tail =
    " mapillary_client_id mapillary_key mapillary_sequence openstreetcam_key task_id "
    "[openstreetcam_sequence [resume_from]]\r\n";

TEST_F(Worker, TooFewArgumentsPrintUsage) {
  // One argument short of the five required, the longest line that is still too short.
  auto four = args();
  four.resize(4);
  // Only "--version" or "--help" alone is an option; "--help" asks for the
  // usage, which then is no refusal.
  std::vector<std::vector<std::string>> lines{{},
                                              four,
                                              {"-v"},
                                              {"-h"},
                                              {"help"},
                                              {"--help", "T1"},
                                              {"client", "--help"},
                                              {"version"},
                                              {"--version", "T1"},
                                              {"client", "--version"}};
  std::string usage = "Usage: " + support::shipped_binary() + usage_tail;
  for (const auto& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    auto result = run(line, support::shipped_binary());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, usage);
  }
  // --help: the usage, the two options, then a line of meaning for every
  // argument and option, and where the manual page is.
  auto help = run({"--help"}, support::shipped_binary());
  EXPECT_EQ(help.status, 0);
  std::string program = support::shipped_binary();
  // Searching backwards from position 0 can match at the very start and nowhere else, so this asks
  // for a prefix: the usage line, then the two options indented under it.
  EXPECT_EQ(help.out.rfind(usage + "       " + program + " --version\r\n       " + program +
                               " --help\r\n",
                           0),
            0u)
      << help.out;
  // Each name has to open a line, indented by two blanks, and be followed by blanks and a text
  // that starts with a letter or an apostrophe. A name listed without its meaning fails.
  for (const char* name :
       {"mapillary_client_id", "mapillary_key", "mapillary_sequence", "openstreetcam_key",
        "task_id", "openstreetcam_sequence", "resume_from", "--version", "--help"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_search(help.out, std::regex("\r\n  " + std::string(name) +
                                                       " +[a-z'A-Z][^\r\n]+\r\n")));
  }
  EXPECT_NE(help.out.find("man quorvel"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/log"));
  EXPECT_EQ(backend.requests().size(), 0u);
}

// Builds for different services package alike; the version text tells
// them apart. The test build names the endpoints it was aimed at.
TEST_F(Worker, VersionNamesTheEndpointsOfTheBuild) {
  // The version is asked of the libcurl that this test runs with, so the comparison holds when the
  // worker runs with the same one. These lines end in a bare "\n", unlike the usage and the
  // refusals, which end in "\r\n".
  std::string curl = std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  auto shipped = run({"--version"}, support::shipped_binary());
  EXPECT_EQ(shipped.status, 0);
  EXPECT_EQ(shipped.out, std::string("quorvel " QUORVEL_BUILT_VERSION "\n") + curl +
                             "Mapillary API: " QUORVEL_BUILT_MAPILLARY
                             "\n"
                             "OpenStreetCam API: " QUORVEL_BUILT_OPENSTREETCAM
                             "\n"
                             "lumicart: " QUORVEL_BUILT_BACKEND
                             "/lumicart/workers_backend.php?task=quorvel\n");
  auto aimed = run({"--version"});
  EXPECT_EQ(aimed.status, 0);
  EXPECT_EQ(aimed.out, std::string("quorvel " QUORVEL_BUILT_VERSION "\n") + curl +
                           "Mapillary API: " + mapillary.base() + "\n" + "OpenStreetCam API: " +
                           openstreetcam.base() + "\n" + "lumicart: " + backend.base() +
                           "/lumicart/workers_backend.php?task=quorvel\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/log"));
  EXPECT_EQ(backend.requests().size() + mapillary.requests().size(), 0u);
}

TEST_F(Worker, OptionalArgumentsSetTheFirstReport) {
  struct row {
    std::vector<std::string> extra;
    int resume;
    std::string id;
  } rows[] = {
      // clang-format off
      {{}, 0, ""},
      {{"1234567"}, 0, "1234567"},
      {{"1234567", "0"}, 0, "1234567"},
      // Decimal, never octal.
      {{"1234567", "017"}, 17, "1234567"},
      {{"1234567", "2147483647"}, 2147483647, "1234567"},
      // An empty id starts afresh when nothing is to be skipped.
      {{""}, 0, ""},
      {{"", "0"}, 0, ""},
      {{std::string(31, '9'), "3", "ignored"}, 3, std::string(31, '9')},
      // clang-format on
  };
  // Each row gets a task id of its own, T1, T2 and so on: with a repeated one, the log file of the
  // row before would have the start refused.
  int task = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.extra));
    auto all = args(r.extra);
    all[4] = "T" + std::to_string(++task);
    // The backend lives through all the rows, so the count taken here is the index of this run's
    // first report. The assertion below makes sure that such a report exists before it is indexed.
    size_t before = backend.reports().size();
    auto result = run(all);
    EXPECT_EQ(result.status, 1);  // every listing fails against the 404s
    auto reports = backend.reports();
    ASSERT_GT(reports.size(), before);
    const auto& first = reports[before];
    EXPECT_EQ(first.task_id, all[4]);
    EXPECT_EQ(first.progress["images_discovered"], 0);
    // Skipped files count as downloaded and uploaded from the first report on. For "017" both are
    // 17; read as octal they would be 15.
    EXPECT_EQ(first.progress["images_downloaded"], r.resume);
    EXPECT_EQ(first.progress["images_uploaded"], r.resume);
    EXPECT_EQ(first.progress["osc_sequence_id"], r.id);
    EXPECT_EQ(first.progress["errstr"], "");
    bool skipping = result.out.find("] Skipping " + std::to_string(r.resume) + " files\r\n") !=
                    std::string::npos;
    // The line depends on argument 7 being given, not on its value: {"1234567", "0"} logs
    // "Skipping 0 files", while {"1234567"} logs nothing of the kind.
    EXPECT_EQ(skipping, r.extra.size() >= 2);
  }
}

// A log file already there is left as it is: it may be the log of a
// run under way.
TEST_F(Worker, RefusesARepeatedStartBeforeWritingAnything) {
  std::ofstream(dir.path() + "/log/quorvel_T1.log") << "earlier run\r\n";
  std::filesystem::create_directory(dir.path() + "/log/quorvel_D.log");
  struct row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      // clang-format off
      {args(), "File log/quorvel_T1.log already exists, can't continue\r\n"},
      {{"client", "k", "SEQ", "o", "D"}, "File log/quorvel_D.log already exists, can't continue\r\n"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    auto result = run(r.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, r.out);
  }
  EXPECT_EQ(dir.read("log/quorvel_T1.log"), "earlier run\r\n");
  EXPECT_EQ(backend.requests().size(), 0u);
}

// A log file that can't be opened does not stop the run: the reason goes out first, then the run
// carries on with standard output. The rows build on each other. The first removes log/, and the
// second finds it gone and puts a file in its place.
TEST_F(Worker, LogFileThatCannotBeMadeLeavesStandardOutputOnlyAndSaysWhy) {
  struct row {
    std::string name;
    std::function<void(const std::string&)> arrange;  // given the path of log/
    int error;
  } rows[] = {
      // clang-format off
      {"MissingDirectory", [](const std::string& log) { std::filesystem::remove(log); }, ENOENT},
      {"FileInItsPlace",
       [](const std::string& log) {
         // Removing a path that is already gone is no error, so this works after the first row as
         // well as alone.
         std::filesystem::remove(log);
         std::ofstream(log) << "not a directory\n";
       },
       ENOTDIR},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.arrange(dir.path() + "/log");
    size_t before = backend.reports().size();
    auto result = run(args());
    // Just the beginning is compared, since the lines of the run that goes on follow it. The error
    // text comes from strerror here, so the worker has to word the error in the same language.
    EXPECT_EQ(result.out.rfind("Can't open log file log/quorvel_T1.log for writing: " +
                                   std::string(std::strerror(r.error)) + "\r\n",
                               0),
              0u)
        << result.out.substr(0, 200);
    EXPECT_GT(backend.reports().size(), before);  // the run went on
    // The worker must not create the missing directory by itself, nor replace the file that is in
    // its place.
    EXPECT_FALSE(std::filesystem::is_directory(dir.path() + "/log"));
  }
}

// An argument that the run would misread is refused before the log file
// is made and before any request, by its position and role, one line for
// each, and without its text where it could be a token: a byte below
// 0x20 or 0x7F, white space, a resume index read loosely (4294967316 was
// once taken as 20) or one that skips photos of no named sequence, a cut
// or pasted sequence id (retried against a sequence that does not exist),
// a task id that names no file of log/.
TEST_F(Worker, ArgumentsThatWouldBeMisreadAreRefusedBeforeAnything) {
  auto control = [](int position, const std::string& role, const std::string& byte) {
    return "Argument " + std::to_string(position) + " (" + role + ") holds control character " +
           byte + ", can't continue\r\n";
  };
  auto white_space = [](int position, const std::string& role, const std::string& which) {
    return "Argument " + std::to_string(position) + " (" + role + ") holds white space " + which +
           ", can't continue\r\n";
  };
  auto not_an_index = [](const std::string& shown) {
    return "Argument 7 (resume_from) is \"" + shown +
           "\", not a whole number from 0 to 2147483647, can't continue\r\n";
  };
  auto no_sequence = [](int index) {
    return "Argument 7 (resume_from) is " + std::to_string(index) +
           ", but argument 6 (openstreetcam_sequence) is empty: a continuation needs its "
           "sequence id, can't continue\r\n";
  };
  auto not_an_id = [](const std::string& shown) {
    return "Argument 6 (openstreetcam_sequence) is \"" + shown +
           "\", not a sequence id of decimal digits, can't continue\r\n";
  };
  auto too_long_id = [](int bytes) {
    return "Argument 6 (openstreetcam_sequence) is " + std::to_string(bytes) +
           " bytes long, but a sequence id has at most 31, can't continue\r\n";
  };
  auto bad_task = [](const std::string& shown) {
    return "Task id \"" + shown + "\" must not be empty nor hold \"/\", can't continue\r\n";
  };
  struct row {
    std::string name;
    std::map<int, std::string> changed;  // position in the command line, text
    std::string out;
  } rows[] = {
      // clang-format off
      {"CrAtTheEndOfTheSequenceId", {{6, "4200017\r"}, {7, "5"}},
       control(6, "openstreetcam_sequence", "0x0D")},
      {"CrAtTheEndOfTheResumeIndex", {{6, "4200017"}, {7, "5\r"}},
       control(7, "resume_from", "0x0D")},
      {"LfInsideTheMapillaryToken", {{2, "mly-\ntoken"}}, control(2, "mapillary_key", "0x0A")},
      {"HeaderInjectedIntoTheMapillaryToken", {{2, "k\r\nX-Injected: 1"}},
       control(2, "mapillary_key", "0x0D")},
      {"TabInTheOpenStreetCamToken", {{4, "osc-token\t"}}, control(4, "openstreetcam_key", "0x09")},
      {"EscInTheClientId", {{1, "\x1b[31mclient"}}, control(1, "mapillary_client_id", "0x1B")},
      {"DelInTheSequenceKey", {{3, "SEQ\x7f"}}, control(3, "mapillary_sequence", "0x7F")},
      {"CrInTheTaskId", {{5, "T1\r"}}, control(5, "task_id", "0x0D")},
      {"ControlsInThreeArguments", {{2, "mly-token\r"}, {4, "\x01osc-token"}, {6, "4200017\r"}},
       control(2, "mapillary_key", "0x0D") + control(4, "openstreetcam_key", "0x01") +
           control(6, "openstreetcam_sequence", "0x0D")},
      {"IndexBeyond32Bits", {{6, "4200885"}, {7, "4294967316"}}, not_an_index("4294967316")},
      {"IndexOneBeyondTheLargest", {{6, "4200885"}, {7, "2147483648"}},
       not_an_index("2147483648")},
      {"IndexOfTwentyDigits", {{6, "4200885"}, {7, "99999999999999999999"}},
       not_an_index("99999999999999999999")},
      {"IndexWithAPlus", {{6, "4200885"}, {7, "+7"}}, not_an_index("+7")},
      {"IndexWithAMinus", {{6, "4200885"}, {7, "-1"}}, not_an_index("-1")},
      {"IndexMinusZero", {{6, "4200885"}, {7, "-0"}}, not_an_index("-0")},
      {"IndexWithTrailingText", {{6, "4200885"}, {7, "12abc"}}, not_an_index("12abc")},
      {"IndexOfLetters", {{6, "4200885"}, {7, "x"}}, not_an_index("x")},
      // An empty text is no index: it might be a figure that went missing.
      {"IndexEmpty", {{6, "4200885"}, {7, ""}}, not_an_index("")},
      {"IndexWithWords", {{6, "4200885"}, {7, "3 photos"}}, white_space(7, "resume_from", "0x20")},
      {"IndexWithALeadingBlank", {{6, "4200885"}, {7, " 3"}},
       white_space(7, "resume_from", "0x20")},
      // Photos skipped in a new sequence would be missing from it for good.
      {"IndexWithoutASequenceId", {{6, ""}, {7, "5"}}, no_sequence(5)},
      {"IndexWithLeadingZerosWithoutASequenceId", {{6, ""}, {7, "0012"}}, no_sequence(12)},
      {"IndexOneWithoutASequenceId", {{6, ""}, {7, "1"}}, no_sequence(1)},
      {"SequenceIdPastedAsAnAddress",
       {{6, "https://openstreetcam.org/details/4200048/0"}, {7, "3"}}, too_long_id(43)},
      {"SequenceIdOf32", {{6, std::string(32, '4')}}, too_long_id(32)},
      {"SequenceIdWithALetter", {{6, "42000a8"}, {7, "3"}}, not_an_id("42000a8")},
      {"SequenceIdWithASign", {{6, "+4200048"}}, not_an_id("+4200048")},
      {"SequenceIdAsAFraction", {{6, "4200048.0"}}, not_an_id("4200048.0")},
      {"SequenceIdWithAQuote", {{6, "4200048\""}}, not_an_id("4200048\"")},
      {"TwoFiguresAsOneSequenceId", {{6, "4200048 3"}},
       white_space(6, "openstreetcam_sequence", "0x20")},
      {"SequenceKeyWithATrailingBlank", {{3, "LMlIPUNhaj24h_q9v4ArNw "}},
       white_space(3, "mapillary_sequence", "0x20")},
      {"TaskIdWithATrailingBlank", {{5, "T42 "}}, white_space(5, "task_id", "0x20")},
      {"TokenWithANoBreakSpace", {{2, "mly-token\xc2\xa0"}},
       white_space(2, "mapillary_key", "U+00A0")},
      {"ClientIdWithAnIdeographicSpace", {{1, "\xe3\x80\x80" "client"}},
       white_space(1, "mapillary_client_id", "U+3000")},
      {"ThreeArgumentsOfTheWrongForm", {{1, " client"}, {4, "osc-token\r"}, {5, "T 1"}},
       white_space(1, "mapillary_client_id", "0x20") + control(4, "openstreetcam_key", "0x0D") +
           white_space(5, "task_id", "0x20")},
      // An empty task id would name no log file; one with a "/" another
      // folder's.
      {"TaskIdEmpty", {{5, ""}}, bad_task("")},
      {"TaskIdOfAnotherFolder", {{5, "../T2"}}, bad_task("../T2")},
      {"TaskIdTooLongForAFileName", {{5, std::string(300, 'L')}},
       "Task id \"" + std::string(300, 'L') + "\" is too long for a file name, can't continue\r\n"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto result = run(changed_args(r.changed));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.out.find("token"), std::string::npos);
  }
  // Nothing but the empty log/ in the working directory, and no request.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/log"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(backend.requests().size() + mapillary.requests().size() +
                openstreetcam.requests().size(),
            0u);
}

// What the checks of form let pass: UTF-8, and anything after the 7th
// argument, which is not read.
TEST_F(Worker, Utf8AndWhatFollowsTheSeventhArgumentPass) {
  struct row {
    std::string name;
    std::map<int, std::string> changed;  // position in the command line, text
  } rows[] = {
      // clang-format off
      {"Utf8", {{1, "cli\xc3\xabnt"}, {5, "t\xc3\xa2" "che"}}},
      {"AfterTheSeventh", {{6, "4200017"}, {7, "0"}, {8, "x\r"}}},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t listings = mapillary.requests().size();
    auto result = run(changed_args(r.changed));
    EXPECT_EQ(result.status, 1);  // every listing fails against the 404s
    EXPECT_NE(result.out.rfind("Argument ", 0), 0u) << result.out.substr(0, 200);
    EXPECT_GT(mapillary.requests().size(), listings);
  }
}

// A second start of a running task is refused whatever log/ is: the guard
// needs no file. Killed outright, the first start leaves nothing that
// holds the task.
TEST_F(Worker, SecondStartOfARunningTaskIsRefusedWithoutTheLogFile) {
  struct row {
    std::string name;
    std::function<void(const std::string&)> arrange;  // given the path of log/
  } rows[] = {
      // clang-format off
      {"LogDirectory", [](const std::string&) {}},
      {"MissingDirectory", [](const std::string& log) { std::filesystem::remove_all(log); }},
      {"FileInItsPlace",
       [](const std::string& log) {
         std::filesystem::remove_all(log);
         std::ofstream(log) << "not a directory\n";
       }},
      // Only refused to a user without the right to override it.
      {"ReadOnlyDirectory",
       [](const std::string& log) {
         std::filesystem::permissions(log, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
       }},
      // clang-format on
  };
  size_t held = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string log = dir.path() + "/log";
    std::filesystem::remove_all(log);
    std::filesystem::create_directory(log);
    r.arrange(log);
    // Scripted before the start, so that the first report can't be answered before it is caught.
    backend.script(standin::backend::path, fault::held());
    support::run_options first;
    first.args = args();
    first.cwd = dir.path();
    first.env = environment();
    support::child running = support::spawn(first);
    // Once its report is held, the first start is known to be past its own guard and still
    // running. Starting the second one earlier would leave open which of the two gets the task.
    ASSERT_TRUE(backend.wait_held(standin::backend::path, ++held));
    size_t requests = backend.requests().size() + mapillary.requests().size();

    auto second = run(args());
    EXPECT_EQ(second.status, 1);
    // The whole output is this one line, also in the row where log/ can be written, so the guard
    // speaks before any complaint about the log file.
    EXPECT_EQ(second.out,
              "Task T1 is already running in this working directory, can't continue\r\n");
    EXPECT_EQ(backend.requests().size() + mapillary.requests().size(), requests);

    // SIGKILL can't be caught, so the first start gets no chance to tidy up. Whatever marks the
    // task as running has to vanish with the process.
    kill(running.pid, SIGKILL);
    EXPECT_EQ(support::finish(running, std::chrono::seconds(60)).status, -SIGKILL);
    backend.release(standin::backend::path);
    auto third = run(args());
    // The third start may end for other reasons, such as a log file that the killed one left
    // behind, so the check is just that the task no longer counts as running.
    EXPECT_EQ(third.out.find("already running"), std::string::npos) << third.out.substr(0, 200);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    // Without write permission the entries of log/ could not be deleted by the next row or at the
    // end. The test for a directory is needed because two of the rows leave none, and setting
    // permissions on a missing path throws.
    if (std::filesystem::is_directory(log))
      std::filesystem::permissions(log, std::filesystem::perms::owner_all);
  }
}

// Any local user can bind the guard's abstract name first. Held by
// another user, it blocks no start: a start of the task then runs under
// the lock file in log/, which still refuses a second start, and without
// log/ the start is refused for want of a guard.
TEST_F(Worker, GuardNameTakenByAnotherUserBlocksNoStart) {
  if (geteuid() != 0) GTEST_SKIP() << "binding as another user needs root";
  sockaddr_un address = support::guard_address(dir.path(), "T1");
  size_t held = 0;
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "bound only");
    support::guard_squatter squatter(address, listening);
    ASSERT_TRUE(squatter.holding()) << "the squatter could not bind";

    std::string log = dir.path() + "/log";
    std::filesystem::remove_all(log);
    size_t requests = backend.requests().size();
    auto unguarded = run(args());
    EXPECT_EQ(unguarded.status, 1);
    EXPECT_EQ(unguarded.out,
              "Can't guard task T1 against a second start: its name is held by another user, and "
              "log/quorvel_T1.lock: No such file or directory, can't continue\r\n");
    EXPECT_EQ(backend.requests().size(), requests);

    std::filesystem::create_directory(log);
    backend.script(standin::backend::path, fault::held());
    support::run_options first;
    first.args = args();
    first.cwd = dir.path();
    first.env = environment();
    support::child running = support::spawn(first);
    ASSERT_TRUE(backend.wait_held(standin::backend::path, ++held));
    auto second = run(args());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out,
              "Task T1 is already running in this working directory, can't continue\r\n");
    // Gone, the name no longer tells of the start; its lock still does.
    squatter.end();
    std::filesystem::remove(log + "/quorvel_T1.log");
    auto fourth = run(args());
    EXPECT_EQ(fourth.status, 1);
    EXPECT_EQ(fourth.out, second.out);
    kill(running.pid, SIGKILL);
    EXPECT_EQ(support::finish(running, std::chrono::seconds(60)).status, -SIGKILL);
    backend.release(standin::backend::path);
    auto third = run(args());
    EXPECT_EQ(third.out.find("already running"), std::string::npos) << third.out.substr(0, 200);
    EXPECT_NE(third.out.find("] [main_loop] Started quorvel"), std::string::npos);
    std::filesystem::remove(log + "/quorvel_T1.log");
  }
}

// A run that ends at start-up closes its log as every ending does: the
// summary, then the figures to continue from.
bool ends_with_summary(const std::string& out) {
  static const std::regex tail(
      R"([\s\S]*\] \[main_loop\] Summary: 0 photos copied, 0 bytes downloaded at 0 bytes/s, 0 bytes )"
      R"(uploaded at 0 bytes/s, in [0-9]+\.[0-9]{3} s\r\n\[[0-9:]{8}\] \[main_loop\] To continue: )"
      R"(start afresh\r\n)");
  return std::regex_match(out, tail);
}

TEST_F(Worker, FiveUnansweredFirstContactsEndTheRun) {
  backend.script(standin::backend::path, fault::reply(500, "busy"), 5);
  auto result = run(args());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(backend.reports().size(), 5u);
  EXPECT_EQ(result.pauses(5000), 5);
  EXPECT_NE(result.out.find("] Initial contact with backend failed\r\n"), std::string::npos);
  EXPECT_TRUE(ends_with_summary(result.out)) << result.out;
  EXPECT_EQ(mapillary.requests().size(), 0u);
}

TEST_F(Worker, FiveFailedListingsAreReportedThenStatusOne) {
  auto result = run(args());
  EXPECT_EQ(result.status, 1);
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 7u);  // first contact, five retries, one final
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].finished, 0);
    EXPECT_EQ(reports[i].progress["errstr"].get<std::string>().rfind("Failed to get image list", 0),
              0u);
  }
  EXPECT_EQ(reports[6].finished, 1);
  EXPECT_EQ(reports[6].success, 0);
  EXPECT_EQ(result.pauses(5000), 5);
  std::string again = "] [sequence] Making another attempt to get sequence details...\r\n";
  size_t lines = 0;
  for (size_t at = result.out.find(again); at != std::string::npos;
       at = result.out.find(again, at + 1))
    ++lines;
  EXPECT_EQ(lines, 4u);
  EXPECT_TRUE(ends_with_summary(result.out)) << result.out;
}

TEST_F(Worker, LogFileHoldsExactlyTheStampedLines) {
  auto result = run(args({"1234567", "2"}));
  std::string logged = dir.read("log/quorvel_T1.log");
  EXPECT_EQ(logged, result.out);
  int n = 0;
  // The split takes away "\n" and leaves "\r" at the end of each line. As "." does not match "\r"
  // in this grammar, a second one inside a line fails as well.
  std::regex stamped(R"(\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] .*\r)");
  for (const std::string& line : support::split(logged)) {
    ++n;
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  // Without this, an empty log would pass the loop above unchecked.
  EXPECT_GT(n, 5);
}

// Neither the tokens nor their lengths show: both are the same blank.
TEST_F(Worker, TokensVanishFromTheProcessListing) {
  // The first report is held while the listing is read.
  backend.script(standin::backend::path, fault::held());
  support::run_options options;
  options.args = changed_args({{2, "a-much-longer-mapillary-token"}, {4, "osc"}, {6, "1234567"}});
  options.cwd = dir.path();
  options.env = environment();
  support::child c = support::spawn(options);
  EXPECT_TRUE(backend.wait_held(standin::backend::path));
  std::string cmdline = support::read_file("/proc/" + std::to_string(c.pid) + "/cmdline");
  backend.release(standin::backend::path);
  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_EQ(cmdline,
            support::testable_binary() + " client *** SEQ *** T1 1234567" + std::string(1, '\0'));
  // The copies taken before blanking are the ones sent.
  auto sent = mapillary.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer a-much-longer-mapillary-token");
}

}  // namespace
