// The state of one run, shared by the supervisor (the main thread), the
// download worker (thread_dl) and the upload worker (thread_ul): one
// run_state, owned by run_worker, handed by reference to whatever needs it
// and to each worker as its start argument.
//
// Threading contract. Every atomic access names its order; these are the
// rules behind each one.
// - Before the workers start, the supervisor alone writes the request, the
//   endpoints, the resume counters, progress_images_discovered and the
//   image table's listed fields (key, cas, lon, lat); the start of a worker
//   publishes them. Its loads before that start, and every load of what is
//   never written again, are relaxed.
// - The hand-over of an entry between the workers (its resolved fields,
//   data and downloaded flag, progress_images_downloaded and
//   progress_images_uploaded) goes through core/handover.hpp, whose table
//   says who writes what and with which order.
// - Each worker clears its running flag with release as its very last
//   store; the supervisor sets it before the start. A load that acquires
//   the cleared flag sees all the worker did, final counters included.
// - Every load of progress_images_downloaded and progress_images_uploaded
//   outside the hand-over acquires too: a report that reads the upload
//   count first never shows more uploads than downloads, and the figures to
//   continue, which read the count before the sequence id, always find the
//   id that the counted photos went into.
// - progress_dw_speed, progress_bytes_downloaded (thread_dl), progress_ul_speed,
//   progress_bytes_uploaded and closing_given_up (thread_ul) are figures
//   that publish nothing: relaxed, both ways.
// - workers_stop_requested is stored by the supervisor and read by the
//   workers and the progress callback of their requests; it publishes
//   nothing (the supervisor joins the workers before it reads what they
//   did): relaxed.
// - stop_signal is stored by the signal handler and read by the
//   supervisor, the workers and the progress callback of every request; it
//   carries only the signal's number: relaxed.
// - new_sequence_report is asked for by thread_ul and answered by the
//   supervisor, each with release; each reads the other's with acquire.
// - download_ended_after_stop (thread_dl) and upload_ended_after_stop
//   (thread_ul) are stored relaxed before the worker's running flag is
//   cleared, and read by the supervisor after it acquired that flag.
// - last_error and openstreetcam_sequence_id are only touched under
//   text_mutex, through the members below, so that a report never copies
//   half of a text that a worker is writing; log lines go out under
//   printf_mutex (core/log.hpp).
// - The hooks of the test build (core/test_hooks.hpp) say their own orders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

// The program's version, fixed when it is built.
extern const char program_version[];

// Endpoints, fixed when the program is built: scheme://host[:port]. The
// shipped binary never changes them; only the test build aims them at
// stand-ins, through core/test_hooks.hpp.
const std::string& mapillary_api_base();
const std::string& openstreetcam_api_base();
const std::string& backend_url();  // full address of the worker endpoint
// What backend_url adds to the coordinating service's address.
inline constexpr char backend_worker_path[] = "/lumicart/workers_backend.php?task=quorvel";

// What the seven arguments ask for, each checked for its form
// (run/command_line.hpp); read-only once the run has begun.
struct run_request {
  std::string mapillary_client_id;                    // 1st argument; "client_id" query value
  std::string mapillary_key;                          // 2nd argument; bearer token
  std::string mapillary_sequence;                     // 3rd argument; source sequence key
  std::string openstreetcam_key;                      // 4th argument; access token
  std::string task_id;                                // 5th argument; names log and reports
  std::optional<std::string> openstreetcam_sequence;  // 6th; empty: a new sequence
  std::optional<int32_t> resume_from;                 // 7th; only with a 6th
};

// One image of the source sequence. An entry not yet resolved costs its
// listed fields and three empty objects: the address is held apart, and
// only once resolved, and the resolved texts are left unwritten but for
// their first byte until resolution writes them.
struct image_entry {
  char key[128] = {};               // Mapillary image key; listing
  char cas[16] = {};                // compass angle as text; listing
  char lon[16] = {};                // longitude as text; listing
  char lat[16] = {};                // latitude as text; listing
  int32_t width = 0;                // pixels, 0 until resolved; link resolution
  int32_t height = 0;               // pixels, 0 until resolved; link resolution
  char captured_at[32];             // "%Y-%m-%d %H:%M:%S" UTC, empty until resolved
  std::string original_url;         // download address, at most 255 bytes; empty means pending
  std::atomic<uint8_t> downloaded;  // 1 once data holds the JPEG; publish_image
  std::string data;                 // the file; freed by release_image after its upload

  image_entry() : downloaded(0) { captured_at[0] = '\0'; }
};

// An entry counts as a panorama when it is exactly twice as wide as high.
bool is_spherical(const image_entry& entry);

