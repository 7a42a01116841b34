// lumicart knows a new destination sequence before it holds a photo: once
// the sequence is created, a report names it and the first photo waits for
// its answer, while the downloads go on; an unacknowledged report is said
// in the log and the photos go all the same. A kill in that wait leaves
// the sequence empty, so that a continuation from lumicart's figures never
// stores a photo twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "standins/backend.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using naming = standin::backend::naming;
using standin::openstreetcam;
using namespace std::chrono_literals;

constexpr int count = 6;

class SequenceReport : public testing::Test, public support::stand_ins {
 protected:
  SequenceReport() : stand_ins(8192) {}
  void SetUp() override {
    images = standin::make_images(count, 83);
    api.add_sequence("SEQ", images);
  }
  support::run_options options(const std::string& task, std::vector<std::string> extra = {}) {
    return worker_options(support::worker_arguments(task, std::move(extra)), "1000");
  }
  // The first report that named a sequence.
  standin::request first_naming() const {
    for (const standin::request& r : backend.requests(standin::backend::path))
      if (!standin::backend::parse(r).progress.value("osc_sequence_id", "").empty()) return r;
    return {};
  }
  bool held() const { return backend.wait_held(standin::backend::path, 1, 0ms); }
};

TEST_F(SequenceReport, TheFirstPhotoWaitsForTheReportThatNamesTheSequence) {
  backend.on_reports_naming_a_sequence(naming::held);
  support::child c = support::spawn(options("T1"));
  ASSERT_TRUE(support::eventually([&] { return held(); }, 60s));
  // Every image is downloaded meanwhile; no photo goes.
  EXPECT_TRUE(support::eventually([&] { return host.requests().size() == count; }, 60s));
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 0u);
  backend.release(standin::backend::path);
  auto result = support::finish(c, 60s);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(osc.sequences().size(), 1u);
  expect_photos(osc.sequences()[0]);
  auto named = standin::backend::parse(first_naming());
  EXPECT_EQ(named.progress["osc_sequence_id"], osc.sequences().at(0).id);
  EXPECT_EQ(named.progress["images_uploaded"], 0);
  EXPECT_TRUE(named.acknowledged);
  EXPECT_EQ(result.out.find("did not acknowledge"), std::string::npos);
}

TEST_F(SequenceReport, UnacknowledgedTheReportIsSaidAndThePhotosGo) {
  backend.on_reports_naming_a_sequence(naming::refused);
  auto result = support::run(options("T1"));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(osc.sequences().size(), 1u);
  expect_photos(osc.sequences()[0]);
  std::string id = osc.sequences().at(0).id;
  auto all = support::messages(dir.read("log/quorvel_T1.log"));
  EXPECT_EQ(support::count_messages(all, "[main_loop] lumicart did not acknowledge sequence " + id +
                                             ": its photos go all the same"),
            1);
  auto photos = osc.requests(openstreetcam::photo_path);
  ASSERT_FALSE(photos.empty());
  EXPECT_LT(first_naming().arrived, photos.front().arrived);
}

// The kill lands while lumicart holds the report that names the sequence:
// its figures still start afresh, and the sequence is empty.
TEST_F(SequenceReport, AKillBeforeTheAnswerLeavesAnEmptySequence) {
  backend.on_reports_naming_a_sequence(naming::held);
  support::child c = support::spawn(options("T1"));
  ASSERT_TRUE(support::eventually([&] { return held(); }, 60s));
  kill(c.pid, SIGKILL);
  EXPECT_EQ(support::finish(c, 60s).status, -SIGKILL);
  auto acknowledged = backend.acknowledged();
  backend.release(standin::backend::path);
  ASSERT_FALSE(acknowledged.empty());
  EXPECT_EQ(acknowledged.back().progress["osc_sequence_id"], "");
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 0u);

  auto result = support::run(options("T2"));
  EXPECT_EQ(result.status, 0);
  auto sequences = osc.sequences();
  ASSERT_EQ(sequences.size(), 2u);
  EXPECT_TRUE(sequences[0].photos.empty());
  expect_photos(sequences[1]);
}

}  // namespace
