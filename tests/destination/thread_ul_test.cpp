// The upload worker against the OpenStreetCam stand-in, with the download
// side played by a feeder thread that fills entries and sets their flags.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/pause.hpp"
#include "core/state.hpp"
#include "destination/destination.hpp"
#include "destination/fixture.hpp"
#include "standins/digest.hpp"
#include "support/write_watch.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

// What last_error holds before each run: a failure of the download side
// that a first-attempt success must leave alone.
const char* const earlier_error = "Failed to download image 9, curl error 28";

// One row of the table test below: the fields up to prepare set the scene for copy(), those after
// it say what must be found afterwards. The defaults stand for a copy of 5 images from index 0,
// delivered while the worker runs; the expected counts default to 0, so a row that uploads
// anything states them.
struct run_case {
  std::string name;
  int images = 5;
  int resume = 0;
  bool given_sequence = false;  // a 6th argument naming a sequence of the stand-in
  int delivered = -1;           // entries the download side delivers; -1: all
  bool concurrent = true;       // delivered while the download worker runs
  int looks = 0;                // looks of the upload worker before each delivery
  std::function<void(openstreetcam&, const std::string& given)> prepare = nullptr;
  bool one_connection = true;  // no scripted answer breaks the connection
  size_t stored_sequences = 1;
  // Final value of the progress counter, which starts at resume. A run over 12 images from index 5
  // ends at 12 although it sends 7 photos.
  int uploaded = 0;
  size_t creations = 0, photo_requests = 0, closings = 0;
  int failed_pauses = 0;                   // pauses of 5 s
  // Unchanged when no attempt of the upload side fails, empty once a retry has succeeded, and the
  // last failure when the attempts are used up.
  std::string error = earlier_error;       // last_error afterwards
  std::vector<std::string> in_order = {};  // lines that must appear in this order
};

