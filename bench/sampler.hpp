// The worker launched as a process of its own and sampled through /proc
// (CPU time, peak memory, threads, descriptors) until it exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "options.hpp"

namespace bench {

// One look at the running worker.
struct sample {
  clock_type::time_point at;
  long cpu_ticks;
};

struct worker_run {
  int status = -1;
  clock_type::time_point start;               // the worker's launch
  double wall = 0;                            // start to exit
  double cpu = 0;                             // user + system, whole process
  long max_rss_kib = 0;                       // VmHWM: the high-water mark of this program only
  long max_threads = 0, max_descriptors = 0;  // the most seen at once
  std::vector<sample> samples;
  fs::path dir;
};

std::string read_text(const fs::path& path);

// Put in front of the worker's command line and curl's: "ip netns exec NS"
// in the delay rows, so that they run on the worker's host.
extern std::vector<std::string> on_worker_host;

// A worker process started by launch_worker and watched by watch_workers.
struct launched {
  pid_t pid = -1;
  clock_type::time_point start;
  std::string binary;
  bool started = false;  // exec has replaced the copy of this process
  bool done = false;
  worker_run run;
};

// Starts the worker in dir with its output in files there.
launched launch_worker(const options& opt, const fs::path& dir,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env);

// Samples the CPU time and peak memory of every worker until all have
// exited; kills them all (by pid) when one runs past the limit.
void watch_workers(std::vector<launched>& workers, std::chrono::minutes limit);

// Runs the worker in dir with its output in files there, sampling its CPU
// time until it exits.
worker_run run_worker(const options& opt, const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env);

// CPU seconds the worker spent between two moments, from the samples around
// them (clock ticks, usually 10 ms).
double cpu_between(const worker_run& run, clock_type::time_point from, clock_type::time_point to);

}  // namespace bench