// The signal (SIGTERM, SIGINT or SIGHUP) that asked the run to stop, or 0.
// Process-wide, as a signal handler reaches nothing else: its handler
// stores it, which is safe in a handler only while lock-free; the main
// thread's requests in flight are aborted once it is set.
inline std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Where the report of a new destination sequence stands (see
// run_state::new_sequence_report).
enum class sequence_report : int { none, asked, acknowledged, unacknowledged };
static_assert(std::atomic<sequence_report>::is_always_lock_free);

struct run_state {
  run_state() = default;
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;

  // The command line; the supervisor reads it into here before any other
  // work, then it is read-only.
  run_request request;

  // Counters, one writer each while the workers run (see the contract above;
  // the two of the hand-over are written through core/handover.hpp).
  std::atomic<int32_t> progress_images_discovered{0};  // entries in images; listing
  std::atomic<int32_t> progress_images_downloaded{0};  // resume index + downloads; thread_dl
  std::atomic<int32_t> progress_images_uploaded{0};    // next entry to upload; thread_ul
  std::atomic<int32_t> progress_dw_speed{0};           // bytes/s of last download; thread_dl
  std::atomic<int32_t> progress_ul_speed{0};           // bytes/s of last upload; thread_ul
  std::atomic<int64_t> progress_bytes_uploaded{0};     // bytes stored this run; thread_ul
  std::atomic<int64_t> progress_bytes_downloaded{0};   // bytes fetched this run; thread_dl

  // Worker flags: set by the supervisor just before the start, cleared by
  // the worker as its very last store.
  std::atomic<bool> thread_dl_running{false};
  std::atomic<bool> thread_ul_running{false};
  // Set by the supervisor once the run is ending, whether by itself, by a
  // stop or by the cut after a failed download: from then on neither worker
  // starts a remote operation or a further wait, and the requests they
  // have in flight are aborted. It publishes nothing: relaxed.
  std::atomic<bool> workers_stop_requested{false};
  // Set by a worker that ends once a stop signal has come, just before it
  // clears its running flag, which publishes it: that worker's end is the
  // stop's, not the run's own.
  std::atomic<bool> download_ended_after_stop{false};  // thread_dl
  std::atomic<bool> upload_ended_after_stop{false};    // thread_ul
  // Set by thread_ul when it gave up closing the sequence: every photo is
  // stored, but the run is no success, so that the task is continued and
  // the closing tried again.
  std::atomic<bool> closing_given_up{false};
  // The report that names a new destination sequence before its first
  // photo goes: thread_ul asks for it once it created the sequence and
  // waits; the supervisor sends it at its next look and answers. The id
  // itself goes under text_mutex; the ask and the answer each end a wait of
  // the other thread: release, and acquire where they are read.
  std::atomic<sequence_report> new_sequence_report{sequence_report::none};

  // The image table, progress_images_discovered entries in sequence order.
  // Built by the listing before the workers start; never resized.
  std::unique_ptr<image_entry[]> images;

  // The workers hear a stop signal themselves, at once, rather than at the
  // supervisor's next look: from the signal on neither starts a remote
  // operation, and their requests in flight are aborted.
  bool workers_stopping() const {
    return workers_stop_requested.load(std::memory_order_relaxed) ||
           stop_signal.load(std::memory_order_relaxed) != 0;
  }
  // Called by a worker just before it clears its running flag.
  static void mark_end_after_stop(std::atomic<bool>& mark) {
    if (stop_signal.load(std::memory_order_relaxed) != 0)
      mark.store(true, std::memory_order_relaxed);
  }

  // last_error, the failure that every report carries: replace (cut at 1023
  // bytes, never inside a UTF-8 character), clear, or copy out. Written by
  // whoever decides what a failure means for the run: the workers' retries
  // and the supervisor. Once an operation was given up, replacing and
  // clearing leave its text.
  void set_last_error(const std::string& text);
  void clear_last_error();
  std::string copy_last_error() const;
  // An operation given up: its failure text becomes last_error for good.
  // The first operation given up keeps its text; an empty text changes
  // nothing.
  void keep_given_up_error(const std::string& text);

  // openstreetcam_sequence_id: store (cut at 31 characters) or copy out.
  void set_openstreetcam_sequence_id(const std::string& id);
  std::string copy_openstreetcam_sequence_id() const;

  // Destination sequence id, at most 31 characters; empty while none is
  // known. Written at start-up (6th argument) or once by thread_ul after
  // creation.
  char openstreetcam_sequence_id[32] = {};
  // Latest failure, at most 1023 characters; empty when none is pending.
  char last_error[1024] = {};
  // Set once a worker has given up an operation: last_error then keeps that
  // operation's text to the end, so that the verdict names the real cause.
  bool last_error_given_up = false;
  // Guards the two texts and the flag above; held only to copy in or out.
  mutable std::mutex text_mutex;
};

}  // namespace quorvel
