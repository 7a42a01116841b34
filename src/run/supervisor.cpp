// The supervisor runs on the main thread. It owns the run: it reads the
// command line into the run's request, makes the log file and goes through
// start-up (first contact, listing, resume index), whose failures all end
// through one routine. It then starts the two workers and only watches
// their flags and counters every 250 ms, reporting to the coordinating
// service every fourth look. The end of the run is decided from the flags
// and the counts; the workers are then told to end and joined (waited for
// 15 s at most) before the figures are read and the verdict is sent.
#include "run/supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/outcome.hpp"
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

// What the main thread holds beside the run: its workers, its two handles
// (the Mapillary one passes to the download worker once the pipeline
// starts), and when the run began with the upload count it began from, for
// the summary of its end. The run itself is handed to each routine.
struct supervision {
  pipeline& workers;
  http_handle_ptr backend = {};
  http_handle_ptr mapillary = {};
  // Begun with the first contact, taken by the listing.
  std::unique_ptr<ahead_connection> mapillary_ahead = {};
  double started = 0;
  int32_t uploaded_at_start = 0;
};

bool report(run_state& run, supervision& sup, bool finished, bool success) {
  std::string message = run.copy_last_error();
  return progress(run, sup.backend.get(), finished, success, message.c_str());
}

// "[main_loop] To continue: 1234567 17", the 6th and 7th arguments that
// continue a run that did not succeed; "[main_loop] To continue: start
// afresh" while no sequence is known. Read once the workers have ended, the
// pair is what the destination holds: a photo whose reply was lost may be
// stored beyond it, and is refused as a duplicate when continued.
void log_figures_to_continue(const run_state& run) {
  int32_t uploaded = std::max(run.progress_images_uploaded.load(std::memory_order_acquire), 0);
  std::string id = run.copy_openstreetcam_sequence_id();
  if (id.empty()) log("[main_loop] To continue: start afresh\r\n");
  else log("[main_loop] To continue: %s %i\r\n", id.c_str(), uploaded);
}

// "[main_loop] Summary: 38 photos copied, 9961472 bytes downloaded at
// 812345 bytes/s, 9961472 bytes uploaded at 801234 bytes/s, in 12.262 s":
// this run's own figures, the rates over its whole duration.
void log_summary(const run_state& run, const supervision& sup) {
  double elapsed = std::max(microtime() - sup.started, 0.0);
  int32_t copied = std::max(run.progress_images_uploaded.load(std::memory_order_acquire) -
                                sup.uploaded_at_start,
                            0);
  int64_t down = run.progress_bytes_downloaded.load(std::memory_order_relaxed);
  int64_t up = run.progress_bytes_uploaded.load(std::memory_order_relaxed);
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
int end_run(run_state& run, supervision& sup, bool success) {
  send_final_report(run, sup.backend.get(), success, nullptr, false);
  sup.backend.reset();
  sup.mapillary.reset();
  log_summary(run, sup);
  if (!success) log_figures_to_continue(run);
  log("Program finished\r\n");
  return 0;
}

// A stop ends the workers before the figures are read; they are logged
// before the stop's report is tried, so that a parent that kills the
// process soon after its signal still finds them. The status is 128 plus
// the signal, as a shell reports a death by that signal.
int stop_run(run_state& run, supervision& sup) {
  sup.workers.end(run);
  int signal = stop_signal.load(std::memory_order_relaxed);
  log("[main_loop] Stopped by signal %i\r\n", signal);
  log_figures_to_continue(run);
  std::string message = format_text("Stopped by signal %i", signal);
  send_final_report(run, sup.backend.get(), false, message.c_str(), true);
  sup.backend.reset();
  sup.mapillary.reset();
  log_summary(run, sup);
  log("Program finished\r\n");
  return 128 + signal;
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
      when, request.task_id.c_str(), request.mapillary_sequence.c_str(), continued.c_str());
}

// The continuation waits for the log file, so that the log tells of it.
void take_continuation(run_state& run) {
  const run_request& request = run.request;
  if (!request.openstreetcam_sequence) return;
  run.set_openstreetcam_sequence_id(*request.openstreetcam_sequence);
  if (!request.resume_from) return;
  run.progress_images_downloaded.store(*request.resume_from, std::memory_order_relaxed);
  run.progress_images_uploaded.store(*request.resume_from, std::memory_order_relaxed);
  log("Skipping %i files\r\n", *request.resume_from);
}

void start_library(supervision& sup) {
  curl_global_init(CURL_GLOBAL_ALL);
  sup.backend = curl_init_backend();
  abort_on_stop(sup.backend.get(), true);
}