// Plays both neighbours of the upload worker: copy() puts the download side and the supervisor on
// threads of their own and runs thread_ul on the test's thread. All of them have ended when copy()
// returns, so the run can be examined without races.
class UploadWorker : public fixture::Destination {
 protected:
  // Runs thread_ul on this thread while a feeder delivers the entries.
  void copy(const run_case& c, const std::string& given) {
    fixture::make_resolved_table(run(), c.images);
    run().progress_images_uploaded = c.resume;
    run().progress_images_downloaded = c.resume;
    if (!given.empty()) run().set_openstreetcam_sequence_id(given);
    // One past the last entry to deliver. With resume 2 and delivered 0 it is 2, so nothing is
    // delivered; with 9 images and delivered 4, entries 0 to 3 are.
    int last = c.delivered < 0 ? c.images : c.resume + c.delivered;
    // Set before either thread starts: a worker that found the flag down with its next entry not
    // delivered would end as after a downloader failure.
    run().thread_dl_running = c.concurrent;
    run().thread_ul_running = true;
    std::thread feeder;
    if (c.concurrent) {
      feeder = std::thread([this, last, resume = c.resume, looks = c.looks] {
        for (int i = resume; i < last; ++i) {
          // The download side runs no further ahead than its bound; the end
          // of the upload worker ends its wait.
          if (!quorvel::wait_for_room(run(), i, quorvel::download_ahead)) break;
          // The count so far is the starting point, so the feeder holds entry i back until the
          // worker has looked that many more times. With looks at 0 the condition holds at once;
          // with 3 looks and 5 images at least 15 add up, which the test checks as 5 * c.looks.
          int seen = support::pauses_of(250);
          if (!support::eventually([&] { return support::pauses_of(250) >= seen + looks; })) {
            ADD_FAILURE() << "entry " << i << ": the upload worker never looked " << looks
                          << " times";
            break;
          }
          fixture::deliver(run(), i);
        }
        // Lowered after the last delivery and with release order, so that a reader that acquires
        // the flag as false also sees the entries delivered before it.
        run().thread_dl_running.store(false, std::memory_order_release);
      });
    } else {
      for (int i = c.resume; i < last; ++i) fixture::deliver(run(), i);
    }
    // The supervisor's part: the report that names a new sequence is
    // acknowledged as soon as it is asked for.
    std::atomic<bool> ended{false};
    std::thread supervisor([this, &ended] {
      using quorvel::sequence_report;
      while (!ended.load()) {
        // Set anew in each round, because a failed exchange overwrites it with the state it found.
        // The exchange acts only on a report that was asked for and leaves other states as they
        // are.
        sequence_report asked = sequence_report::asked;
        if (run().new_sequence_report.compare_exchange_strong(asked, sequence_report::acknowledged))
          quorvel::wake_pauses();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    quorvel::thread_ul(run());
    // Must come before the join, since the supervisor's loop has no other end.
    ended = true;
    supervisor.join();
    // Ends a feeder left waiting for room, as the end of a run would.
    run().workers_stop_requested = true;
    // Without a concurrent download side no thread was started, and joining would throw. The stop
    // request is taken back only after the join, or a feeder still waiting could miss it.
    if (feeder.joinable()) feeder.join();
    run().workers_stop_requested = false;
  }
};

TEST_F(UploadWorker, EndsAsItsAttemptsAndTheDownloadSideDecide) {
  // Usual answers for the first n requests, which places the scripted failures behind them at a
  // chosen image.
  auto normal = [](int n) { return std::vector<fault>(static_cast<size_t>(n)); };
  auto script = [](openstreetcam& osc, const char* path, const std::vector<fault>& answers) {
    for (const auto& f : answers) osc.script(path, f);
  };
  const std::string ending = "[ul] Ending due to downloader failure";
  run_case cases[] = {
      // clang-format off
      {.name = "whole copy of 23",
       .images = 23,
       .uploaded = 23, .creations = 1, .photo_requests = 23, .closings = 1, .failed_pauses = 0,
       .in_order = {"[sequence_create] Sequence created, id: *, sphere=0", "[ul] 1/23, *",
                    "[ul] 23/23, *", "[ul] Closing sequence...", "[sequence_close] Sequence closed",
                    "[ul] Uploading thread finished, 23/23 images uploaded"}},
      {.name = "continued from 5 with a duplicate",
       .images = 12, .resume = 5, .given_sequence = true,
       .prepare = [](openstreetcam& osc,
                     const std::string& given) { osc.add_photo(given, 5, "earlier"); },
       .uploaded = 12, .creations = 0, .photo_requests = 7, .closings = 1, .failed_pauses = 0,
       .in_order = {"[sequence] Continuing with sequence id *", "[ul] Skipping duplicate image 5",
                    "[ul] 7/12, *", "[ul] Closing sequence...",
                    "[ul] Uploading thread finished, 12/12 images uploaded"}},
      {.name = "creation given up",
       .prepare = [](openstreetcam& osc,
                     const std::string&) { osc.script(openstreetcam::create_path,
                                                      openstreetcam::outage(500), 10); },
       .stored_sequences = 0,
       .uploaded = 0, .creations = 10, .photo_requests = 0, .closings = 0, .failed_pauses = 10,
       .error = "Failed to create sequence, server returned code 500",
       .in_order = {"[ul] Making another attempt to create new sequence...",
                    "[sequence_create] Server returned code: 500",
                    "[ul] Uploading thread finished, 0/5 images uploaded"}},
      {.name = "creation at the third attempt",
       .prepare = [](openstreetcam& osc,
                     const std::string&) { osc.script(openstreetcam::create_path,
                                                      fault::dropped(), 2); },
       .one_connection = false,
       .uploaded = 5, .creations = 3, .photo_requests = 5, .closings = 1, .failed_pauses = 2,
       .error = "",
       .in_order = {"[ul] Making another attempt to create new sequence...",
                    "[ul] Making another attempt to create new sequence...",
                    "[sequence_create] Sequence created, id: *",
                    "[ul] Uploading thread finished, 5/5 images uploaded"}},
      {.name = "upload of image 3 given up",
       .prepare =
           [&](openstreetcam& osc, const std::string&) {
             // Images 0 to 2 are stored, then image 3 meets 10 refusals: 3 + 10 = 13 photo
             // requests. Nothing is closed, and image 4 is not tried.
             auto answers = normal(3);
             answers.insert(answers.end(), 10, openstreetcam::outage(502));
             script(osc, openstreetcam::photo_path, answers);
           },
       .uploaded = 3, .creations = 1, .photo_requests = 13, .closings = 0, .failed_pauses = 10,
       .error = "Failed to upload image 3, server returned code 502",
       .in_order = {"[ul] 3/5, *", "[ul] Server returned code: 502 for image 3",
                    "[ul] Making another attempt to upload...",
                    "[ul] Uploading thread finished, 3/5 images uploaded"}},
      {.name = "upload at the third attempt",
       .prepare =
           [&](openstreetcam& osc, const std::string&) {
             // Image 0 goes through and image 1 is refused twice, then stored: 5 images and 2
             // repeats make 7 requests. The log counts from one, so the retries stand between 1/5
             // and 2/5.
             auto answers = normal(1);
             answers.insert(answers.end(), 2, fault::reply(400, "{\"status\":{}}"));
             script(osc, openstreetcam::photo_path, answers);
           },
       .uploaded = 5, .creations = 1, .photo_requests = 7, .closings = 1, .failed_pauses = 2,
       .error = "",
       .in_order = {"[ul] 1/5, *", "[ul] Making another attempt to upload...",
                    "[ul] Making another attempt to upload...", "[ul] 2/5, *",
                    "[ul] Uploading thread finished, 5/5 images uploaded"}},
      {.name = "download side slower than the uploads",
       .looks = 3,
       .uploaded = 5, .creations = 1, .photo_requests = 5, .closings = 1, .failed_pauses = 0,
       .in_order = {"[ul] 5/5, *", "[ul] Uploading thread finished, 5/5 images uploaded"}},
      {.name = "download side stopped before the first image",
       .delivered = 0, .concurrent = false, .stored_sequences = 0,
       .uploaded = 0, .creations = 0, .photo_requests = 0, .closings = 0, .failed_pauses = 0,
       .in_order = {ending, "[ul] Uploading thread finished, 0/5 images uploaded"}},
      {.name = "resumed, download side stopped before the first image",
       .resume = 2, .given_sequence = true, .delivered = 0,
       .uploaded = 2, .creations = 0, .photo_requests = 0, .closings = 0, .failed_pauses = 0,
       .in_order = {ending, "[ul] Uploading thread finished, 2/5 images uploaded"}},
      {.name = "download failing at image 4",
       .images = 9, .delivered = 4,
       .uploaded = 4, .creations = 1, .photo_requests = 4, .closings = 0, .failed_pauses = 0,
       .in_order = {"[ul] 4/9, *", ending, "[ul] Uploading thread finished, 4/9 images uploaded"}},
      {.name = "closing given up",
       .prepare = [](openstreetcam& osc,
                     const std::string&) { osc.script(openstreetcam::close_path,
                                                      fault::reply(400, "{}"), 10); },
       .uploaded = 5, .creations = 1, .photo_requests = 5, .closings = 10, .failed_pauses = 10,
       .error = "Failed to close sequence, server returned code 400",
       .in_order = {"[ul] Closing sequence...", "[ul] Making another attempt to close sequence...",
                    "[ul] Uploading thread finished, 5/5 images uploaded"}},
      {.name = "resume index equal to the count, sequence given",
       .images = 6, .resume = 6, .given_sequence = true,
       .uploaded = 6, .creations = 0, .photo_requests = 0, .closings = 1, .failed_pauses = 0,
       .in_order = {"[sequence] Continuing with sequence id *", "[ul] Closing sequence...",
                    "[sequence_close] Sequence closed",
                    "[ul] Uploading thread finished, 6/6 images uploaded"}},
      {.name = "resume index equal to the count, no sequence",
       .images = 6, .resume = 6, .stored_sequences = 0,
       .uploaded = 6, .creations = 0, .photo_requests = 0, .closings = 0, .failed_pauses = 0,
       .in_order = {"[ul] Uploading thread finished, 6/6 images uploaded"}},
      // clang-format on
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    support::clear_pauses();
    standin::openstreetcam osc;
    quorvel::aim_openstreetcam_api(osc.base());
    std::string given = c.given_sequence ? osc.add_sequence() : "";
    if (c.prepare) c.prepare(osc, given);
    run().set_last_error(earlier_error);
    size_t before = capture.text().size();

    copy(c, given);

    EXPECT_FALSE(run().thread_ul_running.load());
    EXPECT_EQ(run().progress_images_uploaded.load(), c.uploaded);
    EXPECT_EQ(osc.count(openstreetcam::create_path), c.creations);
    EXPECT_EQ(osc.count(openstreetcam::photo_path), c.photo_requests);
    EXPECT_EQ(osc.count(openstreetcam::close_path), c.closings);
    EXPECT_EQ(support::pauses_of(5000), c.failed_pauses);
    // The waits for the download side look every 250 ms.
    EXPECT_GE(support::pauses_of(250), 5 * c.looks);
    EXPECT_EQ(support::pauses_of(250) + support::pauses_of(5000),
              static_cast<int>(support::pauses_taken().size()));
    EXPECT_EQ(run().copy_last_error(), c.error);

    auto logged = support::messages(capture.text().substr(before));
    // Moves forward only, past each match, so an expected line given twice needs two logged lines.
    // Once a line is missing, the position is past the end and the later ones are reported too.
    size_t at = 0;
    for (const std::string& expected : c.in_order) {
      auto star = expected.find('*');
      // With a star, the text before it must begin the line and the text after it must end it. For
      // "[sequence_create] Sequence created, id: *, sphere=0" the tail is the 10 characters of ",
      // sphere=0". The length check keeps head and tail from overlapping and must precede the
      // subtraction, which could wrap around on a shorter line.
      auto matches = [&](const std::string& line) {
        if (star == std::string::npos) return line == expected;
        return line.compare(0, star, expected, 0, star) == 0 &&
               line.size() >= expected.size() - 1 &&
               line.compare(line.size() - (expected.size() - star - 1), std::string::npos, expected,
                            star + 1) == 0;
      };
      while (at < logged.size() && !matches(logged[at])) ++at;
      EXPECT_LT(at, logged.size()) << "missing, or out of order: " << expected;
      ++at;
    }
    // Compared literally, so the last expected line of a row may hold no star.
    EXPECT_EQ(logged.empty() ? "" : logged.back(), c.in_order.back());

    // What was uploaded is released; what was not is left alone.
    for (int i = c.resume; i < c.images; ++i) {
      SCOPED_TRACE(i);
      // How far the feeder got before the worker gave up depends on timing, so the flag decides
      // whether an entry beyond the uploaded ones must still hold its bytes.
      bool downloaded = run().images[i].downloaded.load() != 0;
      EXPECT_EQ(run().images[i].data.empty(), i < c.uploaded || !downloaded);
      if (i < c.uploaded) {
        // Released, not only emptied: no capacity is left behind.
        EXPECT_EQ(run().images[i].data.capacity(), std::string().capacity());
      }
    }
    // Every photo stored at its own index and byte for byte, closed after
    // the last one.
    auto sequences = osc.sequences();
    ASSERT_EQ(sequences.size(), c.stored_sequences);
    if (!sequences.empty()) {
      for (const auto& [index, photo] : sequences[0].photos) {
        SCOPED_TRACE(index);
        if (photo.digest == standin::digest_of("earlier")) {
          EXPECT_EQ(photo.uploads, 2);  // stored before, refused as a duplicate now
        } else {
          EXPECT_EQ(photo.uploads, 1);
          EXPECT_EQ(photo.digest, standin::digest_of(fixture::photo_bytes(index)));
        }
      }
      auto all = osc.requests();
      if (c.closings > 0 && c.photo_requests > 0) {
        EXPECT_EQ(all.back().path, openstreetcam::close_path);
      }
      if (c.one_connection) {
        // The same client port on all requests means one kept connection. In a row without
        // requests the loop body, and with it front(), is not reached.
        for (const auto& r : all) EXPECT_EQ(r.remote_port, all.front().remote_port);
      }
    }
  }
}

// The hand-over: an entry's bytes are freed before the upload count that
// lets the download side fill a further entry is raised, so that no more
// entries hold bytes than the look-ahead allows, not even for a moment.
// Looked at on the upload worker's thread at each raise of the count.
std::atomic<int> raises{0}, raised_before_the_free{0};
// Not necessarily 0: a std::string may keep short text inside itself, so a released string is
// recognised by this value.
const size_t empty_capacity = std::string().capacity();
const quorvel::run_state* watched = nullptr;

// Runs after the new value is in place. When the count becomes 1, entry 0 must already be empty,
// hence counted - 1. A write of 0, such as copy() makes at the start, counts no photo and is
// passed over.
void on_upload_count_written() {
  int32_t counted = watched->progress_images_uploaded.load(std::memory_order_relaxed);
  if (counted <= 0 || watched->images == nullptr) return;
  raises.fetch_add(1, std::memory_order_relaxed);
  if (watched->images[counted - 1].data.capacity() != empty_capacity)
    raised_before_the_free.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(UploadWorker, FreesEachPhotoBeforeItCountsIt) {
  standin::openstreetcam osc;
  quorvel::aim_openstreetcam_api(osc.base());
  watched = &run();
  support::write_watch watch(&run().progress_images_uploaded, sizeof run().progress_images_uploaded,
                             on_upload_count_written);
  if (!watch.armed()) GTEST_SKIP() << "no hardware watchpoint for this process";
  run_case c{.name = "whole copy of 20", .images = 20};
  copy(c, "");
  EXPECT_EQ(run().progress_images_uploaded.load(), 20);
  // One raise per image. It also proves that the callback ran, without which the zero below would
  // mean nothing.
  EXPECT_EQ(raises.load(), 20);
  EXPECT_EQ(raised_before_the_free.load(), 0);
}

}  // namespace
