// The worker launched, and sampled through /proc until it exits.
#include "sampler.hpp"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.hpp"
#include "support/text.hpp"

// Launches worker processes and follows them through /proc until they exit, then answers how much
// CPU time one used in a given span. launch_worker() prepares the directory, environment and
// output files and returns a record with the pid; watch_workers() polls such records, adding
// samples and peaks while a worker runs and its status, wall time and CPU total once it is reaped.
// run_worker() joins the two for a single worker. cpu_between() later works on the stored samples
// alone, which must stay in the order they were taken.
extern char** environ;

namespace bench {

std::string read_text(const fs::path& path) { return support::read_file(path.string()); }

namespace {

long cpu_ticks_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " lands on the state, which is field 3 of the stat line, hence the count from 3.
  // Fields 14 and 15 are the user and system time in clock ticks.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      return utime + stime;
    }
  }
  return -1;
}

// The peak resident size of the program now running as pid. Unlike the
// ru_maxrss of wait4, which keeps the forking parent's size across exec,
// it covers this program alone.
long high_water_kib(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find("VmHWM:");
  // The 6 skips "VmHWM:", and atol passes over the blanks and stops at the unit. A missing line
  // gives -1, which the caller's std::max discards.
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6);
}

long threads_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  // The newline ties the match to the start of a line, so a command name containing the word
  // cannot match on the Name line; it is counted in the 9.
  auto at = text.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

long descriptors_of(pid_t pid) {
  // With an error code the listing does not throw when the process goes away; the loop ends and
  // the count so far is returned.
  std::error_code error;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return n;
}

}  // namespace

std::vector<std::string> on_worker_host;

launched launch_worker(const options& opt, const fs::path& dir,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
  launched w;
  w.run.dir = dir;
  w.binary = opt.binary;
  // Results of an earlier run in the same directory are deleted, so each caller needs a directory
  // of its own.
  fs::remove_all(dir);
  fs::create_directories(dir / "log");

  support::process_launch launch;
  // Must be assigned before the loop, which appends to it. This process's own QUORVEL_TEST_
  // variables are left out (13 is the prefix's length), so those the worker sees come from
  // extra_env.
  launch.environment = extra_env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QUORVEL_TEST_", 13) != 0) launch.environment->emplace_back(*e);
  // The prefix has to come first: it is the program that is run, and it runs the worker in turn.
  launch.argv = on_worker_host;
  launch.argv.push_back(opt.binary);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.cwd = dir.string();
  launch.in = support::null_device;
  launch.out = support::output_file((dir / "stdout.txt").string(), false);
  launch.err = support::output_file((dir / "stderr.txt").string(), false);
  // The stand-ins' sockets stay here: the worker starts with what an
  // operator's shell would give it.
  launch.close_others = true;

  w.start = clock_type::now();
  try {
    w.pid = support::start_process(launch);
  } catch (...) {
    close(launch.out);
    close(launch.err);
    throw;
  }
  close(launch.out);
  close(launch.err);
  return w;
}

void watch_workers(std::vector<launched>& workers, std::chrono::minutes limit) {
  std::error_code error;
  for (size_t left = workers.size(); left > 0;) {
    for (launched& w : workers) {
      if (w.done) continue;
      int status = 0;
      rusage usage{};
      // WNOHANG makes the call return 0 while the worker runs. Once it returns the pid, the
      // process is reaped and the number may be reused, so done keeps later rounds from touching
      // it.
      if (wait4(w.pid, &status, WNOHANG, &usage) == w.pid) {
        w.done = true;
        --left;
        w.run.wall = seconds(clock_type::now() - w.start);
        // An exit code is kept as it is and a signal becomes negative: death by SIGKILL gives -9.
        w.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        w.run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        continue;
      }
      // Until the exec, the child is a copy of this process.
      if (!w.started)
        w.started = fs::read_symlink("/proc/" + std::to_string(w.pid) + "/exe", error) ==
                    fs::path(w.binary);
      // The link must equal the binary's path exactly, so a path through a symbolic link would
      // never match and no samples would be taken. A prefix command is not sampled either.
      if (w.started) {
        long ticks = cpu_ticks_of(w.pid);
        if (ticks >= 0) w.run.samples.push_back({clock_type::now(), ticks});
        w.run.max_rss_kib = std::max(w.run.max_rss_kib, high_water_kib(w.pid));
        w.run.max_threads = std::max(w.run.max_threads, threads_of(w.pid));
        w.run.max_descriptors = std::max(w.run.max_descriptors, descriptors_of(w.pid));
      }
      // The limit counts from this worker's own launch, yet one overrun ends them all; each is
      // also waited for, so none stays a zombie.
      if (clock_type::now() > w.start + limit) {
        for (launched& other : workers)
          if (!other.done) {
            kill(other.pid, SIGKILL);
            waitpid(other.pid, &status, 0);
            other.done = true;
          }
        throw std::runtime_error("a worker did not finish within " + std::to_string(limit.count()) +
                                 " minutes; see " + w.run.dir.string());
      }
    }
    // The pause spaces the samples about 10 ms apart and so limits how finely cpu_between() can
    // resolve a span.
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

worker_run run_worker(const options& opt, const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  std::vector<launched> one{launch_worker(opt, dir, args, extra_env)};
  watch_workers(one, std::chrono::minutes(5));
  one.front().run.start = one.front().start;
  return one.front().run;
}

double cpu_between(const worker_run& run, clock_type::time_point from, clock_type::time_point to) {
  long before = -1, after = -1;
  for (const sample& s : run.samples) {
    // Keeps the last sample at or before the start, while the next line keeps the first at or
    // after the end. With 12 and 37 ticks at 100 per second, the span used 0.25 s.
    if (s.at <= from) before = s.cpu_ticks;
    if (s.at >= to && after < 0) after = s.cpu_ticks;
  }
  if (before < 0 && !run.samples.empty()) before = run.samples.front().cpu_ticks;
  // The worker exited before a sample past the end was taken, so the total from wait4 stands in:
  // 0.40 s in all less 12 ticks gives 0.28 s. Without samples the whole total is returned.
  if (after < 0)
    return run.cpu -
           static_cast<double>(std::max(before, 0L)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