// The end of a run that fails at start-up, before its workers: what failed,
// as its phase words it, then the run's only verdict (none when lumicart
// never answered), the summary that every ending logs and the figures to
// continue from. Status 1.
int end_at_start_up(run_state& run, supervision& sup, const std::string& failure,
                    const char* verdict) {
  log_at(priority::err, "%s\r\n", failure.c_str());
  if (verdict != nullptr) send_start_up_verdict(run, sup.backend.get(), verdict);
  log_summary(run, sup);  // as every ending does
  log_figures_to_continue(run);
  return 1;
}

// Until the workers run, a stop is read after every request and pause.
retry_plan start_up_plan(int attempts, const char* announcement = nullptr) {
  retry_plan plan{attempts, seconds(5), announcement};
  plan.stopped = stop_requested;
  return plan;
}

std::optional<int> first_contact(run_state& run, supervision& sup) {
  retry_plan plan = start_up_plan(first_contact_attempts);
  auto contact = [&](int) { return progress(run, sup.backend.get(), false, false, nullptr); };
  switch (with_retries(plan, contact)) {
    case retry_outcome::succeeded:
      return std::nullopt;
    case retry_outcome::stopped:
      return stop_run(run, sup);
    case retry_outcome::exhausted:
      break;
  }
  return end_at_start_up(run, sup, "Initial contact with backend failed", nullptr);
}

// Each failed listing is reported as it happens; the last one is the run's
// verdict. No listing's failure enters last_error: the reports of the
// start-up name it themselves.
std::optional<int> list_sequence(run_state& run, supervision& sup) {
  sup.mapillary = curl_init_mapillary(run.request.mapillary_key);
  give_ahead(sup.mapillary.get(), std::move(sup.mapillary_ahead));
  abort_on_stop(sup.mapillary.get(), true);
  std::string failure;
  auto list = [&](int) {
    outcome listed = get_mapillary_image_list(run, sup.mapillary.get());
    if (listed.ok) return true;
    failure = std::move(listed.failure);
    if (stop_requested()) return false;
    progress(run, sup.backend.get(), false, false,
             failure.empty() ? "Failed to get image list, retrying" : failure.c_str());
    return false;
  };
  retry_plan plan = start_up_plan(
      listing_attempts, "[sequence] Making another attempt to get sequence details...\r\n");
  switch (with_retries(plan, list)) {
    case retry_outcome::succeeded:
      break;
    case retry_outcome::stopped:
      return stop_run(run, sup);
    case retry_outcome::exhausted: {
      if (failure.empty()) failure = "Failed to get image list";
      return end_at_start_up(run, sup, reason_line(failure), failure.c_str());
    }
  }
  return std::nullopt;
}

// The resume index is only checked now that the images are counted. An
// index equal to the count is valid: nothing is left to copy. A refused
// index is no figure to continue from: the sequence is then taken from its
// start, where nothing can be skipped, and every report from here on says
// so, as the log does.
std::optional<int> check_resume_index(run_state& run, supervision& sup) {
  int32_t resume = run.progress_images_uploaded.load(std::memory_order_relaxed);
  int32_t discovered = run.progress_images_discovered.load(std::memory_order_relaxed);
  if (resume >= 0 && resume <= discovered) return std::nullopt;
  std::string failure = format_text(
      "Failed to resume, index %i is outside the sequence of %i images", resume, discovered);
  run.progress_images_downloaded.store(0, std::memory_order_relaxed);
  run.progress_images_uploaded.store(0, std::memory_order_relaxed);
  return end_at_start_up(run, sup, "[main_loop] " + failure, failure.c_str());
}

// The report that the listing has succeeded.
std::optional<int> report_listing(run_state& run, supervision& sup) {
  report(run, sup, false, false);
  if (stop_requested()) return stop_run(run, sup);
  return std::nullopt;
}

enum class ending { by_itself, stopped };

bool sequence_report_asked(const run_state& run) {
  return run.new_sequence_report.load(std::memory_order_acquire) == sequence_report::asked;
}

// The report that names a new sequence, which the upload worker waits for
// before its first photo. Unacknowledged, the photos go all the same.
void report_new_sequence(run_state& run, supervision& sup) {
  if (!sequence_report_asked(run)) return;
  bool acknowledged = report(run, sup, false, false);
  if (!acknowledged && !stop_requested())
    log_at(priority::warning,
           "[main_loop] lumicart did not acknowledge sequence %s: its photos go all the same\r\n",
           run.copy_openstreetcam_sequence_id().c_str());
  run.new_sequence_report.store(acknowledged ? sequence_report::acknowledged
                                             : sequence_report::unacknowledged,
                                std::memory_order_release);
  wake_pauses();
}

// A download worker that ended short leaves the upload worker at most 20 s
// to finish what it holds; a stop in that time ends the run at once.
ending wait_for_upload_worker(run_state& run, supervision& sup) {
  for (int wait = 0; wait < upload_wait_seconds && running(run.thread_ul_running); ++wait) {
    report_new_sequence(run, sup);
    pause_for(seconds(1));
    if (stop_requested()) return ending::stopped;
  }
  return ending::by_itself;
}

