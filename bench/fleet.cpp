#include "fleet.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sampler.hpp"
#include "standins/digest.hpp"
#include "standins/sandbox.hpp"

namespace bench {

namespace {

// This process's resident memory: the sandbox lives in it.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

namespace {

// One round: every worker at once, each its own task, checked by digest.
fleet_row fleet_round(const options& opt, standin::sandbox& box, int round,
                      const std::vector<std::string>& env,
                      const std::vector<std::string>& digests) {
  long before_kib = resident_kib();
  size_t sequences_before = box.osc->sequences().size();
  auto task_of = [round](int w) {
    return "fleet-" + std::to_string(round) + "-" + std::to_string(w);
  };
  std::vector<launched> workers;
  auto start = clock_type::now();
  try {
    for (int w = 0; w < opt.fleet_workers; ++w)
      workers.push_back(
          launch_worker(opt, opt.out / "runs" / "fleet" / task_of(w),
                        {"bench-client", "bench-token", standin::sandbox::sequence_key,
                         standin::sandbox::osc_token, task_of(w)},
                        env));
  } catch (...) {
    for (launched& w : workers) {
      kill(w.pid, SIGKILL);
      waitpid(w.pid, nullptr, 0);
    }
    throw;
  }
  watch_workers(workers, std::chrono::minutes(20));

  fleet_row row;
  row.round = round;
  row.workers = opt.fleet_workers;
  row.threads_each = box.osc->answering_threads();
  // Every copy checked, by digest, before any figure counts.
  std::vector<std::string> problems;
  std::vector<standin::report> finals = box.backend->finals();
  for (int w = 0; w < opt.fleet_workers; ++w) {
    const launched& one = workers[static_cast<size_t>(w)];
    row.span = std::max(row.span, seconds(one.start - start) + one.run.wall);
    row.rss_max_kib = std::max(row.rss_max_kib, one.run.max_rss_kib);
    row.rss_mean_kib += one.run.max_rss_kib;
    row.cpu += one.run.cpu;
    row.threads = std::max(row.threads, one.run.max_threads);
    row.descriptors = std::max(row.descriptors, one.run.max_descriptors);
    const standin::report* last = nullptr;
    for (const standin::report& r : finals)
      if (r.task_id == task_of(w)) last = &r;
    std::string where = task_of(w) + " (see " + one.run.dir.string() + ")";
    if (one.run.status != 0 || last == nullptr || last->success != 1) {
      problems.push_back(where + ": status " + std::to_string(one.run.status) +
                         ", no final report of success");
      continue;
    }
    auto sequence = box.osc->sequence(last->progress.value("osc_sequence_id", ""));
    bool whole = sequence && sequence->closings == 1 && sequence->photos.size() == digests.size();
    for (size_t i = 0; whole && i < digests.size(); ++i) {
      auto photo = sequence->photos.find(static_cast<int>(i));
      whole = photo != sequence->photos.end() && photo->second.digest == digests[i] &&
              photo->second.uploads == 1;
    }
    if (!whole)
      problems.push_back(where + ": its sequence is not complete, byte for byte, closed once");
    else ++row.closed;
  }
  size_t made = box.osc->sequences().size() - sequences_before;
  if (made != static_cast<size_t>(opt.fleet_workers))
    problems.push_back(std::to_string(made) + " sequences for " +
                       std::to_string(opt.fleet_workers) + " workers");
  if (!problems.empty()) {
    std::string text = "the fleet row did not verify:";
    for (size_t i = 0; i < problems.size() && i < 10; ++i) text += "\n  " + problems[i];
    if (problems.size() > 10) text += "\n  and " + std::to_string(problems.size() - 10) + " more";
    throw std::runtime_error(text);
  }
  row.rss_mean_kib /= opt.fleet_workers;
  row.megabytes = static_cast<double>(opt.fleet_workers) * static_cast<double>(opt.fleet_images) *
                  static_cast<double>(opt.fleet_size) / 1e6;
  row.sandbox_growth_kib = resident_kib() - before_kib;
  return row;
}

}  // namespace

std::vector<fleet_row> measure_fleet(const options& opt) {
  // Four connections a worker, and the workers' own descriptors while
  // they start, are more than the usual soft limit of 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  standin::sandbox_settings settings;
  settings.images = opt.fleet_images;
  settings.image_size = opt.fleet_size;
  settings.workers = opt.fleet_workers;
  standin::sandbox box(settings);
  std::vector<std::string> env = {"QUORVEL_TEST_BACKEND=" + box.backend->base(),
                                  "QUORVEL_TEST_MAPILLARY=" + box.api->base(),
                                  "QUORVEL_TEST_OPENSTREETCAM=" + box.osc->base(),
                                  "QUORVEL_TEST_PAUSE_DIVISOR=1"};
  std::vector<std::string> digests;
  for (size_t i = 0; i < box.images.size(); ++i)
    digests.push_back(standin::digest_of(box.expected(i)));
  // The same sandbox again and again, as a long rehearsal: what it keeps
  // shows as the growth of the later rounds.
  std::vector<fleet_row> rows;
  for (int round = 1; round <= opt.fleet_rounds; ++round)
    rows.push_back(fleet_round(opt, box, round, env, digests));
  return rows;
}

void print_fleet(const options& opt, const std::vector<fleet_row>& rows) {
  if (rows.empty()) return;
  std::printf(
      "\nFleet: %d workers at once on this host against one sandbox (%zu threads a service), "
      "each copying its %d images of %zu bytes into its own sequence, %zu rounds\n\n",
      rows[0].workers, rows[0].threads_each, opt.fleet_images, opt.fleet_size, rows.size());
  std::printf("%5s %7s | %6s | %8s %8s | %7s %3s | %6s | %6s | %8s\n", "round", "workers", "span",
              "peakRSS", "peakRSS", "threads", "fds", "CPU", "closed", "sandbox");
  std::printf("%5s %7s | %6s | %8s %8s | %7s %3s | %6s | %6s | %8s\n", "", "", "s", "max MiB",
              "mean MiB", "", "", "ms/MB", "", "+MiB");
  for (const fleet_row& r : rows)
    std::printf("%5d %7d | %6.1f | %8.1f %8.1f | %7ld %3ld | %6.2f | %6zu | %8.1f\n", r.round,
                r.workers, r.span, static_cast<double>(r.rss_max_kib) / 1024.0,
                static_cast<double>(r.rss_mean_kib) / 1024.0, r.threads, r.descriptors,
                r.cpu * 1000.0 / r.megabytes, r.closed,
                static_cast<double>(r.sandbox_growth_kib) / 1024.0);
  std::printf(
      "span: the first launch to the last exit; peakRSS: each worker's high-water mark; "
      "threads, fds: the most that one worker held at once\nCPU: every worker's user+system "
      "time, whole processes, per MB of photos; closed: destination sequences that hold "
      "every photo once,\nbyte for byte by digest, closed once; sandbox: its resident memory "
      "after the round less before (it keeps digests, not photos)\n");
}

}  // namespace bench
