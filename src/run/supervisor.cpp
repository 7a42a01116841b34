// The supervisor runs on the main thread. It takes the command line's run
// request, makes the log file and goes through start-up (first contact,
// listing, resume index), whose failures all end through one routine. It
// then starts the two workers and only watches their flags and counters
// every 250 ms, reporting to the coordinating service every fourth look.
// The end of the run is decided from the flags alone; the workers are then
// told to end and joined (waited for 15 s at most) before the figures are
// read and the verdict is sent.
#include "run/supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/util.hpp"
#include "destination/destination.hpp"
#include "http/ahead.hpp"
#include "http/handles.hpp"
#include "run/command_line.hpp"
#include "run/final_report.hpp"
#include "run/logfile.hpp"
#include "run/progress.hpp"
#include "run/signals.hpp"
#include "run/task_guard.hpp"
#include "run/workers.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int first_contact_attempts = 5;
constexpr int listing_attempts = 5;
constexpr int upload_wait_seconds = 20;

bool running(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// The main thread's two handles; the Mapillary one passes to the download
// worker once the pipeline starts.
struct run_handles {
  http_handle_ptr backend;
  http_handle_ptr mapillary;
  // Begun with the first contact, taken by the listing.
  std::unique_ptr<ahead_connection> mapillary_ahead;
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
// afresh" while no sequence is known. Read once the workers have ended, the
// pair is what the destination holds: a photo whose reply was lost may be
// stored beyond it, and is refused as a duplicate when continued.
void log_figures_to_continue() {
  int32_t uploaded = std::max(progress_images_uploaded.load(std::memory_order_acquire), 0);
  std::string id = copy_openstreetcam_sequence_id();
  if (id.empty()) log("[main_loop] To continue: start afresh\r\n");
  else log("[main_loop] To continue: %s %i\r\n", id.c_str(), uploaded);
}

// "[main_loop] Summary: 38 photos copied, 9961472 bytes downloaded at
// 812345 bytes/s, 9961472 bytes uploaded at 801234 bytes/s, in 12.262 s":
// this run's own figures, the rates over its whole duration.
void log_summary() {
  double elapsed = std::max(microtime() - run_started, 0.0);
  int32_t copied = std::max(progress_images_uploaded.load(std::memory_order_acquire) -
                                uploaded_at_start,
                            0);
  int64_t down = progress_bytes_downloaded.load(std::memory_order_relaxed);
  int64_t up = progress_bytes_uploaded.load(std::memory_order_relaxed);
  log("[main_loop] Summary: %i photo%s copied, %" PRId64 " bytes downloaded at %i bytes/s, %" PRId64
      " bytes uploaded at %i bytes/s, in %.3f s\r\n",
      copied, copied == 1 ? "" : "s", down, transfer_speed(down, elapsed), up,
      transfer_speed(up, elapsed), elapsed);
}

// "[main_loop] Reason: Failed to upload image 4, server returned code 500",
// after a failed ending: the text that the final report carries as errstr.
std::string reason_line(const std::string& reason) { return "[main_loop] Reason: " + reason; }
void log_reason(const std::string& reason) {
  log_at(priority::err, "%s\r\n", reason_line(reason).c_str());
}

// The end of a run whose workers ended by themselves and are joined: the
// final report, the release of the run's handles, the summary, the figures
// to continue from, "Program finished", status 0.
int end_run(run_handles& run, bool success) {
  send_final_report(run.backend.get(), success, nullptr, false);
  run.backend.reset();
  run.mapillary.reset();
  log_summary();
  if (!success) log_figures_to_continue();
  log("Program finished\r\n");
  return 0;
}

// A stop ends the workers before the figures are read; they are logged
// before the stop's report is tried, so that a parent that kills the
// process soon after its signal still finds them. The status is 128 plus
// the signal, as a shell reports a death by that signal.
int stop_run(run_handles& run) {
  end_workers();
  int signal = stop_signal.load(std::memory_order_relaxed);
  log("[main_loop] Stopped by signal %i\r\n", signal);
  log_figures_to_continue();
  std::string message = format_text("Stopped by signal %i", signal);
  send_final_report(run.backend.get(), false, message.c_str(), true);
  run.backend.reset();
  run.mapillary.reset();
  log_summary();
  log("Program finished\r\n");
  return 128 + signal;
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
  log("[main_loop] Started quorvel %s on %s, task %s, Mapillary sequence %s%s\r\n", program_version,
      when, task_id.c_str(), mapillary_sequence.c_str(), continued.c_str());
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
  curl_global_init(CURL_GLOBAL_ALL);
  libcurl_version = curl_version_info(CURLVERSION_FOURTH);
  run_handles run;
  run.backend = curl_init_backend();
  abort_on_stop(run.backend.get(), true);
  return run;
}

// The end of a run that fails at start-up, before its workers: what failed,
// as its phase words it, then the run's only verdict (none when lumicart
// never answered), the summary that every ending logs and the figures to
// continue from. Status 1.
int end_at_start_up(run_handles& run, const std::string& failure, const char* verdict) {
  log_at(priority::err, "%s\r\n", failure.c_str());
  if (verdict != nullptr) send_start_up_verdict(run.backend.get(), verdict);
  log_summary();  // as every ending does
  log_figures_to_continue();
  return 1;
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
  return end_at_start_up(run, "Initial contact with backend failed", nullptr);
}

// Each failed listing is reported as it happens; the last one is the run's
// verdict.
std::optional<int> list_sequence(run_handles& run) {
  run.mapillary = curl_init_mapillary(mapillary_key);
  give_ahead(run.mapillary.get(), std::move(run.mapillary_ahead));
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
      if (error.empty()) error = "Failed to get image list";
      return end_at_start_up(run, reason_line(error), error.c_str());
    }
  }
  return std::nullopt;
}