// The pipeline's end as supervise reads it: the pause between its looks
// ends as soon as it holds.
bool downloading_failed(const run_state& run) {
  return !running(run.thread_dl_running) &&
         run.progress_images_downloaded.load(std::memory_order_acquire) !=
             run.progress_images_discovered.load(std::memory_order_relaxed);
}

// Looks at the workers every 250 ms and reports every fourth look, until
// the pipeline ends by itself or a stop ends the run. A run that ends by
// itself is judged by its flags and counts first; a stop is read at every
// look after them. A worker that ended after the signal, which it heard
// itself, ended for the stop.
ending supervise(run_state& run, supervision& sup) {
  const std::function<bool()> look_now = [&run] {
    return !running(run.thread_ul_running) || downloading_failed(run) || sequence_report_asked(run);
  };
  for (long polls = 0;;) {
    hold_at(held_step::supervisor_look, &run);
    if (downloading_failed(run)) {
      if (run.download_ended_after_stop.load(std::memory_order_relaxed)) return ending::stopped;
      log_at(priority::err, "[main_loop] Downloading failed\r\n");
      return wait_for_upload_worker(run, sup);
    }
    if (!running(run.thread_ul_running)) {
      if (run.upload_ended_after_stop.load(std::memory_order_relaxed)) return ending::stopped;
      bool all = run.progress_images_uploaded.load(std::memory_order_acquire) ==
                 run.progress_images_discovered.load(std::memory_order_relaxed);
      log_at(all ? priority::info : priority::err, "[main_loop] Uploading %s\r\n",
             all ? "finished" : "failed");
      return ending::by_itself;
    }
    if (stop_requested()) return ending::stopped;
    if (sequence_report_asked(run)) {
      report_new_sequence(run, sup);
      continue;
    }
    pause_for(milliseconds(250), look_now);
    if (++polls % 4 == 0) report(run, sup, false, false);
  }
}

// The run ended by itself: a worker still under way (the download worker
// ahead of an upload worker that ended, the upload worker that the wait
// after a failed download cut short) is ended before the figures are read;
// what the end cuts short is no failure of the run (core/retry.hpp), so
// the failure text stays the one that the run ended with. A sequence left
// open is never processed by the destination: the run fails, so that it is
// continued and the closing tried again.
int verdict(run_state& run, supervision& sup) {
  sup.workers.end(run);
  int32_t downloaded = run.progress_images_downloaded.load(std::memory_order_acquire);
  bool success = downloaded == run.progress_images_discovered.load(std::memory_order_relaxed) &&
                 downloaded == run.progress_images_uploaded.load(std::memory_order_acquire) &&
                 !run.closing_given_up.load(std::memory_order_relaxed);
  if (!success && run.copy_last_error().empty()) run.set_last_error("Unknown error");
  if (!success) log_reason(run.copy_last_error());
  return end_run(run, sup, success);
}

// The run from its log file on; the workers may still run when it returns.
int run_task(run_state& run, pipeline& workers) {
  if (!guard_task(run.request.task_id)) return 1;
  if (!start_logfile(run.request.task_id)) return 1;
  supervision sup{workers};
  sup.started = microtime();
  log_start(run.request);
  take_continuation(run);
  sup.uploaded_at_start = run.progress_images_uploaded.load(std::memory_order_relaxed);
  start_library(sup);
  // The listing's connection is made while the first contact is answered;
  // no request goes to Mapillary before lumicart has acknowledged.
  sup.mapillary_ahead = connect_ahead(mapillary_api_base());
  if (auto ended = first_contact(run, sup)) return *ended;
  if (auto ended = list_sequence(run, sup)) return *ended;
  if (auto ended = check_resume_index(run, sup)) return *ended;
  if (auto ended = report_listing(run, sup)) return *ended;
  workers.start(run, std::move(sup.mapillary));
  if (supervise(run, sup) == ending::stopped) return stop_run(run, sup);
  return verdict(run, sup);
}

}  // namespace

int run_worker(int argc, char** argv) {
  run_state run;
  command_line line = read_command_line(argc, argv, run.request);
  if (line.status) {
    print_plain(*line.status == 0 ? priority::info : priority::err, line.output);
    return *line.status;
  }
  // From here on a stop signal is the run's to handle; one that comes
  // before the log file is made ends the process without making it.
  take_stop_signals();
  hold_at(held_step::log_file, &run);
  if (stop_requested()) {
    int signal = stop_signal.load(std::memory_order_relaxed);
    print_plain(priority::info,
                format_text("Stopped by signal %i before the log file was made\r\n", signal));
    return signal + 128;
  }
  pipeline workers;
  int status = run_task(run, workers);
  workers.end(run);
  // The run and the handle stay with a worker that did not end in time.
  if (!workers.joined()) end_process_beside_workers(status);
  return status;
}

}  // namespace quorvel
