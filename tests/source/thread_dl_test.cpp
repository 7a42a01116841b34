// The download worker on its own thread, with the test playing the upload
// worker through the hand-over's routines. Pauses are shortened and
// counted: a growing count of 250 ms pauses is the look-ahead wait.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/handover.hpp"
#include "source/mapillary_fixture.hpp"
#include "source/source.hpp"
#include "support/write_watch.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using support::eventually;

class DownloadWorker : public sourcetest::MapillaryTest {
 protected:
  void TearDown() override {
    // Nothing the worker uses may go before it has ended.
    run().workers_stop_requested = true;
    if (!finished()) {
      std::fprintf(stderr, "download worker still running at the end of the test\n");
      std::abort();
    }
    // Its last steps come after the flag: joined, it can touch nothing that
    // the process's end destroys.
    join();
    run().workers_stop_requested = false;
  }

  std::vector<standin::image> sequence(int n, uint64_t seed) {
    images = standin::make_images(n, seed);
    api.add_sequence("SEQ", images);
    support::make_table(run(), images);
    return images;
  }

  // A worker started again in one test is the one before it ended.
  void start() {
    join();
    run().thread_dl_running = true;
    worker = std::thread(quorvel::thread_dl, std::ref(run()), handle.get());
  }

  bool finished() {
    return eventually([this] { return !run().thread_dl_running.load(std::memory_order_acquire); },
                      std::chrono::seconds(60));
  }

  static bool waiting_longer(int polls) {
    return eventually([polls] { return support::pauses_of(250) >= polls; });
  }

  std::string path(int i) const { return standin::path_of(api.address_of(images[i])); }

  // Plays the upload worker: takes each entry below n, which must hold its
  // file, and releases it.
  void upload_to(int n) {
    for (int i = quorvel::upload_position(run()); i < n; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(quorvel::image_published(run(), i));
      EXPECT_EQ(run().images[i].data, host.expected(path(i)));
      quorvel::release_image(run(), i);
    }
  }

  std::vector<std::string> keys(int from, int to) const {
    std::vector<std::string> list;
    for (int i = from; i < to; ++i) list.push_back(images[i].key);
    return list;
  }

  std::string finish_line(int downloaded, int discovered) const {
    return "[dl] Downloading thread finished, " + std::to_string(downloaded) + "/" +
           std::to_string(discovered) + " images downloaded";
  }

  void join() {
    if (worker.joinable()) worker.join();
  }

  std::vector<standin::image> images;
  std::thread worker;
};

TEST_F(DownloadWorker, WaitsBeforeANewBatchUntilTheUploadsCatchUp) {
  sequence(15, 21);
  start();
  ASSERT_TRUE(eventually([this] { return run().progress_images_downloaded == 10; }));
  ASSERT_TRUE(waiting_longer(8));
  EXPECT_EQ(api.count(mapillary::model_path), 1u);

  upload_to(4);  // 4 is still below 10 - 5
  ASSERT_TRUE(waiting_longer(support::pauses_of(250) + 8));
  EXPECT_EQ(api.count(mapillary::model_path), 1u);

  upload_to(5);
  ASSERT_TRUE(finished());

  auto asked = api.requests(mapillary::model_path);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(mapillary::requested_keys(asked[0]), keys(0, 10));
  EXPECT_EQ(mapillary::requested_keys(asked[1]), keys(10, 15));
  EXPECT_EQ(asked[0].remote_port, asked[1].remote_port);
  auto fetched = host.requests();
  ASSERT_EQ(fetched.size(), 15u);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetched[i].path, path(i));
    EXPECT_EQ(fetched[i].remote_port, fetched[0].remote_port);
    EXPECT_EQ(run().images[i].downloaded.load(), 1);
    if (i >= 5) {
      EXPECT_EQ(run().images[i].data, host.expected(path(i)));  // the others were released
    }
  }
  EXPECT_EQ(run().progress_images_downloaded, 15);
  EXPECT_EQ(support::pauses_of(3000), 0);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0].rfind("[dl] 1/15, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[14].rfind("[dl] 15/15, ", 0), 0u) << lines[14];
  EXPECT_EQ(lines[15], finish_line(15, 15));
}

