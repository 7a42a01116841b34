// A run killed outright at three points, then continued the way an
// operator does: arguments 6 and 7 from the last report's "osc_sequence_id"
// and "images_uploaded". The destination must end up holding every photo
// exactly once at its index, in one sequence, closed once.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;
using namespace std::chrono_literals;

constexpr int count = 23;

class KillAndContinue : public testing::Test {
 protected:
  void SetUp() override {
    images = standin::make_images(count, 77);
    api.add_sequence("SEQ", images);
  }

  support::run_options options(const std::string& task, std::vector<std::string> extra) {
    support::run_options o;
    o.args = {"client", "mly-token", "SEQ", "osc-token", task};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.cwd = dir.path();
    o.env = support::worker_environment(backend.base(), api.base(), osc.base(), "100");
    return o;
  }

  // Starts a run, kills it once ready() holds, and returns its last report.
  standin::report kill_when(std::function<bool()> ready) {
    support::child c = support::spawn(options("T1", {}));
    bool reached = support::eventually(ready, 60s);
    kill(c.pid, SIGKILL);
    auto killed = support::finish(c, 30s);
    EXPECT_TRUE(reached);
    EXPECT_EQ(killed.status, -SIGKILL);
    std::string log = dir.read("log/quorvel_T1.log");
    EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0)
        << "the killed run's log ends inside a line";
    auto reports = backend.reports();
    return reports.empty() ? standin::report{} : reports.back();
  }

  support::outcome continue_from(const standin::report& last) {
    std::string id = last.progress.value("osc_sequence_id", "");
    std::string uploaded = std::to_string(last.progress.value("images_uploaded", 0));
    return support::run(options("T2", {id, uploaded}));
  }

  void expect_complete_copy() {
    auto sequences = osc.sequences();
    ASSERT_EQ(sequences.size(), 1u);
    const auto& s = sequences[0];
    EXPECT_EQ(s.closings, 1);
    ASSERT_EQ(s.photos.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const auto& img = images[static_cast<size_t>(i)];
      EXPECT_EQ(s.photos.at(i).bytes, host.expected(standin::path_of(api.address_of(img))));
      EXPECT_EQ(s.photos.at(i).filename, img.key + ".jpg");
    }
    auto reports = backend.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().task_id, "T2");
    EXPECT_EQ(reports.back().finished, 1);
    EXPECT_EQ(reports.back().success, 1);
    EXPECT_EQ(reports.back().progress["images_uploaded"], count);
  }

  size_t photos_stored() const {
    auto sequences = osc.sequences();
    return sequences.empty() ? 0 : sequences[0].photos.size();
  }

  std::vector<standin::image> images;
  support::scratch_dir dir;
  standin::backend backend;
  standin::image_host host{16 * 1024};
  standin::mapillary api{host.base()};
  openstreetcam osc;
};

TEST_F(KillAndContinue, BeforeTheSequenceIsCreated) {
  osc.script(openstreetcam::create_path, fault::stalled());
  auto last = kill_when([&] { return osc.count(openstreetcam::create_path) == 1; });
  EXPECT_EQ(last.progress["osc_sequence_id"], "");
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
}

TEST_F(KillAndContinue, InTheMiddleOfTheUploads) {
  // Slow uploads, so that the kill lands among them.
  osc.script(openstreetcam::photo_path, fault::slow(20ms), count);
  auto last = kill_when([&] { return photos_stored() >= 9; });
  EXPECT_NE(last.progress["osc_sequence_id"], "");
  EXPECT_LT(last.progress["images_uploaded"].get<int>(), count);
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
}

TEST_F(KillAndContinue, BetweenTheLastUploadAndTheClosing) {
  osc.script(openstreetcam::close_path, fault::stalled());
  auto last = kill_when([&] {
    if (osc.count(openstreetcam::close_path) == 0) return false;
    // The reports go on while the closing hangs; wait for one that counts
    // every upload, as an operator would read it.
    auto reports = backend.reports();
    return !reports.empty() && reports.back().progress["images_uploaded"] == count;
  });
  EXPECT_EQ(last.progress["images_uploaded"], count);
  auto result = continue_from(last);
  EXPECT_EQ(result.status, 0);
  expect_complete_copy();
  // The continued run only closed: nothing was listed for download again.
  EXPECT_EQ(osc.count(openstreetcam::photo_path), static_cast<size_t>(count));
}

}  // namespace
