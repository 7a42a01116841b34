#include "run/workers.hpp"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/state.hpp"
#include "destination/destination.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

// The longest pause of a worker (5 s) and the second or so that an aborted
// request takes, with room to spare on a loaded machine.
constexpr int worker_end_seconds = 15;

struct worker {
  const char* name;
  std::atomic<bool>* flag;
  pthread_t id{};
  bool started = false;
  bool joined = false;
};

worker workers[] = {{"download", &thread_dl_running}, {"upload", &thread_ul_running}};

// The Mapillary handle once it has passed to the download worker: freed
// only after that worker is joined, and only then the library.
http_handle_ptr download_worker_handle;

bool ending_done = false;

void start_worker(worker& w, void* (*body)(void*), void* arg, const char* thread_name,
                  failure_point point) {
  w.flag->store(true, std::memory_order_release);
  if (!fails_here(point) && pthread_create(&w.id, nullptr, body, arg) == 0) {
    w.started = true;
    pthread_setname_np(w.id, thread_name);
    return;
  }
  // A worker that cannot start counts as one that ended at once.
  w.flag->store(false, std::memory_order_release);
  set_last_error("Failed to start %s thread", w.name);
  log_at(priority::err, "[main_loop] Failed to start %s thread\r\n", w.name);
}

bool all_joined() {
  for (const worker& w : workers)
    if (w.started && !w.joined) return false;
  return true;
}

}  // namespace

void start_workers(http_handle_ptr mapillary) {
  // The handle's request in flight is aborted once the run ends.
  abort_on_stop(mapillary.get(), false);
  abort_on_workers_stop(mapillary.get());
  download_worker_handle = std::move(mapillary);
  start_worker(workers[0], thread_dl, download_worker_handle.get(), "quorvel-dl",
               failure_point::download_thread);
  start_worker(workers[1], thread_ul, nullptr, "quorvel-ul", failure_point::upload_thread);
}

void end_workers() {
  if (ending_done) return;
  ending_done = true;
  hold_at(held_step::workers_end);
  workers_stop_requested.store(true, std::memory_order_relaxed);
  wake_pauses();  // a worker waiting for an image hears it at once
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += worker_end_seconds;
  for (worker& w : workers) {
    if (!w.started || w.joined) continue;
    if (pthread_timedjoin_np(w.id, nullptr, &deadline) == 0) w.joined = true;
    else
      log_at(priority::warning, "[main_loop] The %s worker did not end within %i s\r\n", w.name,
             worker_end_seconds);
  }
}

void end_process(int status) {
  end_workers();
  if (all_joined()) {
    download_worker_handle.reset();
    curl_global_cleanup();
    hold_at(held_step::process_exit);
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