TEST_F(DownloadWorker, LookAheadCountsFromTheUploadPosition) {
  struct row {
    int first_pending;
    bool waits;  // the upload position 3 is below first_pending - 5
  } rows[] = {{8, false}, {9, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.first_pending);
    fresh_state();
    sequence(12, 40 + r.first_pending);
    for (int i = 0; i < r.first_pending; ++i) resolve(i, images[i]);
    run().progress_images_uploaded = 3;
    run().progress_images_downloaded = 3;
    size_t asked_before = api.count(mapillary::model_path);
    start();
    // Entries that have their address are fetched at once, however far ahead;
    // a worker that need not wait may already be past them.
    ASSERT_TRUE(eventually([&] { return run().progress_images_downloaded >= r.first_pending; }));
    if (r.waits) {
      ASSERT_TRUE(waiting_longer(8));
      EXPECT_EQ(api.count(mapillary::model_path), asked_before);
      upload_to(4);
    }
    ASSERT_TRUE(finished());
    if (!r.waits) {
      EXPECT_EQ(support::pauses_of(250), 0);
    }
    auto asked = api.requests(mapillary::model_path);
    ASSERT_EQ(asked.size(), asked_before + 1);
    EXPECT_EQ(mapillary::requested_keys(asked.back()), keys(r.first_pending, 12));
    EXPECT_EQ(run().progress_images_downloaded, 12);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run().images[i].downloaded.load(), 0) << i;
    EXPECT_EQ(logged().back(), finish_line(12, 12));
  }
}

TEST_F(DownloadWorker, FetchesNoFileMoreThanFourteenAheadOfTheUploads) {
  // Addresses that an earlier call left behind need no call of their own,
  // yet their files wait for the uploads like the others.
  sequence(20, 22);
  for (int i = 0; i < 20; ++i) resolve(i, images[i]);
  start();
  struct step {
    int uploaded;    // set by the test
    int downloaded;  // where the worker then waits
  } steps[] = {{0, 15}, {3, 18}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.uploaded);
    upload_to(s.uploaded);
    ASSERT_TRUE(eventually([&] { return run().progress_images_downloaded == s.downloaded; }));
    ASSERT_TRUE(waiting_longer(support::pauses_of(250) + 8));
    EXPECT_EQ(run().progress_images_downloaded, s.downloaded);
    EXPECT_EQ(host.requests().size(), static_cast<size_t>(s.downloaded));
  }
  upload_to(5);
  ASSERT_TRUE(finished());
  EXPECT_EQ(run().progress_images_downloaded, 20);
  EXPECT_EQ(api.count(mapillary::model_path), 0u);
  EXPECT_EQ(logged().back(), finish_line(20, 20));
}

TEST_F(DownloadWorker, GivesUpAfterFiveFailedResolutions) {
  sequence(6, 5);
  resolve(0, images[0]);
  resolve(1, images[1]);
  api.script(mapillary::model_path, fault::reply(500, "down"), 20);
  start();
  ASSERT_TRUE(finished());

  EXPECT_EQ(api.count(mapillary::model_path), 20u);  // five calls of four attempts
  EXPECT_EQ(support::pauses_of(3000), 5 * 3 + 5);
  EXPECT_EQ(run().progress_images_downloaded, 2);
  EXPECT_EQ(logged().back(), finish_line(2, 6));
  EXPECT_EQ(run().copy_last_error(), "Failed to get download link, server returned code 500");
}

TEST_F(DownloadWorker, EndsWhenASuccessfulCallLeavesTheEntryWithoutAddress) {
  sequence(3, 6);
  api.script(mapillary::model_path, fault::reply(503, "busy"), 4);
  auto object = [&](int i, const std::string& address) {
    auto atom = [](const char* name, const std::string& value) {
      return "\"" + std::string(name) + "\":{\"$type\":\"atom\",\"value\":" + value + "}";
    };
    return "\"" + images[i].key + "\":{" + atom("original_url", "\"" + address + "\"") + "," +
           atom("captured_at", "1563720985559") + "," + atom("width", "4000") + "," +
           atom("height", "3000") + "}";
  };
  // Entry 0 gets an empty address, the others real ones.
  api.serve_model("{\"jsonGraph\":{\"imageByKey\":{" + object(0, "") + "," +
                  object(1, api.address_of(images[1])) + "," +
                  object(2, api.address_of(images[2])) + "}}}");
  start();
  ASSERT_TRUE(finished());

  auto lines = logged();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[dl] Impossible error");
  EXPECT_EQ(lines.back(), finish_line(0, 3));
  // The failed first call wrote its text; the successful second one cleared it.
  EXPECT_EQ(run().copy_last_error(), "");
  EXPECT_EQ(support::pauses_of(3000), 3 + 1);
  EXPECT_EQ(host.requests().size(), 0u);
}

