// The supervisor runs on the main thread. It lists the sequence, starts the
// two workers and then only watches their flags and counters every 250 ms,
// reporting to the coordinating service every fourth look. The end of the
// run is decided from the flags alone; the process's end joins the workers.
#include "run/supervisor.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "destination/destination.hpp"
#include "http/handles.hpp"
#include "run/command_line.hpp"
#include "run/logfile.hpp"
#include "run/progress.hpp"
#include "run/signals.hpp"
#include "run/task_guard.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int first_contact_attempts = 5;
constexpr int listing_attempts = 5;
constexpr int final_report_attempts = 60;
constexpr int stop_report_attempts = 3;
constexpr long stop_report_seconds = 10;
constexpr int upload_wait_seconds = 20;

bool running(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// The main thread's two handles; the Mapillary one passes to the download
// worker once the pipeline starts.
struct run_handles {
  http_handle_ptr backend;
  http_handle_ptr mapillary;
};

// When the run began and the upload count it began from, for the summary
// of its end.
double run_started = 0;
int32_t uploaded_at_start = 0;

bool report(http_handle* backend, bool finished, bool success) {
  std::string message = copy_last_error();
  return progress(backend, finished, success, message.c_str());
}

// "[main_loop] To continue: 1234567 17", the 6th and 7th arguments that
// continue a run that did not succeed; "[main_loop] To continue: start
// afresh" while no sequence is known. The count is read before the id:
// photos go into a sequence only once its id is known, so the pair never
// counts a photo that the named sequence lacks. An upload still under way
// may be stored after the count was read; continued, it is refused as a
// duplicate. A refused resume index is no figure to continue from: the
// sequence is then taken from its start, where nothing can be skipped.
void log_figures_to_continue(bool resume_refused = false) {
  int32_t uploaded =
      resume_refused ? 0 : std::max(progress_images_uploaded.load(std::memory_order_acquire), 0);
  std::string id = copy_openstreetcam_sequence_id();
  if (id.empty())
    log("[main_loop] To continue: start afresh\r\n");
  else
    log("[main_loop] To continue: %s %i\r\n", id.c_str(), uploaded);
}

// The final report: up to 60 attempts, 5 s apart. Once a stop is received
// at most 3 more attempts follow, 1 s apart, so that the process ends
// within a service manager's stop timeout. Without a fixed message each
// attempt carries last_error as it then stands.
void send_final_report(http_handle* backend, bool success, const char* fixed_message) {
  bool stopping = false;
  int left = final_report_attempts;
  auto notice_stop = [&] {
    if (stopping || !stop_requested()) return;
    stopping = true;
    log("[main_loop] Stopped by signal %i\r\n", stop_signal.load(std::memory_order_relaxed));
    left = std::min(left, stop_report_attempts);
    // With the coordinating service stalled, three attempts at its usual
    // 30 s would outlast a service manager's stop timeout (90 s by default)
    // once the report under way at the signal is counted in.
    limit_total_time(backend, stop_report_seconds);
    // The stop's own report is not cut short by the stop.
    abort_on_stop(backend, false);
  };
  notice_stop();
  while (left > 0) {
    bool acknowledged = fixed_message == nullptr
                            ? report(backend, true, success)
                            : progress(backend, true, success, fixed_message);
    if (acknowledged) return;
    --left;
    notice_stop();
    if (stopping && left == 0) return;
    pause_for(seconds(stopping ? 1 : 5));
    notice_stop();
  }
}

// "[main_loop] Summary: 38 photos copied, 9961472 bytes downloaded at
// 812345 bytes/s, 9961472 bytes uploaded at 801234 bytes/s, in 12.262 s":
// this run's own figures, the rates over its whole duration.
void log_summary() {
  double elapsed = std::max(microtime() - run_started, 0.0);
  int32_t copied = std::max(
      progress_images_uploaded.load(std::memory_order_acquire) - uploaded_at_start, 0);
  int64_t down = progress_bytes_downloaded.load(std::memory_order_relaxed);
  int64_t up = progress_bytes_uploaded.load(std::memory_order_relaxed);
  log("[main_loop] Summary: %i photo%s copied, %" PRId64 " bytes downloaded at %i bytes/s, %" PRId64
      " bytes uploaded at %i bytes/s, in %.3f s\r\n",
      copied, copied == 1 ? "" : "s", down, transfer_speed(down, elapsed), up,
      transfer_speed(up, elapsed), elapsed);
}

// "[main_loop] Reason: Failed to upload image 4, server returned code 500",
// after a failed ending: the text that the final report carries as errstr.
void log_reason(const std::string& reason) {
  log("[main_loop] Reason: %s\r\n", reason.c_str());
}

// The end of every run that got as far as its first report: the final
// report, the release of what no worker can still touch, the summary,
// "Program finished". The status is 0, or 128 plus the signal of a stop,
// as a shell reports a death by that signal.
int end_run(run_handles& run, bool success, const char* fixed_message) {
  send_final_report(run.backend.get(), success, fixed_message);
  // The download worker's handle is no longer the run's: the end of the
  // process frees it once that worker is joined.
  run.backend.reset();
  run.mapillary.reset();
  log_summary();
  if (!success) log_figures_to_continue();
  log("Program finished\r\n");
  int signal = stop_signal.load(std::memory_order_relaxed);
  return signal == 0 ? 0 : 128 + signal;
}

// A stopped run reports the counters as they stand: they are the figures
// to continue from.
int stop_run(run_handles& run) {
  std::string message =
      format_text("Stopped by signal %i", stop_signal.load(std::memory_order_relaxed));
  return end_run(run, false, message.c_str());
}

// The workers that were started. A worker that has cleared its flag may
// still be ending its thread, and the libraries free their per-thread state
// then; an exit that ran their cleanups meanwhile would free it twice.
pthread_t started_workers[2];
int workers_started = 0;

// The Mapillary handle once it has passed to the download worker. Freed
// after that worker is joined, and only then the library: freed on a
// worker's flag alone, it could be had by a worker about to end, or be
// left behind by one that ended between that look and the process's end.
http_handle_ptr download_worker_handle;

bool start_worker(std::atomic<bool>& flag, void* (*body)(void*), void* arg, const char* name,
                  failure_point point) {
  flag.store(true, std::memory_order_release);
  pthread_t id;
  if (!fails_here(point) && pthread_create(&id, nullptr, body, arg) == 0) {
    started_workers[workers_started++] = id;
    return true;
  }
  // A worker that cannot start counts as one that ended at once.
  flag.store(false, std::memory_order_release);
  set_last_error("Failed to start %s thread", name);
  log("[main_loop] Failed to start %s thread\r\n", name);
  return false;
}

// The command line's request into the run state; the continuation waits
// for the log file, so that the log tells of it.
void take_request(const run_request& request) {
  mapillary_client_id = request.mapillary_client_id;
  mapillary_key = request.mapillary_key;
  mapillary_sequence = request.mapillary_sequence;
  openstreetcam_key = request.openstreetcam_key;
  task_id = request.task_id;
}

// "[main_loop] Started quorvel 0.1.0 on 2026-12-25 17:47:39 +0100, task T1,
// Mapillary sequence SEQ, continuing sequence 1234567 from index 17": what
// the run is and on which day its time stamps fall. No token.
void log_start(const run_request& request) {
  char when[64] = "";
  std::time_t now = std::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
    std::snprintf(when, sizeof when, "%lld s after the epoch", static_cast<long long>(now));
  std::string continued;
  if (request.openstreetcam_sequence && !request.openstreetcam_sequence->empty())
    continued = format_text(", continuing sequence %.31s from index %i",
                            request.openstreetcam_sequence->c_str(),
                            request.resume_from.value_or(0));
  log("[main_loop] Started quorvel %s on %s, task %s, Mapillary sequence %s%s\r\n",
      program_version, when, task_id.c_str(), mapillary_sequence.c_str(), continued.c_str());
}

void take_continuation(const run_request& request) {
  if (!request.openstreetcam_sequence) return;
  set_openstreetcam_sequence_id(*request.openstreetcam_sequence);
  if (!request.resume_from) return;
  progress_images_downloaded.store(*request.resume_from, std::memory_order_relaxed);
  progress_images_uploaded.store(*request.resume_from, std::memory_order_relaxed);
  log("Skipping %i files\r\n", *request.resume_from);
}

run_handles start_library() {
  take_stop_signals();
  curl_global_init(CURL_GLOBAL_ALL);
  libcurl_version = curl_version_info(CURLVERSION_FOURTH);
  run_handles run;
  run.backend = curl_init_backend();
  abort_on_stop(run.backend.get(), true);
  return run;
}

// Until the workers run, a stop is read after every request and pause.
retry_plan start_up_plan(int attempts, const char* announcement = nullptr) {
  retry_plan plan{attempts, seconds(5), announcement};
  plan.stopped = stop_requested;
  return plan;
}

std::optional<int> first_contact(run_handles& run) {
  retry_plan plan = start_up_plan(first_contact_attempts);
  plan.clears_failure = false;
  auto contact = [&](int) { return progress(run.backend.get(), false, false, nullptr); };
  switch (with_retries(plan, contact)) {
    case retry_outcome::succeeded:
      return std::nullopt;
    case retry_outcome::stopped:
      return stop_run(run);
    case retry_outcome::exhausted:
      break;
  }
  log("Initial contact with backend failed\r\n");
  log_figures_to_continue();
  return 1;
}

// Each failed listing is reported as it happens; the last one is the run's
// verdict.
std::optional<int> list_sequence(run_handles& run) {
  run.mapillary = curl_init_mapillary(mapillary_key);
  abort_on_stop(run.mapillary.get(), true);
  auto list = [&](int) {
    if (get_mapillary_image_list(run.mapillary.get())) return true;
    if (stop_requested()) return false;
    std::string error = copy_last_error();
    progress(run.backend.get(), false, false,
             error.empty() ? "Failed to get image list, retrying" : error.c_str());
    return false;
  };
  retry_plan plan = start_up_plan(
      listing_attempts, "[sequence] Making another attempt to get sequence details...\r\n");
  switch (with_retries(plan, list)) {
    case retry_outcome::succeeded:
      break;
    case retry_outcome::stopped:
      return stop_run(run);
    case retry_outcome::exhausted: {
      std::string error = copy_last_error();
      // The run's only verdict: a stop now does not take it from lumicart.
      abort_on_stop(run.backend.get(), false);
      if (error.empty()) error = "Failed to get image list";
      log_reason(error);
      progress(run.backend.get(), true, false, error.c_str());
      log_figures_to_continue();
      return 1;
    }
  }
  report(run.backend.get(), false, false);
  if (stop_requested()) return stop_run(run);
  return std::nullopt;
}

// The resume index is only checked now that the images are counted. An
// index equal to the count is valid: nothing is left to copy.
std::optional<int> check_resume_index(run_handles& run) {
  int32_t resume = progress_images_uploaded.load(std::memory_order_relaxed);
  int32_t discovered = progress_images_discovered.load(std::memory_order_relaxed);
  if (resume >= 0 && resume <= discovered) return std::nullopt;
  set_last_error("Failed to resume, index %i is outside the sequence of %i images", resume,
                 discovered);
  log("[main_loop] Failed to resume, index %i is outside the sequence of %i images\r\n", resume,
      discovered);
  abort_on_stop(run.backend.get(), false);
  report(run.backend.get(), true, false);
  log_figures_to_continue(true);
  return 1;
}

void start_pipeline(run_handles& run) {
  // The handle passes to the download worker: a stop never aborts a
  // worker's request, whose outcome the final report counts.
  abort_on_stop(run.mapillary.get(), false);
  download_worker_handle = std::move(run.mapillary);
  start_worker(thread_dl_running, thread_dl, download_worker_handle.get(), "download",
               failure_point::download_thread);
  start_worker(thread_ul_running, thread_ul, nullptr, "upload", failure_point::upload_thread);
}

// A download worker that ended short leaves the upload worker at most 20 s
// to finish what it holds; a stop in that time ends the run at once.
std::optional<int> wait_for_upload_worker(run_handles& run) {
  for (int wait = 0; wait < upload_wait_seconds && running(thread_ul_running); ++wait) {
    pause_for(seconds(1));
    if (stop_requested()) return stop_run(run);
  }
  return std::nullopt;
}

// Looks at the workers every 250 ms and reports every fourth look, until
// the pipeline ends by itself (nothing returned) or a stop ends the run. A
// run that ends by itself is judged by its flags first; a stop is read at
// every look after them.
std::optional<int> supervise(run_handles& run) {
  for (long polls = 0;;) {
    if (!running(thread_dl_running) &&
        progress_images_downloaded.load(std::memory_order_acquire) !=
            progress_images_discovered.load(std::memory_order_relaxed)) {
      log("[main_loop] Downloading failed\r\n");
      return wait_for_upload_worker(run);
    }
    if (!running(thread_ul_running)) {
      bool all = progress_images_uploaded.load(std::memory_order_acquire) ==
                 progress_images_discovered.load(std::memory_order_relaxed);
      log("[main_loop] Uploading %s\r\n", all ? "finished" : "failed");
      return std::nullopt;
    }
    if (stop_requested()) return stop_run(run);
    pause_for(milliseconds(250));
    if (++polls % 4 == 0) report(run.backend.get(), false, false);
  }
}

// A sequence left open is never processed by the destination: the run
// fails, so that it is continued and the closing tried again.
int verdict(run_handles& run) {
  int32_t downloaded = progress_images_downloaded.load(std::memory_order_acquire);
  bool success = downloaded == progress_images_discovered.load(std::memory_order_relaxed) &&
                 downloaded == progress_images_uploaded.load(std::memory_order_acquire) &&
                 !closing_given_up.load(std::memory_order_relaxed);
  if (!success && copy_last_error().empty()) set_last_error("Unknown error");
  if (!success) log_reason(copy_last_error());
  return end_run(run, success, nullptr);
}

}  // namespace

