#include "run/workers.hpp"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "destination/destination.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

// The longest pause of a worker (5 s) and the second or so that an aborted
// request takes, with room to spare on a loaded machine.
constexpr int worker_end_seconds = 15;

void* run_body(void* w) {
  static_cast<pipeline::worker*>(w)->body();
  return nullptr;
}

}  // namespace

pipeline::~pipeline() {
  // A worker that still runs keeps its handle; the end of the process ends
  // it.
  if (!joined()) (void)download_handle_.release();
}

void pipeline::start_worker(run_state& run, worker& w, const char* thread_name,
                            failure_point point) {
  w.flag->store(true, std::memory_order_release);
  if (!fails_here(point) && pthread_create(&w.id, nullptr, run_body, &w) == 0) {
    w.started = true;
    pthread_setname_np(w.id, thread_name);
    return;
  }
  // A worker that cannot start counts as one that ended at once.
  w.flag->store(false, std::memory_order_release);
  run.set_last_error(std::string("Failed to start ") + w.name + " thread");
  log_at(priority::err, "[main_loop] Failed to start %s thread\r\n", w.name);
}

bool pipeline::joined() const {
  for (const worker& w : workers_)
    if (w.started && !w.joined) return false;
  return true;
}

void pipeline::start(run_state& run, http_handle_ptr mapillary) {
  // The handle's request in flight is aborted once the run ends.
  abort_on_stop(mapillary.get(), false);
  abort_on_workers_stop(mapillary.get(), run);
  download_handle_ = std::move(mapillary);
  http_handle* handle = download_handle_.get();
  workers_[0].flag = &run.thread_dl_running;
  workers_[0].body = [&run, handle] { thread_dl(run, handle); };
  workers_[1].flag = &run.thread_ul_running;
  workers_[1].body = [&run] { thread_ul(run); };
  start_worker(run, workers_[0], "quorvel-dl", failure_point::download_thread);
  start_worker(run, workers_[1], "quorvel-ul", failure_point::upload_thread);
}

void pipeline::end(run_state& run) {
  if (ending_done_) return;
  ending_done_ = true;
  hold_at(held_step::workers_end, &run);
  run.workers_stop_requested.store(true, std::memory_order_relaxed);
  wake_pauses();  // a worker waiting for an image hears it at once
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += worker_end_seconds;
  for (worker& w : workers_) {
    if (!w.started || w.joined) continue;
    if (pthread_timedjoin_np(w.id, nullptr, &deadline) == 0) w.joined = true;
    else
      log_at(priority::warning, "[main_loop] The %s worker did not end within %i s\r\n", w.name,
             worker_end_seconds);
  }
}

void end_process(int status) {
  curl_global_cleanup();
  hold_at(held_step::process_exit);
  std::fflush(stdout);
  std::exit(status);
}

void end_process_beside_workers(int status) {
  // Held to the end: a running worker writes no half line after the flush.
  printf_mutex.lock();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace quorvel