// The resume index is only checked now that the images are counted. An
// index equal to the count is valid: nothing is left to copy. A refused
// index is no figure to continue from: the sequence is then taken from its
// start, where nothing can be skipped, and every report from here on says
// so, as the log does.
std::optional<int> check_resume_index(run_handles& run) {
  int32_t resume = progress_images_uploaded.load(std::memory_order_relaxed);
  int32_t discovered = progress_images_discovered.load(std::memory_order_relaxed);
  if (resume >= 0 && resume <= discovered) return std::nullopt;
  std::string failure = format_text(
      "Failed to resume, index %i is outside the sequence of %i images", resume, discovered);
  set_last_error("%s", failure.c_str());
  progress_images_downloaded.store(0, std::memory_order_relaxed);
  progress_images_uploaded.store(0, std::memory_order_relaxed);
  std::string error = copy_last_error();
  return end_at_start_up(run, "[main_loop] " + failure, error.c_str());
}

// The report that the listing has succeeded.
std::optional<int> report_listing(run_handles& run) {
  report(run.backend.get(), false, false);
  if (stop_requested()) return stop_run(run);
  return std::nullopt;
}

enum class ending { by_itself, stopped };

bool sequence_report_asked() {
  return new_sequence_report.load(std::memory_order_acquire) == sequence_report::asked;
}

// The report that names a new sequence, which the upload worker waits for
// before its first photo. Unacknowledged, the photos go all the same.
void report_new_sequence(run_handles& run) {
  if (!sequence_report_asked()) return;
  bool acknowledged = report(run.backend.get(), false, false);
  if (!acknowledged && !stop_requested())
    log_at(priority::warning,
           "[main_loop] lumicart did not acknowledge sequence %s: its photos go all the same\r\n",
           copy_openstreetcam_sequence_id().c_str());
  new_sequence_report.store(acknowledged ? sequence_report::acknowledged
                                         : sequence_report::unacknowledged,
                            std::memory_order_release);
  wake_pauses();
}

// A download worker that ended short leaves the upload worker at most 20 s
// to finish what it holds; a stop in that time ends the run at once.
ending wait_for_upload_worker(run_handles& run) {
  for (int wait = 0; wait < upload_wait_seconds && running(thread_ul_running); ++wait) {
    report_new_sequence(run);
    pause_for(seconds(1));
    if (stop_requested()) return ending::stopped;
  }
  return ending::by_itself;
}