int run_worker(int argc, char** argv) {
  command_line line = read_command_line(argc, argv);
  if (line.status) {
    std::fwrite(line.output.data(), 1, line.output.size(), stdout);
    return *line.status;
  }
  take_request(line.request);
  if (!guard_task(task_id)) return 1;
  if (!start_logfile(task_id)) return 1;
  run_started = microtime();
  log_start(line.request);
  take_continuation(line.request);
  uploaded_at_start = progress_images_uploaded.load(std::memory_order_relaxed);
  run_handles run = start_library();
  if (auto ended = first_contact(run)) return *ended;
  if (auto ended = list_sequence(run)) return *ended;
  if (auto ended = check_resume_index(run)) return *ended;
  start_pipeline(run);
  if (auto ended = supervise(run)) return *ended;
  return verdict(run);
}

void end_process(int status) {
  hold_at(held_step::process_end);
  if (!running(thread_dl_running) && !running(thread_ul_running)) {
    // Both are past their last store; their threads end at once.
    for (int i = 0; i < workers_started; ++i) pthread_join(started_workers[i], nullptr);
    download_worker_handle.reset();
    curl_global_cleanup();
    std::fflush(stdout);
    std::exit(status);
  }
  // A worker that still runs keeps its handle and the library; the end of
  // the process ends it. Held to the end: a running worker writes no half
  // line after the flush.
  (void)download_worker_handle.release();
  printf_mutex.lock();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace quorvel