TEST_F(DownloadWorker, DownloadAttemptsTable) {
  struct row {
    int failures;
    bool downloaded;
    std::string error;  // after an earlier text "Failed to upload image 7, curl error 28"
  } rows[] = {
      // clang-format off
      {0, true, "Failed to upload image 7, curl error 28"},
      {2, true, ""},
      {10, false, "Failed to download image 0, server returned code 503"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.failures);
    fresh_state();
    sequence(1, 70 + r.failures);
    run().set_last_error("Failed to upload image 7, curl error 28");
    host.script(path(0), fault::reply(503, "busy"), r.failures);
    size_t before = host.count(path(0));
    start();
    ASSERT_TRUE(finished());

    EXPECT_EQ(host.count(path(0)) - before,
              static_cast<size_t>(r.downloaded ? r.failures + 1 : 10));
    EXPECT_EQ(support::pauses_of(3000), r.failures);
    EXPECT_EQ(run().copy_last_error(), r.error);
    EXPECT_EQ(run().images[0].downloaded.load(), r.downloaded ? 1 : 0);
    EXPECT_EQ(logged().back(), finish_line(r.downloaded ? 1 : 0, 1));
  }
}

TEST_F(DownloadWorker, StartAtTheEndDownloadsNothing) {
  sequence(3, 8);
  run().progress_images_uploaded = 3;
  run().progress_images_downloaded = 3;
  start();
  ASSERT_TRUE(finished());
  EXPECT_EQ(logged(), std::vector<std::string>{finish_line(3, 3)});
  EXPECT_EQ(api.requests().size() + host.requests().size(), 0u);
}

TEST_F(DownloadWorker, TheCounterCountsAnEntryBeforeItsFlagIsSeen) {
  const int n = 40;
  sequence(n, 9);
  start();
  // Plays the upload worker: takes each entry once it is published.
  int taken = 0;
  while (taken < n && quorvel::wait_for_image(run(), taken)) {
    ASSERT_GE(quorvel::images_downloaded(run()), taken + 1)
        << "flag of entry " << taken << " seen first";
    ASSERT_EQ(run().images[taken].data, host.expected(path(taken)));
    quorvel::release_image(run(), taken++);
  }
  EXPECT_EQ(taken, n);
  ASSERT_TRUE(finished());
  EXPECT_EQ(logged().back(), finish_line(n, n));
}

// The hand-over: the downloaded count is raised before the entry's flag,
// so that whoever sees the flag also sees the count. Looked at on the
// download worker's own thread, right after it stores the flag.
constexpr int32_t watched_entry = 3;
std::atomic<int> flag_stores{0}, flag_before_count{0};
const quorvel::run_state* watched = nullptr;

void on_flag_written() {
  if (watched->images[watched_entry].downloaded.load(std::memory_order_relaxed) == 0) return;
  flag_stores.fetch_add(1, std::memory_order_relaxed);
  if (watched->progress_images_downloaded.load(std::memory_order_relaxed) < watched_entry + 1)
    flag_before_count.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(DownloadWorker, RaisesTheCountBeforeTheFlag) {
  sequence(watched_entry + 2, 17);
  watched = &run();
  support::write_watch watch(&run().images[watched_entry].downloaded, 1, on_flag_written);
  if (!watch.armed()) GTEST_SKIP() << "no hardware watchpoint for this process";
  start();
  ASSERT_TRUE(finished());
  EXPECT_EQ(run().progress_images_downloaded.load(), watched_entry + 2);
  EXPECT_EQ(flag_stores.load(), 1);
  EXPECT_EQ(flag_before_count.load(), 0);
}

}  // namespace
