// quorvel-tasks over small logs in a scratch working directory: what it
// tells of each task, that listing changes no file, and that a retired log
// still refuses its task to the worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "standins/backend.hpp"
#include "standins/recorder.hpp"
#include "support/guard.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string tasks_binary() { return QUORVEL_TASKS_BINARY; }

// Log lines as the worker writes them, each stamped and ended in CRLF.
std::string log_of(std::initializer_list<const char*> messages) {
  std::string text;
  for (const char* m : messages) text += std::string("[10:00:00] ") + m + "\r\n";
  return text;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_compressed(const std::string& path, const std::string& text) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
}

std::string read_compressed(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "(unreadable)";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  return text;
}

// Puts the file's times back by that many hours.
void age(const std::string& path, int hours) {
  timeval times[2] = {};
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - hours * 3600L;
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

support::outcome tasks(const std::string& cwd, std::vector<std::string> args = {}) {
  support::run_options o;
  o.binary = tasks_binary();
  o.args = std::move(args);
  o.cwd = cwd;
  return support::run(o);
}

const std::string started =
    "[main_loop] Started quorvel 0.1.0 on 2027-01-04 10:00:00 +0000, task T, Mapillary "
    "sequence SEQ";

// One log a case: its file under log/, its text, and the JSON line that
// tells of it.
struct logged_case {
  const char* name;
  std::string file;
  std::string text;
  std::string expected;
};

const char* const summary =
    "[main_loop] Summary: 2 photos copied, 20 bytes downloaded at 1 bytes/s, 20 bytes uploaded at "
    "1 bytes/s, in 1.000 s";

std::vector<logged_case> cases() {
  std::string s = started;
  return {
      {"success", "quorvel_A.log",
       log_of({s.c_str(), "[sequence_create] Sequence created, id: 111, sphere=0",
               "[ul] 1/2, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[ul] 2/2, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[main_loop] Uploading finished", "[progress] OK", summary, "Program finished"}),
       std::string(
           R"({"task":"A","state":"success","signal":null,"sequence":"111","continue":null,)") +
           R"("continue_from_uploads":false,"reason":null,"log":"log/quorvel_A.log","compressed":false})"},
      {"failed", "quorvel_B.log",
       log_of({s.c_str(), "[sequence_create] Sequence created, id: 222, sphere=0",
               "[ul] 1/3, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[main_loop] Uploading failed",
               "[main_loop] Reason: Failed to upload image 1, server returned code 500",
               "[main_loop] To continue: 222 1", "Program finished"}),
       std::string(
           R"({"task":"B","state":"failed","signal":null,"sequence":"222","continue":"222 1",)") +
           R"("continue_from_uploads":false,"reason":"Failed to upload image 1, server returned code 500",)" +
           R"("log":"log/quorvel_B.log","compressed":false})"},
      {"failed start-up", "quorvel_C.log",
       log_of({s.c_str(), "[progress] Curl returned: Couldn't connect to server (127.0.0.1:9)",
               "Initial contact with backend failed", "[main_loop] To continue: start afresh"}),
       std::string(
           R"({"task":"C","state":"failed","signal":null,"sequence":null,"continue":"start afresh",)") +
           R"("continue_from_uploads":false,"reason":null,"log":"log/quorvel_C.log","compressed":false})"},
      {"stopped", "quorvel_D.log",
       log_of({s.c_str(), "[sequence_create] Sequence created, id: 333, sphere=0",
               "[ul] 4/9, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[main_loop] Stopped by signal 15", "[main_loop] To continue: 333 4",
               "[progress] OK", "Program finished"}),
       std::string(
           R"({"task":"D","state":"stopped","signal":15,"sequence":"333","continue":"333 4",)") +
           R"("continue_from_uploads":false,"reason":null,"log":"log/quorvel_D.log","compressed":false})"},
      // Killed: the count is the later of the last upload and one past the
      // last duplicate; nothing continues 444, so it is a stray too.
      {"killed", "quorvel_E.log",
       log_of({s.c_str(), "[sequence_create] Sequence created, id: 444, sphere=0",
               "[ul] 1/5, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[ul] 2/5, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0",
               "[ul] Skipping duplicate image 2", "[progress] OK"}),
       std::string(
           R"({"task":"E","state":"killed","signal":null,"sequence":"444","continue":"444 3",)") +
           R"("continue_from_uploads":true,"reason":null,"log":"log/quorvel_E.log","compressed":false})"},
      // A continuation killed before it stored anything: the index it was
      // given; the sequence it continues is named by its start.
      {"killed continuation", "quorvel_F.log",
       log_of({(s + ", continuing sequence 222 from index 1").c_str(), "Skipping 1 files",
               "[sequence] Continuing with sequence id 222"}),
       std::string(
           R"({"task":"F","state":"killed","signal":null,"sequence":"222","continue":"222 1",)") +
           R"("continue_from_uploads":true,"reason":null,"log":"log/quorvel_F.log","compressed":false})"},
      {"compressed", "quorvel_G.log.gz",
       log_of({s.c_str(), "[sequence_create] Sequence created, id: 555, sphere=0",
               "[main_loop] Uploading finished", "Program finished"}),
       std::string(
           R"({"task":"G","state":"success","signal":null,"sequence":"555","continue":null,)") +
           R"("continue_from_uploads":false,"reason":null,"log":"log/quorvel_G.log.gz","compressed":true})"},
  };
}

void write_cases(const support::scratch_dir& dir) {
  for (const logged_case& c : cases()) {
    std::string path = dir.path() + "/log/" + c.file;
    if (c.file.ends_with(".gz")) write_compressed(path, c.text);
    else write_file(path, c.text);
  }
}

TEST(Tasks, EachLogIsToldByHowItsRunEnded) {
  support::scratch_dir dir;
  write_cases(dir);
  auto listed = tasks(dir.path(), {"--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines = support::split(listed.out);
  std::vector<logged_case> all = cases();
  ASSERT_EQ(lines.size(), all.size() + 1) << listed.out;
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(lines[i], all[i].expected) << all[i].name;
  EXPECT_EQ(lines.back(), R"({"stray":"444","task":"E"})");

  auto text = tasks(dir.path());
  EXPECT_EQ(text.status, 0);
  lines = support::split(text.out);
  ASSERT_EQ(lines.size(), all.size() + 1) << text.out;
  EXPECT_EQ(lines[1],
            "B: failed, sequence 222, to continue: 222 1, reason: Failed to upload image 1, server "
            "returned code 500");
  EXPECT_EQ(lines[3], "D: stopped by signal 15, sequence 333, to continue: 333 4");
  EXPECT_EQ(lines[4], "E: killed, sequence 444, to continue: 444 3 (from its uploads)");
  EXPECT_EQ(lines[6], "G: success, sequence 555 [log/quorvel_G.log.gz]");
  EXPECT_EQ(lines[7],
            "stray: sequence 444, created by task E, named by no final report or To "
            "continue line");
}

// A run started afresh after its figures were lost leaves the first
// sequence behind; a continuation that names it takes it back, even one
// killed before it stored anything.
TEST(Tasks, ASequenceThatNoRunNamesIsAStray) {
  std::string s = started;
  std::string first = log_of({s.c_str(), "[sequence_create] Sequence created, id: 901, sphere=0",
                              "[ul] 1/4, 10 bytes in 0.010s UL speed: 1000 bytes/s, sphere=0"});
  std::string afresh = log_of({s.c_str(), "[sequence_create] Sequence created, id: 902, sphere=0",
                               "[main_loop] Uploading finished", "Program finished"});
  std::string continued = log_of(
      {(s + ", continuing sequence 901 from index 1").c_str(), "Skipping 1 files"});
  for (bool taken_back : {false, true}) {
    SCOPED_TRACE(taken_back);
    support::scratch_dir dir;
    write_file(dir.path() + "/log/quorvel_K.log", first);
    write_file(dir.path() + "/log/quorvel_K-b.log", afresh);
    if (taken_back) write_file(dir.path() + "/log/quorvel_K-c.log", continued);
    auto listed = tasks(dir.path(), {"--json"});
    EXPECT_EQ(listed.status, 0);
    bool stray = listed.out.find(R"({"stray":"901","task":"K"})") != std::string::npos;
    EXPECT_EQ(stray, !taken_back) << listed.out;
    EXPECT_EQ(listed.out.find(R"({"stray":"902")"), std::string::npos) << listed.out;
  }
}

// Everything about a file that a change would show: its bytes, its mode,
// its times of change (the time of a read may move).
using file_state = std::tuple<std::string, unsigned, long, long, long, long>;
std::map<std::string, file_state> states(const std::string& root) {
  std::map<std::string, file_state> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat about {};
    lstat(entry.path().c_str(), &about);
    std::string bytes = entry.is_regular_file() ? support::read_file(entry.path()) : "";
    out[entry.path()] = {bytes,
                         about.st_mode,
                         about.st_mtim.tv_sec,
                         about.st_mtim.tv_nsec,
                         about.st_ctim.tv_sec,
                         about.st_ctim.tv_nsec};
  }
  return out;
}

TEST(Tasks, ListingChangesNoFile) {
  support::scratch_dir dir;
  write_cases(dir);
  for (const logged_case& c : cases()) age(dir.path() + "/log/" + c.file, 24 * 30);
  auto before = states(dir.path());
  ASSERT_EQ(tasks(dir.path()).status, 0);
  ASSERT_EQ(tasks(dir.path(), {"--json"}).status, 0);
  EXPECT_EQ(states(dir.path()), before);
}

// The abstract address of a task's guard in that working directory.
// A start of the task in that working directory against stand-ins of its
// own: how it ended, and how many requests reached them.
std::pair<support::outcome, size_t> start_task(const support::scratch_dir& dir,
                                               const std::string& task) {
  standin::backend backend;
  standin::recorder mapillary, openstreetcam;
  support::run_options o;
  o.args = support::worker_arguments(task);
  o.cwd = dir.path();
  o.env = support::worker_environment(backend.base(), mapillary.base(), openstreetcam.base());
  support::outcome ended = support::run(o);
  return {ended, backend.requests().size() + mapillary.requests().size() +
                     openstreetcam.requests().size()};
}

// A worker held in its first pause: the guard is taken and its log made.
struct held_worker {
  standin::backend backend;
  standin::recorder mapillary, openstreetcam;
  support::child child;

  held_worker(const support::scratch_dir& dir, const std::string& task,
              const std::string& fail = "") {
    backend.script(standin::backend::path, standin::fault::reply(500, "busy"), 5);
    support::run_options o;
    o.args = support::worker_arguments(task);
    o.cwd = dir.path();
    o.env = support::worker_environment(backend.base(), mapillary.base(), openstreetcam.base());
    o.env["QUORVEL_TEST_HOLD_PAUSE"] = "5000";
    if (!fail.empty()) o.env["QUORVEL_TEST_FAIL"] = fail;
    child = support::spawn(o);
    std::string err;
    while (err.find("[held] 5000\n") == std::string::npos) {
      support::read_more_err(child, err);
      // A start refused ends before its pause; it stays to be collected.
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child.pid) {
        ADD_FAILURE() << "the worker ended before its first pause: " << err;
        break;
      }
    }
  }
  // Not left behind by a test that ends early.
  ~held_worker() {
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    support::finish(child, std::chrono::seconds(60));
  }
  held_worker(const held_worker&) = delete;
  held_worker& operator=(const held_worker&) = delete;
};

TEST(Tasks, ATaskWhoseGuardIsHeldIsRunningAndKeepsItsLog) {
  support::scratch_dir dir;
  held_worker worker(dir, "R");
  std::string log = dir.path() + "/log/quorvel_R.log";
  age(log, 24 * 30);
  auto listed = tasks(dir.path(), {"--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out,
            R"({"task":"R","state":"running","signal":null,"sequence":null,"continue":null,)"
            R"("continue_from_uploads":false,"reason":null,"log":"log/quorvel_R.log",)"
            R"("compressed":false})"
            "\n");
  auto retired = tasks(dir.path(), {"--retire", "1"});
  EXPECT_EQ(retired.status, 0);
  EXPECT_EQ(retired.out, "");
  EXPECT_TRUE(dir.exists("log/quorvel_R.log"));
  EXPECT_FALSE(dir.exists("log/quorvel_R.log.gz"));

  kill(worker.child.pid, SIGTERM);
  auto ended = support::finish(worker.child, std::chrono::seconds(120));
  EXPECT_EQ(ended.status, 128 + SIGTERM);
  listed = tasks(dir.path());
  EXPECT_EQ(listed.out, "R: stopped by signal 15, to continue: start afresh\n");
}

// Every connection to the guard's socket stays in its backlog, never
// accepted, even once closed; when the backlog is full, no connection gets
// through. Looking for the guard must not depend on one getting through:
// the task is still running to quorvel-tasks, and a second start is still
// refused.
TEST(Tasks, AGuardWhoseBacklogIsFullIsStillSeen) {
  support::scratch_dir dir;
  held_worker worker(dir, "R");
  sockaddr_un address = support::guard_address(dir.path(), "R");
  socklen_t length = support::guard_length(address);
  bool full = false;
  for (int i = 0; i < 1 << 20 && !full; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    int error = errno;
    close(fd);
    if (connected != 0) {
      ASSERT_EQ(error, EAGAIN) << std::strerror(error);
      full = true;
    }
  }
  ASSERT_TRUE(full);

  EXPECT_EQ(tasks(dir.path()).out, "R: running\n");
  std::filesystem::remove(dir.path() + "/log/quorvel_R.log");
  auto [second, contacts] = start_task(dir, "R");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "Task R is already running in this working directory, can't continue\r\n");
  EXPECT_EQ(contacts, 0u);

  kill(worker.child.pid, SIGTERM);
  EXPECT_EQ(support::finish(worker.child, std::chrono::seconds(120)).status, 128 + SIGTERM);
}

// A start whose guard name another user holds runs under the lock on
// log/quorvel_<task>.lock: quorvel-tasks sees it running, and retiring
// leaves its log; the name's holder alone is no start of the task. So too
// where the kernel's socket diagnostics cannot tell whose the name is, and
// the start asks the holder itself.
TEST(Tasks, AStartUnderTheLockIsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "binding as another user needs root";
  support::scratch_dir dir;
  std::string log = dir.path() + "/log/quorvel_R.log";
  support::guard_squatter squatter(support::guard_address(dir.path(), "R"), true);
  ASSERT_TRUE(squatter.holding()) << "the squatter could not bind";
  write_file(log, log_of({started.c_str(), "Program finished"}));
  EXPECT_EQ(tasks(dir.path()).out, "R: success\n");
  std::filesystem::remove(log);

  for (const char* fail : {"", "guard_diagnostics:1"}) {
    SCOPED_TRACE(fail);
    {
      held_worker worker(dir, "R", fail);
      ASSERT_TRUE(dir.exists("log/quorvel_R.lock"));
      age(log, 24 * 30);
      EXPECT_EQ(tasks(dir.path()).out, "R: running\n");
      auto retired = tasks(dir.path(), {"--retire", "1"});
      EXPECT_EQ(retired.out, "");
      EXPECT_TRUE(dir.exists("log/quorvel_R.log"));
      kill(worker.child.pid, SIGTERM);
      EXPECT_EQ(support::finish(worker.child, std::chrono::seconds(120)).status, 128 + SIGTERM);
    }
    EXPECT_EQ(tasks(dir.path()).out, "R: stopped by signal 15, to continue: start afresh\n");
    std::filesystem::remove(log);
  }
}

// Retiring compresses the finished logs older than the days given, in
// place; a start of a retired task is refused as with its log, before it
// contacts anyone.
TEST(Tasks, ARetiredTaskIsStillRefused) {
  support::scratch_dir dir;
  write_cases(dir);
  for (const logged_case& c : cases()) age(dir.path() + "/log/" + c.file, 49);
  std::string recent = log_of({started.c_str(), "Program finished"});
  write_file(dir.path() + "/log/quorvel_H.log", recent);
  age(dir.path() + "/log/quorvel_H.log", 47);
  auto listed = tasks(dir.path(), {"--json"});

  auto retired = tasks(dir.path(), {"--retire", "2"});
  EXPECT_EQ(retired.status, 0) << retired.err;
  for (const logged_case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string file = "log/" + c.file;
    if (c.file.ends_with(".gz")) continue;
    EXPECT_NE(retired.out.find("Retired " + file + " as " + file + ".gz\n"), std::string::npos)
        << retired.out;
    EXPECT_FALSE(dir.exists(file));
    EXPECT_EQ(read_compressed(dir.path() + "/" + file + ".gz"), c.text);
  }
  EXPECT_EQ(dir.read("log/quorvel_H.log"), recent);
  EXPECT_FALSE(dir.exists("log/quorvel_H.log.gz"));
  // Told as before, from the compressed logs.
  auto after = tasks(dir.path(), {"--json"});
  std::string expected = listed.out;
  for (const char* task : {"A", "B", "C", "D", "E", "F"}) {
    std::string plain = std::string("\"log/quorvel_") + task + ".log\",\"compressed\":false";
    size_t at = expected.find(plain);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, plain.size(),
                     std::string("\"log/quorvel_") + task + ".log.gz\",\"compressed\":true");
  }
  EXPECT_EQ(after.out, expected);

  auto [refused, contacts] = start_task(dir, "A");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "File log/quorvel_A.log.gz already exists, can't continue\r\n");
  EXPECT_FALSE(dir.exists("log/quorvel_A.log"));
  EXPECT_EQ(contacts, 0u);
}

TEST(Tasks, RefusesWhatItCannotDo) {
  support::scratch_dir without_log(false);
  auto listed = tasks(without_log.path());
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, "Can't read log/: No such file or directory\n");
  support::scratch_dir dir;
  for (const char* days : {"0", "-1", "1x", ""}) {
    auto refused = tasks(dir.path(), {"--retire", days});
    EXPECT_EQ(refused.status, 1) << days;
    EXPECT_EQ(refused.err,
              "DAYS must be a whole number of days from 1 to 36500\n"
              "Usage: quorvel-tasks [--json] | --retire DAYS\n");
  }
}

}  // namespace
