// What every row shares: the stand-ins, the worker's copy, a command's output.
#include "services.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/spawn.hpp"

namespace bench {

services::services(int n, size_t size) : support::stand_ins(size) {
  images = standin::make_images(n, 2024);
  api.add_sequence(sequence_key, images);
}

void services::put_behind_tls() {
  // The order of the sites fixes the numbers used below: base(0) fronts the API, base(1) the image
  // host and base(2) OpenStreetCam.
  front = std::make_unique<standin::tls_front>(
      std::vector<standin::site>{{api.port()}, {host.port()}, {osc.port()}});
  // Image addresses are handed out by the API, so it too must be told of the front, or downloads
  // would bypass it.
  api.set_image_base(front->base(1));
  mapillary_base = front->base(0);
  openstreetcam_base = front->base(2);
}

std::vector<std::string> environment_of(const support::stand_ins& s) {
  std::vector<std::string> env;
  for (const auto& [name, value] : s.worker_options({}, "1").env) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> services::environment() const {
  std::vector<std::string> env = environment_of(*this);
  env.push_back("QUORVEL_TEST_CA_FILE=" + ca_file());
  return env;
}

std::string capture(const std::vector<std::string>& command) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  support::process_launch launch;
  launch.argv = command;
  launch.out = pipe_fds[1];
  pid_t pid;
  try {
    pid = support::start_process(launch);
  } catch (...) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw;
  }
  // The parent's copy of the write end must go before the loop; while it is open, read would never
  // report the end of the output.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waiting: a command that fills the pipe would block, and waitpid with it.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + command.front() + " " + command.back());
  return out;
}

void write_timeline(const fs::path& file, clock_type::time_point origin,
                    const std::vector<std::pair<std::string, const standin::service*>>& parties) {
  std::vector<std::pair<double, std::string>> lines;
  for (const auto& [name, party] : parties)
    for (const standin::request& r : party->requests())
      lines.emplace_back(seconds(r.arrived - origin), name + " " + r.method + " " + r.path);
  // Requests are gathered party by party, and sorting the pairs orders them by time, then by text.
  // Times are seconds from origin, so earlier requests come out negative.
  std::sort(lines.begin(), lines.end());
  std::ofstream out(file);
  for (const auto& [at, what] : lines) out << std::fixed << at << ' ' << what << '\n';
}

std::vector<std::string> worker_args(const std::string& task) {
  return {"bench-client", "bench-token", sequence_key, osc_token, task};
}

worker_run copy_with_worker(const options& opt, services& s, const std::string& task) {
  worker_run run = run_worker(opt, opt.out / "runs" / task, worker_args(task), s.environment());
  // A signal counts as failure too, since it gives a negative status.
  if (run.status != 0)
    throw std::runtime_error("the worker ended with status " + std::to_string(run.status) +
                             "; see " + run.dir.string());
  return run;
}

bool reported_success(const standin::backend& lumicart) {
  auto reports = lumicart.reports();
  // Only the last report counts, and having none is a failure.
  return !reports.empty() && reports.back().finished == 1 && reports.back().success == 1;
}

long base_rss(const options& opt) {
  // Images of 1000 bytes add next to nothing to the peak, and their number is the same as in the
  // measured runs, so what depends on the count stays in the base.
  services s(opt.images, 1000);
  worker_run run = copy_with_worker(opt, s, "bench-base");
  if (!reported_success(s.backend))
    throw std::runtime_error("the base run did not copy every image; see " + run.dir.string());
  return run.max_rss_kib;
}

}  // namespace bench
