// The two workers of one run as the main thread sees them: their start and
// their end; and the end of the process, which never runs beside one of
// them unless it must.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

#include "core/failure_points.hpp"
#include "core/state.hpp"
#include "http/handles.hpp"

namespace quorvel {

class pipeline {
 public:
  pipeline() = default;
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;
  // The Mapillary handle is freed only once its worker is joined.
  ~pipeline();

  // Starts the download worker with the Mapillary handle, which is then
  // the pipeline's to free, and the upload worker; each is handed run. A
  // worker that cannot start counts as one that ended at once.
  void start(run_state& run, http_handle_ptr mapillary);

  // Tells both workers of run to end and waits for them, at most 15 s: a request
  // in flight is aborted, a pause at hand (at most 5 s) is waited out. Once
  // it has returned, the run's counters, texts and flags no longer change,
  // unless a worker did not end in time (logged). Later calls return at
  // once.
  void end(run_state& run);

  // False while a worker that was started is not joined.
  bool joined() const;

  // A worker: its thread runs body, which holds the run it was handed.
  struct worker {
    const char* name;
    std::atomic<bool>* flag;
    std::function<void()> body = {};
    pthread_t id{};
    bool started = false;
    bool joined = false;
  };

 private:
  void start_worker(run_state& run, worker& w, const char* thread_name, failure_point point);

  worker workers_[2] = {{"download", nullptr}, {"upload", nullptr}};
  http_handle_ptr download_handle_;
  bool ending_done_ = false;
};

// Ends the process with status, every worker joined, with the library
// cleaned up. Standard output is flushed first.
[[noreturn]] void end_process(int status);

// Ends the process with status beside a worker that did not end in time:
// that worker keeps its run, its handle and the library, and the process
// ends without running static destructors.
[[noreturn]] void end_process_beside_workers(int status);

}  // namespace quorvel
