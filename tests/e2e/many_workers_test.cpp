// Many worker processes at once against one set of stand-ins, as on an
// operator's machine: each must copy its own sequence, log only its own
// lines and report under its own task id.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "standins/backend.hpp"
#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using namespace std::chrono_literals;

class ManyWorkers : public testing::Test, public support::stand_ins {
 protected:
  ManyWorkers() : stand_ins(8 * 1024) {}
};

TEST_F(ManyWorkers, ThirtyTwoTasksAtOnce) {
  constexpr int workers = 32;

  // Task k copies a sequence of its own, 3 + k images long.
  auto task = [](int k) { return "task-" + std::to_string(k); };
  auto sequence = [](int k) { return "SEQ" + std::to_string(k) + "-aaaaaaaaaaaaaaaaa"; };
  std::vector<std::vector<standin::image>> sources;
  for (int k = 0; k < workers; ++k) {
    sources.push_back(standin::make_images(3 + k, 1000 + static_cast<uint64_t>(k)));
    api.add_sequence(sequence(k), sources.back());
  }

  std::vector<support::child> children;
  children.reserve(workers);
  for (int k = 0; k < workers; ++k) {
    children.push_back(
        support::spawn(worker_options(support::worker_arguments(task(k), {}, sequence(k)), "100")));
  }
  // Every output is read while the runs go on: a worker drops the lines
  // that a full pipe cannot take, and the test compares each with its log.
  std::vector<support::outcome> outcomes(children.size());
  {
    std::vector<std::thread> readers;
    for (size_t k = 0; k < children.size(); ++k)
      readers.emplace_back([&, k] { outcomes[k] = support::finish(children[k], 300s); });
    for (auto& reader : readers) reader.join();
  }

  std::map<std::string, std::vector<standin::report>> by_task;
  for (auto& r : backend.reports()) by_task[r.task_id].push_back(r);
  std::set<std::string> ids;
  for (int k = 0; k < workers; ++k) {
    SCOPED_TRACE(task(k));
    const int n = 3 + k;
    EXPECT_EQ(outcomes[static_cast<size_t>(k)].status, 0);

    const auto& reports = by_task[task(k)];
    ASSERT_FALSE(reports.empty());
    const auto& last = reports.back();
    EXPECT_EQ(last.finished, 1);
    EXPECT_EQ(last.success, 1);
    EXPECT_EQ(last.progress["images_discovered"], n);
    EXPECT_EQ(last.progress["images_uploaded"], n);
    for (const auto& r : reports) EXPECT_LE(r.progress["images_discovered"].get<int>(), n);
    std::string id = last.progress["osc_sequence_id"];
    EXPECT_TRUE(ids.insert(id).second) << "two tasks share sequence " << id;

    auto stored = osc.sequence(id);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->photos.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto& img = sources[static_cast<size_t>(k)][static_cast<size_t>(i)];
      EXPECT_EQ(stored->photos.at(i).filename, img.key + ".jpg");
      EXPECT_EQ(stored->photos.at(i).digest,
                standin::digest_of(host.expected(standin::path_of(api.address_of(img)))));
    }

    // The task's log is its own: its standard output, its sequence, its
    // image count on every progress line.
    std::string log = dir.read("log/quorvel_" + task(k) + ".log");
    EXPECT_EQ(log, outcomes[static_cast<size_t>(k)].out);
    EXPECT_NE(log.find("] [sequence_create] Sequence created, id: " + id + ","), std::string::npos);
    std::regex progress_line(R"(\] \[(?:dl|ul)\] \d+/(\d+), )");
    int lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), progress_line);
         it != std::sregex_iterator(); ++it, ++lines)
      EXPECT_EQ(std::stoi((*it)[1]), n);
    EXPECT_EQ(lines, 2 * n);
  }
}

}  // namespace