// The pipeline's end as supervise reads it: the pause between its looks
// ends as soon as it holds.
bool downloading_failed() {
  return !running(thread_dl_running) &&
         progress_images_downloaded.load(std::memory_order_acquire) !=
             progress_images_discovered.load(std::memory_order_relaxed);
}
bool pipeline_ended() { return !running(thread_ul_running) || downloading_failed(); }
bool look_now() { return pipeline_ended() || sequence_report_asked(); }

// Looks at the workers every 250 ms and reports every fourth look, until
// the pipeline ends by itself or a stop ends the run. A run that ends by
// itself is judged by its flags first; a stop is read at every look after
// them. A worker that ended after the signal, which it heard itself, ended
// for the stop.
ending supervise(run_handles& run) {
  for (long polls = 0;;) {
    if (downloading_failed()) {
      if (download_ended_after_stop.load(std::memory_order_relaxed)) return ending::stopped;
      log_at(priority::err, "[main_loop] Downloading failed\r\n");
      return wait_for_upload_worker(run);
    }
    if (!running(thread_ul_running)) {
      if (upload_ended_after_stop.load(std::memory_order_relaxed)) return ending::stopped;
      bool all = progress_images_uploaded.load(std::memory_order_acquire) ==
                 progress_images_discovered.load(std::memory_order_relaxed);
      log_at(all ? priority::info : priority::err, "[main_loop] Uploading %s\r\n",
             all ? "finished" : "failed");
      return ending::by_itself;
    }
    if (stop_requested()) return ending::stopped;
    if (sequence_report_asked()) {
      report_new_sequence(run);
      continue;
    }
    pause_for(milliseconds(250), look_now);
    if (++polls % 4 == 0) report(run.backend.get(), false, false);
  }
}

// The run ended by itself: a worker still under way (the download worker
// ahead of an upload worker that ended, the upload worker that the wait
// after a failed download cut short) is ended before the figures are
// read. What it fails at meanwhile is no failure of the run: the failure
// text stays the one that the run ended with.
void end_workers_of_a_finished_run() {
  std::string error = copy_last_error();
  end_workers();
  if (error.empty()) clear_last_error();
  else set_last_error("%s", error.c_str());
}

// A sequence left open is never processed by the destination: the run
// fails, so that it is continued and the closing tried again.
int verdict(run_handles& run) {
  end_workers_of_a_finished_run();
  int32_t downloaded = progress_images_downloaded.load(std::memory_order_acquire);
  bool success = downloaded == progress_images_discovered.load(std::memory_order_relaxed) &&
                 downloaded == progress_images_uploaded.load(std::memory_order_acquire) &&
                 !closing_given_up.load(std::memory_order_relaxed);
  if (!success && copy_last_error().empty()) set_last_error("Unknown error");
  if (!success) log_reason(copy_last_error());
  return end_run(run, success);
}

}  // namespace

int run_worker(int argc, char** argv) {
  command_line line = read_command_line(argc, argv);
  if (line.status) {
    print_plain(*line.status == 0 ? priority::info : priority::err, line.output);
    return *line.status;
  }
  take_request(line.request);
  // From here on a stop signal is the run's to handle; one that comes
  // before the log file is made ends the process without making it.
  take_stop_signals();
  hold_at(held_step::log_file);
  if (stop_requested()) {
    int signal = stop_signal.load(std::memory_order_relaxed);
    print_plain(priority::info,
                format_text("Stopped by signal %i before the log file was made\r\n", signal));
    return signal + 128;
  }
  if (!guard_task(task_id)) return 1;
  if (!start_logfile(task_id)) return 1;
  run_started = microtime();
  log_start(line.request);
  take_continuation(line.request);
  uploaded_at_start = progress_images_uploaded.load(std::memory_order_relaxed);
  run_handles run = start_library();
  // The listing's connection is made while the first contact is answered;
  // no request goes to Mapillary before lumicart has acknowledged.
  run.mapillary_ahead = connect_ahead(mapillary_api_base());
  if (auto ended = first_contact(run)) return *ended;
  if (auto ended = list_sequence(run)) return *ended;
  if (auto ended = check_resume_index(run)) return *ended;
  if (auto ended = report_listing(run)) return *ended;
  start_workers(std::move(run.mapillary));
  if (supervise(run) == ending::stopped) return stop_run(run);
  return verdict(run);
}

}  // namespace quorvel
