// A log file on a disk that fills up during the run and is freed again: its
// lines are whole or missing, the first failure is said on standard output
// and the gap is marked once the file takes lines again. log/ is a small
// tmpfs mounted in a mount namespace of this test's own, so that it goes
// with the test's process however that ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/process.hpp"
#include "support/stand_ins.hpp"
#include "support/text.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

// Writes zeros into path until the file system is full.
void fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4096, '\0');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

TEST(FullDisk, LogFileLosesWholeLinesAndSaysSo) {
  // Threads share their mount namespace: this must come before the
  // stand-ins start theirs.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  support::stand_ins s(4096);
  std::string log_dir = s.dir.path() + "/log";
  if (mount("quorvel-test", log_dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);

  s.api.add_sequence("SEQ", standin::make_images(30, 5));
  // Photo 1 is held while the disk is filled, photo 25 while it is freed:
  // the lines between them pass the free end of the file's last page.
  s.osc.script(openstreetcam::photo_path, fault{});
  s.osc.script(openstreetcam::photo_path, fault::held());
  s.osc.script(openstreetcam::photo_path, fault{}, 23);
  s.osc.script(openstreetcam::photo_path, fault::held());
  support::child c = support::spawn(s.worker_options(support::worker_arguments(), "1000"));
  ASSERT_TRUE(s.osc.wait_held(openstreetcam::photo_path, 1));
  fill(log_dir + "/filler");
  s.osc.release(openstreetcam::photo_path);
  ASSERT_TRUE(s.osc.wait_held(openstreetcam::photo_path, 2));
  ASSERT_EQ(unlink((log_dir + "/filler").c_str()), 0);
  s.osc.release(openstreetcam::photo_path);
  auto result = support::finish(c, std::chrono::seconds(120));
  std::string logged = s.dir.read("log/quorvel_T1.log");
  umount2(log_dir.c_str(), MNT_DETACH);
  ASSERT_EQ(result.status, 0);

  // Only whole stamped lines in the file.
  std::regex stamped(R"(\[\d\d:\d\d:\d\d\] [^\r\n]*\r)");
  for (const std::string& line : support::split(logged))
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_EQ(logged.substr(logged.size() - 2), "\r\n");

  auto out = support::messages(result.out);
  auto in_file = support::messages(logged);
  EXPECT_EQ(support::count_messages(
                out,
                "[log] Writing the log file failed (No space left on device): its lines "
                "are lost until it takes them again"),
            1);
  EXPECT_EQ(support::count_messages(in_file, "[log] Writing the log file failed"), 0);
  // A shorter line may still fit where a longer one did not: each gap is
  // marked where it is.
  std::regex lost(R"(\[log\] (\d+) lines? (were|was) lost from the log file)");
  int notes = 0;
  long n = 0;
  for (const auto& m : in_file) {
    std::smatch found;
    if (!std::regex_match(m, found, lost)) continue;
    ++notes;
    n += std::stol(found[1]);
  }
  EXPECT_GE(notes, 1);
  EXPECT_GT(n, 0);
  EXPECT_EQ(support::count_messages(out, "[log] "), notes + 1);
  // Standard output has every line: the lost ones and the failure besides.
  EXPECT_EQ(out.size(), in_file.size() + static_cast<size_t>(n) + 1);
  EXPECT_EQ(support::count_messages(in_file, "Program finished"), 1);
}

}  // namespace
