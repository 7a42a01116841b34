// The worker under a parent that holds its standard output and stops
// reading it, the output being a pipe of one page, a socket with small
// buffers or a terminal: the copy goes on at full speed, the log file gets
// every line, standard output only whole lines, and a reader that comes
// back is told how many it missed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;
using namespace std::chrono_literals;

constexpr int count = 400;
const std::string dropped_note = " dropped from standard output while it was full";

class StandardOutput : public testing::TestWithParam<support::output_kind>,
                       public support::stand_ins {
 protected:
  StandardOutput() : stand_ins(1024) {}
  void SetUp() override {
    images = standin::make_images(count, 3);
    api.add_sequence("SEQ", images);
  }

  support::child start() {
    support::run_options o = worker_options(support::worker_arguments(), "1000");
    o.stdout_kind = GetParam();
    if (o.stdout_kind == support::output_kind::pipe) o.stdout_pipe_size = 4096;
    return support::spawn(o);
  }

  std::string log_text() const { return dir.read("log/quorvel_T1.log"); }

  // The log file holds a good deal more than the unread output: lines were
  // dropped from standard output, and it is full. (A terminal tells only
  // what its reader could take at once; the closing, held after every
  // upload, comes far beyond what it holds.)
  bool pipe_full(int fd) const {
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0) return false;
    std::error_code error;
    auto size = std::filesystem::file_size(dir.path() + "/log/quorvel_T1.log", error);
    return !error && size > static_cast<uintmax_t>(unread) + 4096;
  }

  // Reads what the worker has written so far, as a reader that comes back
  // does; false if it never came. A pipe or a socket hands it all over at
  // once. A terminal hands over one buffer of its line discipline at a
  // time and refills it later from a kernel thread, so an empty read there
  // tells nothing: a byte that no log line holds is written behind the
  // worker's from the terminal's other side, and reading goes on to it.
  static bool catch_up(int fd, support::output_kind kind, std::string& got) {
    char buffer[65536];
    auto read_some = [&](int timeout_ms) {
      pollfd one{fd, POLLIN, 0};
      if (poll(&one, 1, timeout_ms) != 1) return false;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, size_t(n));
      return n > 0;
    };
    if (kind != support::output_kind::terminal) {
      while (read_some(0)) {
      }
      return true;
    }
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) return false;
    int other = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) return false;
    bool sent = false, back = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !back && std::chrono::steady_clock::now() < deadline;) {
      if (!sent) sent = write(other, "", 1) == 1;  // refused while the terminal is full
      read_some(2);
      size_t at = got.find('\0');
      back = at != std::string::npos;
      if (back) got.erase(at, 1);
    }
    close(other);
    return back;
  }

  static std::string drain(int fd) {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
    return all;
  }

  // Standard output holds whole lines only, each a line of the log file,
  // in the log file's order.
  static void expect_whole_lines_of(const std::string& out, const std::string& log) {
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.compare(out.size() - 2, 2, "\r\n"), 0) << "a half line at the end";
    size_t at = 0;
    for (size_t from = 0; from < out.size();) {
      size_t end = out.find("\r\n", from);
      ASSERT_NE(end, std::string::npos);
      std::string line = out.substr(from, end + 2 - from);
      EXPECT_EQ(line[0], '[') << line;
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << "not in the log, or out of order: " << line;
      at += line.size();
      from = end + 2;
    }
  }

  void expect_complete_copy() {
    stand_ins::expect_complete_copy();
    EXPECT_EQ(support::count_messages(support::messages(log_text()),
                                      "[ul] Uploading thread finished, 400/400"),
              1);
    expect_log_ends_with_program_finished();
  }

  void expect_log_ends_with_program_finished() {
    std::string log = log_text(), last = "] Program finished\r\n";
    ASSERT_GT(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
  }
};

TEST_P(StandardOutput, UnreadOutputDoesNotHoldTheCopyUp) {
  support::child c = start();
  int unread = c.out_fd;
  c.out_fd = -1;
  auto result = support::finish(c, 300s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
  std::string out = drain(unread);
  close(unread);
  std::string log = log_text();
  EXPECT_LT(out.size() + 4096, log.size());
  expect_whole_lines_of(out, log);
}

TEST_P(StandardOutput, SigtermIsHeardWithTheOutputFull) {
  osc.script(openstreetcam::close_path, fault::held());
  support::child c = start();
  int unread = c.out_fd;
  c.out_fd = -1;
  bool full = osc.wait_held(openstreetcam::close_path, 1, 300s) &&
              support::eventually([&] { return pipe_full(unread); }, 60s);
  kill(c.pid, SIGTERM);
  auto result = support::finish(c, 120s);
  close(unread);
  ASSERT_TRUE(full);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 128 + SIGTERM);
  auto log = support::messages(log_text());
  EXPECT_EQ(support::count_messages(log, "[main_loop] Stopped by signal 15"), 1);
  expect_log_ends_with_program_finished();
  // The report that the stop cut short may be recorded after the stop's
  // own, which came on a connection of its own: the final one is found by
  // its flag, not by its place.
  std::vector<standin::report> finals;
  for (const auto& r : backend.reports())
    if (r.finished == 1) finals.push_back(r);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].progress["errstr"], "Stopped by signal 15");
}

TEST_P(StandardOutput, ReaderComingBackIsToldHowManyLinesItMissed) {
  osc.script(openstreetcam::close_path, fault::held());
  support::child c = start();
  bool full = osc.wait_held(openstreetcam::close_path, 1, 300s) &&
              support::eventually([&] { return pipe_full(c.out_fd); }, 60s);
  // The reader comes back and reads all that is there; only then the
  // closing goes on.
  std::string read_before;
  bool back = full && catch_up(c.out_fd, GetParam(), read_before);
  osc.release(openstreetcam::close_path);
  auto result = support::finish(c, 300s);
  result.out.insert(0, read_before);
  ASSERT_TRUE(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
  std::string text = log_text();
  expect_whole_lines_of(result.out, text);

  // Every line missed is counted in a note that both outputs carry.
  auto log = support::messages(text);
  auto out = support::messages(result.out);
  std::vector<std::string> notes_in_log, notes_in_out;
  long told = 0;
  for (const auto& m : log)
    if (m.rfind("[log] ", 0) == 0) notes_in_log.push_back(m);
  for (const auto& m : out)
    if (m.rfind("[log] ", 0) == 0) {
      notes_in_out.push_back(m);
      long n = std::strtol(m.c_str() + 6, nullptr, 10);
      EXPECT_EQ(m, "[log] " + std::to_string(n) + (n == 1 ? " line was" : " lines were") +
                       dropped_note);
      EXPECT_GT(n, 0);
      told += n;
    }
  ASSERT_FALSE(notes_in_out.empty());
  EXPECT_EQ(notes_in_out, notes_in_log);
  long missed = static_cast<long>(log.size() - notes_in_log.size()) -
                static_cast<long>(out.size() - notes_in_out.size());
  EXPECT_EQ(told, missed);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, StandardOutput,
    testing::Values(support::output_kind::pipe, support::output_kind::socket,
                    support::output_kind::terminal),
    [](const testing::TestParamInfo<support::output_kind>& info) {
      switch (info.param) {
        case support::output_kind::pipe:
          return "Pipe";
        case support::output_kind::socket:
          return "Socket";
        case support::output_kind::terminal:
          return "Terminal";
      }
      return "";
    });
// clang-format on

}  // namespace
