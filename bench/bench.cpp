// Measures the copy pipeline against its lower bound on shaped stand-ins.
//
// For each regime the stand-ins get a bandwidth for downloads (image host to
// worker) and one for uploads (worker to OpenStreetCam), and every request
// a latency. The worker copies n images of s bytes; the same images are
// then copied one at a time with the curl command, whose transfer times
// give the lower bound of a two-stage pipeline:
//   max(sum of downloads + last upload, first download + sum of uploads).
// A run with tiny images gives the base memory; the difference, divided by
// the image size, is the number of images held at the peak. One regime
// repeats the upload-bound one through nginx with TLS and HTTP/2 in front
// of the three outside parties, so that the cost of TLS shows beside it.
//
// The capacity rows then run 1, 2, 4 ... workers at once against servers
// that take their time for each photo and each file, behind one link that
// all of them share, and set each worker against what one request at a
// time allows and all of them against the link.
//
//   quorvel_bench [--binary PATH] [--images N] [--size BYTES] [--slow MB/s]
//                 [--fast MB/s] [--latency MS] [--out DIR] [--only REGIME]
//                 [--workers 1,2,4,8,16,32] [--capacity-images N]
//                 [--capacity-size BYTES] [--link-up MB/s] [--link-down MB/s]
//                 [--photo-time MS] [--file-time MS]
//                 [--delay-images 20,200] [--delay-size BYTES] [--delay-up KB/s]
//                 [--delay-down KB/s]
//   (--only capacity runs the capacity rows alone; --only delay the delay
//   rows, inside scripts/netrig, as scripts/bench runs them)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "standins/tls_front.hpp"
#include "support/spawn.hpp"
#include "support/text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using std::chrono::duration;

constexpr const char* sequence_key = "BenchSequenceKey000001";
constexpr const char* osc_token = "osc-token";

struct options {
  std::string binary;
  int images = 40;
  size_t size = 1'500'000;
  double slow = 6e6;  // bytes per second
  double fast = 30e6;
  std::chrono::milliseconds latency{20};
  fs::path out = "bench-results";
  std::string only;  // one regime by name, or "capacity"; empty: all
  // The capacity rows: workers at once, each copying its own sequence,
  // against servers that take their time and one link that they share.
  std::vector<int> workers{1, 2, 4, 8, 16, 32};
  int capacity_images = 50;  // per worker
  size_t capacity_size = 500'000;
  double link_up = 10e6;  // bytes per second, worker host to the services
  double link_down = 10e6;
  std::chrono::milliseconds photo_time{150}, file_time{30};
  // The delay rows, run inside scripts/netrig's network (--only delay):
  // sequences of these lengths, photos of delay_size bytes, the uplink and
  // the downlink of the worker's host.
  std::vector<int> delay_images{20, 200};
  size_t delay_size = 150'000;
  double delay_up = 250e3, delay_down = 2.5e6;
};

struct regime {
  std::string name;
  double download;  // bytes per second, image host to worker
  double upload;    // bytes per second, worker to OpenStreetCam
  bool tls = false; // through nginx with TLS and HTTP/2, as in production
};

double seconds(clock_type::duration d) { return duration<double>(d).count(); }

// One look at the running worker.
struct sample {
  clock_type::time_point at;
  long cpu_ticks;
};

std::string read_text(const fs::path& path) { return support::read_file(path.string()); }

struct worker_run {
  int status = -1;
  clock_type::time_point start;  // the worker's launch
  double wall = 0;          // start to exit
  double cpu = 0;           // user + system, whole process
  long max_rss_kib = 0;      // VmHWM: the high-water mark of this program only
  long max_threads = 0, max_descriptors = 0;  // the most seen at once
  std::vector<sample> samples;
  fs::path dir;
};

long cpu_ticks_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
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
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 6);
}

long threads_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

long descriptors_of(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++n;
  return n;
}

// Put in front of the worker's command line and curl's: "ip netns exec NS"
// in the delay rows, so that they run on the worker's host.
std::vector<std::string> on_worker_host;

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
                       const std::vector<std::string>& extra_env) {
  launched w;
  w.run.dir = dir;
  w.binary = opt.binary;
  fs::remove_all(dir);
  fs::create_directories(dir / "log");

  support::process_launch launch;
  launch.environment = extra_env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QUORVEL_TEST_", 13) != 0) launch.environment->emplace_back(*e);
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

// Samples the CPU time and peak memory of every worker until all have
// exited; kills them all (by pid) when one runs past the limit.
void watch_workers(std::vector<launched>& workers, std::chrono::minutes limit) {
  std::error_code error;
  for (size_t left = workers.size(); left > 0;) {
    for (launched& w : workers) {
      if (w.done) continue;
      int status = 0;
      rusage usage{};
      if (wait4(w.pid, &status, WNOHANG, &usage) == w.pid) {
        w.done = true;
        --left;
        w.run.wall = seconds(clock_type::now() - w.start);
        w.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        w.run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        continue;
      }
      // Until the exec, the child is a copy of this process.
      if (!w.started)
        w.started = fs::read_symlink("/proc/" + std::to_string(w.pid) + "/exe", error) ==
                    fs::path(w.binary);
      if (w.started) {
        long ticks = cpu_ticks_of(w.pid);
        if (ticks >= 0) w.run.samples.push_back({clock_type::now(), ticks});
        w.run.max_rss_kib = std::max(w.run.max_rss_kib, high_water_kib(w.pid));
        w.run.max_threads = std::max(w.run.max_threads, threads_of(w.pid));
        w.run.max_descriptors = std::max(w.run.max_descriptors, descriptors_of(w.pid));
      }
      if (clock_type::now() > w.start + limit) {
        for (launched& other : workers)
          if (!other.done) {
            kill(other.pid, SIGKILL);
            waitpid(other.pid, &status, 0);
            other.done = true;
          }
        throw std::runtime_error("a worker did not finish within " +
                                 std::to_string(limit.count()) + " minutes; see " +
                                 w.run.dir.string());
      }
    }
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the worker in dir with its output in files there, sampling its CPU
// time until it exits.
worker_run run_worker(const options& opt, const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  std::vector<launched> one{launch_worker(opt, dir, args, extra_env)};
  watch_workers(one, std::chrono::minutes(5));
  one.front().run.start = one.front().start;
  return one.front().run;
}

// CPU seconds the worker spent between two moments, from the samples around
// them (clock ticks, usually 10 ms).
double cpu_between(const worker_run& run, clock_type::time_point from, clock_type::time_point to) {
  long before = -1, after = -1;
  for (const sample& s : run.samples) {
    if (s.at <= from) before = s.cpu_ticks;
    if (s.at >= to && after < 0) after = s.cpu_ticks;
  }
  if (before < 0 && !run.samples.empty()) before = run.samples.front().cpu_ticks;
  if (after < 0) return run.cpu - static_cast<double>(std::max(before, 0L)) / sysconf(_SC_CLK_TCK);
  return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs a command without a shell and returns its standard output.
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
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + command.front() + " " + command.back());
  return out;
}

// "200 0.271503" from curl's -w; checks the status.
double curl_time(const std::string& reply, const std::string& what) {
  std::istringstream in(reply);
  int code = 0;
  double time = 0;
  in >> code >> time;
  if (code != 200) throw std::runtime_error(what + " answered " + reply);
  return time;
}

struct sequential_copy {
  std::vector<double> downloads, uploads;  // curl's time_total of each transfer
  double wall = 0;                         // the whole loop, curl's start-up included
};

// Each image downloaded with curl into a file, then uploaded from it.
sequential_copy copy_with_curl(const std::vector<standin::image>& images,
                               const standin::mapillary& api, standin::openstreetcam& osc,
                               const std::string& osc_base, const std::string& ca_file,
                               const fs::path& dir) {
  sequential_copy copy;
  std::string sequence_id = osc.add_sequence();
  // Over TLS curl trusts the front's authority, as the worker does.
  std::vector<std::string> trust;
  if (!ca_file.empty()) trust = {"--cacert", ca_file};
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> command{"curl", "-s", "-S"};
    command.insert(command.end(), trust.begin(), trust.end());
    command.insert(command.end(), args.begin(), args.end());
    return capture(command);
  };
  fs::create_directories(dir);
  std::string file = (dir / "image.jpg").string();
  auto start = clock_type::now();
  for (size_t i = 0; i < images.size(); ++i) {
    const standin::image& img = images[i];
    copy.downloads.push_back(
        curl_time(curl({"-o", file, "-w", "%{http_code} %{time_total}", api.address_of(img)}),
                  "download " + std::to_string(i)));
    copy.uploads.push_back(curl_time(
        curl({"-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H", "Expect:", "-F",
              std::string("access_token=") + osc_token, "-F", "sequenceId=" + sequence_id, "-F",
              "sequenceIndex=" + std::to_string(i), "-F", "coordinate=" + img.lat + "," + img.lon,
              "-F", "headers=" + img.cas, "-F", "photo=@" + file + ";type=image/jpeg",
              osc_base + standin::openstreetcam::photo_path}),
        "upload " + std::to_string(i)));
  }
  copy.wall = seconds(clock_type::now() - start);
  return copy;
}

// The transfer times that the worker logged, in order:
// "[dl] 3/40, 1500000 bytes in 0.074s ...".
std::vector<double> logged_times(const fs::path& log, const std::string& tag) {
  std::vector<double> times;
  for (const std::string& line : support::split(read_text(log))) {
    auto at = line.find(tag);
    auto in_at = line.find(" bytes in ");
    if (at != std::string::npos && in_at != std::string::npos)
      times.push_back(std::atof(line.c_str() + in_at + 10));
  }
  return times;
}

// The shortest time in which a two-stage pipeline can move these images:
// either side's transfers back to back, plus the other side's first or last.
double pipeline_bound(const std::vector<double>& downloads, const std::vector<double>& uploads) {
  double d = 0, u = 0;
  for (double x : downloads) d += x;
  for (double x : uploads) u += x;
  return std::max(d + uploads.back(), downloads.front() + u);
}

// Every request that reached the stand-ins, by arrival, for a look at how
// the two sides overlapped.
void write_timeline(const fs::path& file, clock_type::time_point origin,
                    const std::vector<std::pair<std::string, const standin::service*>>& parties) {
  std::vector<std::pair<double, std::string>> lines;
  for (const auto& [name, party] : parties)
    for (const standin::request& r : party->requests())
      lines.push_back({seconds(r.arrived - origin), name + " " + r.method + " " + r.path});
  std::sort(lines.begin(), lines.end());
  std::ofstream out(file);
  for (const auto& [at, what] : lines) out << std::fixed << at << ' ' << what << '\n';
}

double sum(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return total;
}

struct result {
  regime shape;
  int status = -1;
  double bound = 0, copy = 0, wall = 0, sequential = 0;
  double curl_bound = 0;
  double sum_downloads = 0, sum_uploads = 0;    // curl's
  double worker_downloads = 0, worker_uploads = 0;  // as the worker logged them
  double sequential_wall = 0;
  double cpu_copy = 0, cpu_total = 0;
  long max_rss_kib = 0;
  bool complete = false;
};

// The four stand-ins of one run.
struct services {
  standin::image_host host;
  standin::mapillary api;
  standin::openstreetcam osc{osc_token};
  standin::backend lumicart;
  std::vector<standin::image> images;

  services(int n, size_t size) : host(size), api(host.base()) {
    images = standin::make_images(n, 2024);
    api.add_sequence(sequence_key, images);
  }

  // Puts nginx with TLS in front of Mapillary, the image host and
  // OpenStreetCam; lumicart stays plain HTTP.
  void put_behind_tls() {
    front = std::make_unique<standin::tls_front>(
        std::vector<standin::site>{{api.port()}, {host.port()}, {osc.port()}});
    api.set_image_base(front->base(1));
  }
  std::string mapillary_base() const { return front ? front->base(0) : api.base(); }
  std::string openstreetcam_base() const { return front ? front->base(2) : osc.base(); }
  std::string ca_file() const { return front ? front->ca_file() : ""; }

  void shape(const regime& r, std::chrono::milliseconds latency) {
    standin::link_shape downloads, uploads, queries;
    downloads.outbound_bytes_per_second = r.download;
    downloads.latency = latency;
    uploads.inbound_bytes_per_second = r.upload;
    uploads.latency = latency;
    queries.latency = latency;
    host.shape(downloads);
    osc.shape(uploads);
    api.shape(queries);
  }

  std::vector<std::string> environment() const {
    return {"QUORVEL_TEST_BACKEND=" + lumicart.base(),
            "QUORVEL_TEST_MAPILLARY=" + mapillary_base(),
            "QUORVEL_TEST_OPENSTREETCAM=" + openstreetcam_base(),
            "QUORVEL_TEST_CA_FILE=" + ca_file(),
            // Real pauses: the 250 ms polls are part of what is measured.
            "QUORVEL_TEST_PAUSE_DIVISOR=1"};
  }

  std::unique_ptr<standin::tls_front> front;  // last: stops before the stand-ins
};

std::vector<std::string> worker_args(const std::string& task) {
  return {"bench-client", "bench-token", sequence_key, osc_token, task};
}

worker_run copy_with_worker(const options& opt, services& s, const std::string& task) {
  worker_run run = run_worker(opt, opt.out / "runs" / task, worker_args(task), s.environment());
  if (run.status != 0)
    throw std::runtime_error("the worker ended with status " + std::to_string(run.status) +
                             "; see " + run.dir.string());
  return run;
}

// The final report says whether every image arrived.
bool reported_success(const standin::backend& lumicart) {
  auto reports = lumicart.reports();
  return !reports.empty() && reports.back().finished == 1 && reports.back().success == 1;
}

result measure(const options& opt, const regime& r) {
  result res;
  res.shape = r;
  services s(opt.images, opt.size);
  s.shape(r, opt.latency);
  if (r.tls) s.put_behind_tls();

  worker_run run = copy_with_worker(opt, s, "bench-" + r.name);
  res.status = run.status;
  res.wall = run.wall;
  res.cpu_total = run.cpu;
  res.max_rss_kib = run.max_rss_kib;
  res.complete = reported_success(s.lumicart);

  auto links = s.api.requests(standin::mapillary::model_path);
  auto closings = s.osc.requests(standin::openstreetcam::close_path);
  if (links.empty() || closings.empty())
    throw std::runtime_error("no link request or no closing request in " + r.name);
  auto from = links.front().arrived, to = closings.back().arrived;
  res.copy = seconds(to - from);
  res.cpu_copy = cpu_between(run, from, to);
  fs::path log = run.dir / "stdout.txt";
  std::vector<double> downloads = logged_times(log, "[dl] "), uploads = logged_times(log, "[ul] ");
  if (downloads.size() != s.images.size() || uploads.size() != s.images.size())
    throw std::runtime_error("the worker logged " + std::to_string(downloads.size()) +
                             " downloads and " + std::to_string(uploads.size()) +
                             " uploads; see " + log.string());
  res.worker_downloads = sum(downloads);
  res.worker_uploads = sum(uploads);
  res.bound = pipeline_bound(downloads, uploads);
  write_timeline(opt.out / ("timeline-" + r.name + ".txt"), from,
                 {{"mapillary", &s.api}, {"image_host", &s.host}, {"openstreetcam", &s.osc}});

  sequential_copy seq = copy_with_curl(s.images, s.api, s.osc, s.openstreetcam_base(), s.ca_file(),
                                       opt.out / "runs" / ("curl-" + r.name));
  res.sum_downloads = sum(seq.downloads);
  res.sum_uploads = sum(seq.uploads);
  res.sequential = res.sum_downloads + res.sum_uploads;
  res.sequential_wall = seq.wall;
  res.curl_bound = pipeline_bound(seq.downloads, seq.uploads);
  return res;
}

long base_rss(const options& opt) {
  services s(opt.images, 1000);
  worker_run run = copy_with_worker(opt, s, "bench-base");
  if (!reported_success(s.lumicart))
    throw std::runtime_error("the base run did not copy every image; see " + run.dir.string());
  return run.max_rss_kib;
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void write_plot(const options& opt, const std::vector<result>& results) {
  fs::path data = opt.out / "bench.dat", script = opt.out / "bench.gp", png = opt.out / "bench.png";
  {
    std::ofstream out(data);
    out << "# regime bound copy sequential\n";
    for (const result& r : results)
      out << r.shape.name << ' ' << r.bound << ' ' << r.copy << ' ' << r.sequential << '\n';
  }
  {
    std::ofstream out(script);
    out << "set terminal pngcairo size 960,560 font 'sans,11'\n"
        << "set output '" << png.string() << "'\n"
        << "set title 'Copy of " << opt.images << " images of " << fixed(opt.size / 1e6, 2)
        << " MB, " << opt.latency.count()
        << " ms per request (figures above the bars: bound / time)'\n"
        << "set xrange [-0.6:" << results.size() - 0.4 << "]\n"
        << "set ylabel 'seconds'\nset yrange [0:*]\nset grid ytics\n"
        << "set style data histograms\nset style histogram clustered gap 1\n"
        << "set style fill solid 0.85 border -1\nset boxwidth 0.9\nset key top left\n"
        << "plot '" << data.string() << "' using 2:xtic(1) title 'lower bound of the pipeline' lc rgb '#8c8c8c', \\\n"
        << "     '' using 3 title 'quorvel (first link request to closing)' lc rgb '#2b6cb0', \\\n"
        << "     '' using 4 title 'sequential copy with curl' lc rgb '#d69e2e', \\\n"
        << "     '' using 0:3:(sprintf('%.3f', $2/$3)) with labels offset 0,0.8 notitle, \\\n"
        << "     '' using ($0+0.25):4:(sprintf('%.3f', $2/$4)) with labels offset 0,0.8 notitle\n";
  }
  if (std::system(("gnuplot '" + script.string() + "'").c_str()) != 0)
    std::cerr << "gnuplot failed; the data are in " << data << "\n";
}

void print_table(const options& opt, const std::vector<result>& results, long base_kib) {
  double mb = static_cast<double>(opt.images) * static_cast<double>(opt.size) / 1e6;
  std::printf("\n%d images of %zu bytes (%.1f MB), %lld ms latency per request; "
              "base peak RSS with tiny images %.1f MiB\n\n",
              opt.images, opt.size, mb, static_cast<long long>(opt.latency.count()),
              static_cast<double>(base_kib) / 1024.0);
  std::printf("%-16s %5s %5s | %7s %7s %6s %7s | %7s %6s | %8s %6s | %7s %7s %6s\n", "regime",
              "dl", "ul", "bound", "copy", "ratio", "wall", "curl", "ratio", "peakRSS",
              "held", "CPU", "ms/MB", "core%");
  std::printf("%-16s %5s %5s | %7s %7s %6s %7s | %7s %6s | %8s %6s | %7s %7s %6s\n", "", "MB/s",
              "MB/s", "s", "s", "", "s", "s", "", "MiB", "images", "s", "", "");
  for (const result& r : results) {
    double held = static_cast<double>(r.max_rss_kib - base_kib) * 1024.0 /
                  static_cast<double>(opt.size);
    std::printf("%-16s %5.1f %5.1f | %7.3f %7.3f %6.3f %7.3f | %7.3f %6.3f | %8.1f %6.1f | "
                "%7.3f %7.2f %6.2f%s\n",
                r.shape.name.c_str(), r.shape.download / 1e6, r.shape.upload / 1e6, r.bound,
                r.copy, r.bound / r.copy, r.wall, r.sequential, r.bound / r.sequential,
                static_cast<double>(r.max_rss_kib) / 1024.0, held, r.cpu_copy,
                r.cpu_copy * 1000.0 / mb, 100.0 * r.cpu_copy / r.copy,
                r.complete ? "" : "  (copy incomplete)");
  }
  std::printf("\nbound: max(sum of downloads + last upload, first download + sum of uploads), "
              "from the transfer times that the worker logged\n"
              "copy: first link request to closing request, as the stand-ins saw them; "
              "wall: the whole worker process\n"
              "curl: the same images downloaded and uploaded one at a time with the curl "
              "command, its transfer times added up\n"
              "held: (peak RSS - base) / image size; CPU: the worker's user+system time "
              "during the copy, in clock ticks of %.0f ms\n",
              1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  for (const result& r : results)
    std::printf("  %-16s worker's transfers: downloads %.3f s, uploads %.3f s; curl's: downloads "
                "%.3f s, uploads %.3f s, bound %.3f s (copy reaches %.3f of it), loop with "
                "start-ups %.3f s; worker CPU in all %.3f s (%.2f ms/MB)\n",
                r.shape.name.c_str(), r.worker_downloads, r.worker_uploads, r.sum_downloads,
                r.sum_uploads, r.curl_bound, r.curl_bound / r.copy, r.sequential_wall, r.cpu_total,
                r.cpu_total * 1000.0 / mb);
}

// The capacity rows. Each row starts its workers at once, each copying its
// own sequence to its own destination sequence, against stand-ins that take
// a server time for each photo and each file and sit behind one link, a
// bottleneck for each direction shared by every connection of every worker.

// What one worker can reach when it pays each photo's server time and its
// transfer at the whole link's rate, one request at a time on each side of
// its two-stage pipeline: a download takes d, an upload u, and n images
// take max(n d + u, d + n u).
struct one_at_a_time {
  double download = 0, upload = 0;  // seconds per image
  double time = 0;                  // seconds for the images of one worker
  double rate = 0;                  // bytes per second
};

one_at_a_time one_at_a_time_bound(const options& opt) {
  one_at_a_time b;
  double size = static_cast<double>(opt.capacity_size), n = opt.capacity_images;
  b.download = duration<double>(opt.file_time).count() + size / opt.link_down;
  b.upload = duration<double>(opt.photo_time).count() + size / opt.link_up;
  b.time = std::max(n * b.download + b.upload, b.download + n * b.upload);
  b.rate = n * size / b.time;
  return b;
}

// Photo bytes can cross no faster than the slower direction of the link.
double link_bound(const options& opt) { return std::min(opt.link_up, opt.link_down); }

struct capacity_row {
  int workers = 0;
  double span = 0;        // first link request of any worker to the last closing
  double aggregate = 0;   // bytes per second, all workers
  double worker_min = 0, worker_mean = 0;   // each worker's own rate, bytes per second
  double ratio_min = 0, ratio_mean = 0;     // each worker's time against the bound's
  long rss_max_kib = 0, rss_mean_kib = 0;
  double cpu = 0;                           // all workers, whole processes
  size_t connections = 0;                   // most kept open at once on one service
  long threads = 0, descriptors = 0;        // the most of one worker at once
};

std::string capacity_key(int worker) {
  char text[32];
  std::snprintf(text, sizeof text, "BenchCapacityKey%06d", worker);  // 22 characters
  return text;
}

// The most connections that were open at once on a service, each counted
// from its first request to its last.
size_t most_connections_at_once(const std::vector<standin::request>& requests) {
  std::map<int, std::pair<clock_type::time_point, clock_type::time_point>> spans;
  for (const standin::request& r : requests) {
    auto [it, fresh] = spans.try_emplace(r.remote_port, r.arrived, r.arrived);
    if (!fresh) it->second.second = std::max(it->second.second, r.arrived);
  }
  std::vector<std::pair<clock_type::time_point, int>> edges;
  for (const auto& [port, span] : spans) {
    edges.push_back({span.first, 1});
    edges.push_back({span.second, -1});
  }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  size_t open_now = 0, most = 0;
  for (const auto& [at, step] : edges) {
    open_now = static_cast<size_t>(static_cast<long>(open_now) + step);
    most = std::max(most, open_now);
  }
  return most;
}

capacity_row measure_capacity(const options& opt, int n_workers) {
  const int n = opt.capacity_images;
  standin::image_host host(opt.capacity_size);
  standin::mapillary api(host.base());
  standin::openstreetcam osc{osc_token};
  standin::backend lumicart;
  // Every service behind the same link, as seen from the workers' host.
  standin::link_shape link;
  link.inbound_bytes_per_second = opt.link_up;
  link.outbound_bytes_per_second = opt.link_down;
  link.shared = std::make_shared<standin::bottleneck>(opt.link_up, opt.link_down);
  for (standin::service* s : std::initializer_list<standin::service*>{&host, &api, &osc, &lumicart})
    s->shape(link);
  host.set_file_time(opt.file_time);
  osc.set_photo_time(opt.photo_time);
  // The stored photos are checked; the log need not hold them again.
  osc.forget_part_contents(true);

  std::vector<std::vector<standin::image>> images;
  std::map<std::string, int> worker_of_key;
  for (int w = 0; w < n_workers; ++w) {
    images.push_back(standin::make_images(n, 7000 + static_cast<uint64_t>(w)));
    api.add_sequence(capacity_key(w), images.back());
    for (const standin::image& img : images.back()) worker_of_key[img.key] = w;
  }
  std::vector<std::string> env = {"QUORVEL_TEST_BACKEND=" + lumicart.base(),
                                  "QUORVEL_TEST_MAPILLARY=" + api.base(),
                                  "QUORVEL_TEST_OPENSTREETCAM=" + osc.base(),
                                  "QUORVEL_TEST_PAUSE_DIVISOR=1"};
  auto task_of = [&](int w) {
    return "capacity-" + std::to_string(n_workers) + "-" + std::to_string(w);
  };
  std::vector<launched> workers;
  try {
    for (int w = 0; w < n_workers; ++w)
      workers.push_back(launch_worker(
          opt, opt.out / "runs" / ("capacity-" + std::to_string(n_workers)) / task_of(w),
          {"bench-client", "bench-token", capacity_key(w), osc_token, task_of(w)}, env));
  } catch (...) {
    for (launched& w : workers) {
      kill(w.pid, SIGKILL);
      waitpid(w.pid, nullptr, 0);
    }
    throw;
  }
  watch_workers(workers, std::chrono::minutes(10));

  // Every copy checked before any figure counts.
  std::vector<std::string> problems;
  auto problem = [&](int w, const std::string& what) {
    problems.push_back(task_of(w) + ": " + what + " (see " + workers[w].run.dir.string() + ")");
  };
  std::vector<standin::report> reports = lumicart.reports();
  std::map<std::string, int> worker_of_sequence;
  for (int w = 0; w < n_workers; ++w) {
    if (workers[w].run.status != 0) {
      problem(w, "ended with status " + std::to_string(workers[w].run.status));
      continue;
    }
    const standin::report* last = nullptr;
    for (const standin::report& r : reports)
      if (r.task_id == task_of(w)) last = &r;
    if (last == nullptr || last->finished != 1 || last->success != 1) {
      problem(w, "no final report of success");
      continue;
    }
    std::string id = last->progress.value("osc_sequence_id", "");
    auto sequence = osc.sequence(id);
    if (!sequence) {
      problem(w, "reported sequence \"" + id + "\", which the service does not hold");
      continue;
    }
    if (!worker_of_sequence.emplace(id, w).second) {
      problem(w, "reported the sequence of another worker, " + id);
      continue;
    }
    if (sequence->closings != 1)
      problem(w, "sequence " + id + " closed " + std::to_string(sequence->closings) + " times");
    if (sequence->photos.size() != static_cast<size_t>(n))
      problem(w, "sequence " + id + " holds " + std::to_string(sequence->photos.size()) +
                     " photos of " + std::to_string(n));
    for (int i = 0; i < n; ++i) {
      auto photo = sequence->photos.find(i);
      if (photo == sequence->photos.end()) continue;
      std::string served = host.expected(standin::path_of(api.address_of(images[w][i])));
      if (photo->second.bytes != served)
        problem(w, "photo " + std::to_string(i) + " differs from the file the image host served");
      if (photo->second.uploads != 1)
        problem(w, "photo " + std::to_string(i) + " uploaded " +
                       std::to_string(photo->second.uploads) + " times");
    }
  }
  if (osc.sequences().size() != static_cast<size_t>(n_workers))
    problems.push_back(std::to_string(osc.sequences().size()) + " sequences for " +
                       std::to_string(n_workers) + " workers");
  capacity_row row;
  row.workers = n_workers;
  for (const standin::service* s :
       std::initializer_list<const standin::service*>{&host, &api, &osc, &lumicart})
    row.connections = std::max(row.connections, most_connections_at_once(s->requests()));
  // Beyond the stand-ins' threads, connections would wait for one.
  if (row.connections > standin::service::threads)
    problems.push_back(std::to_string(row.connections) + " connections at once on one stand-in, "
                       "more than its " + std::to_string(standin::service::threads) + " threads");
  if (!problems.empty()) {
    std::string text = "the row of " + std::to_string(n_workers) + " workers did not verify:";
    for (size_t i = 0; i < problems.size() && i < 10; ++i) text += "\n  " + problems[i];
    if (problems.size() > 10) text += "\n  and " + std::to_string(problems.size() - 10) + " more";
    throw std::runtime_error(text);
  }

  // Each worker's copy: its first link request to its closing request.
  std::vector<clock_type::time_point> first(n_workers, clock_type::time_point::max()),
      closed(n_workers, clock_type::time_point::min());
  for (const standin::request& r : api.requests(standin::mapillary::model_path)) {
    auto keys = standin::mapillary::requested_keys(r);
    if (keys.empty() || worker_of_key.count(keys.front()) == 0) continue;
    int w = worker_of_key[keys.front()];
    first[w] = std::min(first[w], r.arrived);
  }
  for (const standin::request& r : osc.requests(standin::openstreetcam::close_path)) {
    auto form = standin::decode_form(r.body);
    auto it = worker_of_sequence.find(form.count("sequenceId") ? form.find("sequenceId")->second
                                                               : std::string());
    if (it != worker_of_sequence.end()) closed[it->second] = std::max(closed[it->second], r.arrived);
  }
  one_at_a_time bound = one_at_a_time_bound(opt);
  double bytes_each = static_cast<double>(n) * static_cast<double>(opt.capacity_size);
  row.worker_min = std::numeric_limits<double>::max();
  row.ratio_min = std::numeric_limits<double>::max();
  double ratio_max = 0;
  for (int w = 0; w < n_workers; ++w) {
    if (first[w] == clock_type::time_point::max() || closed[w] == clock_type::time_point::min())
      throw std::runtime_error(task_of(w) + ": no link request or no closing request");
    double copy = seconds(closed[w] - first[w]);
    ratio_max = std::max(ratio_max, bound.time / copy);
    row.worker_min = std::min(row.worker_min, bytes_each / copy);
    row.worker_mean += bytes_each / copy / n_workers;
    row.ratio_min = std::min(row.ratio_min, bound.time / copy);
    row.ratio_mean += bound.time / copy / n_workers;
    row.rss_max_kib = std::max(row.rss_max_kib, workers[w].run.max_rss_kib);
    row.rss_mean_kib += workers[w].run.max_rss_kib;
    row.cpu += workers[w].run.cpu;
    row.threads = std::max(row.threads, workers[w].run.max_threads);
    row.descriptors = std::max(row.descriptors, workers[w].run.max_descriptors);
  }
  row.rss_mean_kib /= n_workers;
  auto origin = *std::min_element(first.begin(), first.end());
  row.span = seconds(*std::max_element(closed.begin(), closed.end()) - origin);
  write_timeline(opt.out / ("timeline-capacity-" + std::to_string(n_workers) + ".txt"), origin,
                 {{"mapillary", &api}, {"image_host", &host}, {"openstreetcam", &osc}});
  row.aggregate = bytes_each * n_workers / row.span;
  // A figure beyond its bound tells of a stand-in that does not shape.
  if (row.aggregate > 1.01 * link_bound(opt) || ratio_max > 1.01)
    throw std::runtime_error("the row of " + std::to_string(n_workers) +
                             " workers beat its bound; the stand-ins' shaping does not hold");
  return row;
}

// The peak of one worker whose images are tiny, all else as in the rows.
long capacity_base_rss(const options& opt) {
  options tiny = opt;
  tiny.images = opt.capacity_images;
  return base_rss(tiny);
}

void print_capacity(const options& opt, const std::vector<capacity_row>& rows, long base_kib) {
  one_at_a_time bound = one_at_a_time_bound(opt);
  double size = static_cast<double>(opt.capacity_size);
  std::printf("\nCapacity: each worker copies its own %d images of %zu bytes; server time %lld ms "
              "per photo, %lld ms per file; one link shared by all, %.1f MB/s up and %.1f MB/s "
              "down; base peak RSS with tiny images %.1f MiB\n"
              "one request at a time: %.3f s per download, %.3f s per upload, %.3f s for %d "
              "images, %.3f MB/s per worker; link: %.3f MB/s\n\n",
              opt.capacity_images, opt.capacity_size,
              static_cast<long long>(opt.photo_time.count()),
              static_cast<long long>(opt.file_time.count()), opt.link_up / 1e6,
              opt.link_down / 1e6, static_cast<double>(base_kib) / 1024.0, bound.download,
              bound.upload, bound.time, opt.capacity_images, bound.rate / 1e6,
              link_bound(opt) / 1e6);
  std::printf("%7s | %7s %6s %6s | %7s %7s %6s %6s | %8s %8s %6s | %6s | %7s %3s %5s | %7s\n",
              "workers", "all", "link", "span", "worker", "worker", "ratio", "ratio", "peakRSS",
              "peakRSS", "held", "CPU", "threads", "fds", "conns", "bound");
  std::printf("%7s | %7s %6s %6s | %7s %7s %6s %6s | %8s %8s %6s | %6s | %7s %3s %5s | %7s\n", "",
              "MB/s", "ratio", "s", "min", "mean", "min", "mean", "max MiB", "mean MiB", "images",
              "ms/MB", "", "", "", "MB/s");
  for (const capacity_row& r : rows) {
    double mb = static_cast<double>(r.workers) * opt.capacity_images * size / 1e6;
    std::printf("%7d | %7.3f %6.3f %6.2f | %7.3f %7.3f %6.3f %6.3f | %8.1f %8.1f %6.1f | "
                "%6.2f | %7ld %3ld %5zu | %7.3f\n",
                r.workers, r.aggregate / 1e6, r.aggregate / link_bound(opt), r.span,
                r.worker_min / 1e6, r.worker_mean / 1e6, r.ratio_min, r.ratio_mean,
                static_cast<double>(r.rss_max_kib) / 1024.0,
                static_cast<double>(r.rss_mean_kib) / 1024.0,
                static_cast<double>(r.rss_max_kib - base_kib) * 1024.0 / size,
                r.cpu * 1000.0 / mb, r.threads, r.descriptors, r.connections,
                std::min(r.workers * bound.rate, link_bound(opt)) / 1e6);
  }
  std::printf("\nall: the photo bytes of every worker over the span, from the first link "
              "request of any worker to the last closing request; link ratio: all / %.3f MB/s\n"
              "worker: each worker's photo bytes over its own first link request to its closing "
              "request; ratio: the one-request-at-a-time time (%.3f s) over that copy time\n"
              "held: (highest peak RSS - base) / image size; CPU: every worker's user+system "
              "time, whole processes, per MB of photos\n"
              "threads, fds: the most that one worker held at once; conns: most connections "
              "open at once on one stand-in (of its %zu threads)\n"
              "bound: the smaller of the workers' one-request-at-a-time rates added up and the "
              "link's; every destination sequence was checked byte for byte and closed once\n",
              link_bound(opt) / 1e6, bound.time, standin::service::threads);
}

void write_capacity_plot(const options& opt, const std::vector<capacity_row>& rows) {
  fs::path data = opt.out / "capacity.dat", script = opt.out / "capacity.gp",
           png = opt.out / "capacity.png";
  one_at_a_time bound = one_at_a_time_bound(opt);
  {
    std::ofstream out(data);
    out << "# workers aggregate_MBps link_MBps bound_MBps\n";
    for (const capacity_row& r : rows)
      out << r.workers << ' ' << r.aggregate / 1e6 << ' ' << link_bound(opt) / 1e6 << ' '
          << std::min(r.workers * bound.rate, link_bound(opt)) / 1e6 << '\n';
  }
  {
    std::ofstream out(script);
    out << "set terminal pngcairo size 960,560 font 'sans,11'\n"
        << "set output '" << png.string() << "'\n"
        << "set title \"Workers at once on one link of " << fixed(link_bound(opt) / 1e6, 1)
        << " MB/s; " << opt.photo_time.count() << " ms per photo, " << opt.file_time.count()
        << " ms per file\\n" << opt.capacity_images << " images of "
        << fixed(static_cast<double>(opt.capacity_size) / 1e6, 2)
        << " MB for each worker (labels: share of the link)\"\n"
        << "set xlabel 'workers at once'\nset ylabel 'MB/s of photos, all workers'\n"
        << "set logscale x 2\nset xrange [0.8:" << rows.back().workers * 1.25 << "]\n"
        << "set yrange [0:" << link_bound(opt) / 1e6 * 1.2 << "]\nset grid\nset key bottom right\n"
        << "plot '" << data.string() << "' using 1:3 with lines dt 2 lw 2 lc rgb '#8c8c8c' "
        << "title 'the shared link', \\\n"
        << "     '' using 1:4 with lines lw 1 lc rgb '#d69e2e' "
        << "title 'bound: one request at a time per worker, at most the link', \\\n"
        << "     '' using 1:2 with linespoints lw 2 pt 7 lc rgb '#2b6cb0' title 'quorvel', \\\n"
        << "     '' using 1:2:(sprintf('%.2f', $2/$3)) with labels offset 0,1 notitle\n";
  }
  if (std::system(("gnuplot '" + script.string() + "'").c_str()) != 0)
    std::cerr << "gnuplot failed; the data are in " << data << "\n";
}


// The delay rows. The worker runs on one host of scripts/netrig's network,
// the stand-ins on the other, a round trip of twice the delay between
// them. Each row sets the whole run, from the start of the process to its
// exit, against the serial bound of the design and against the curl tool
// doing the requests of that bound one after another, one connection to
// each party, in the same network right after the worker.
//
// The serial bound: what the specified order leaves on the critical path
// once every connection is made ahead and the bytes move at the link's
// rates. The first contact, the listing, the report after it, the first
// model query, the first download, the creation, every photo, the closing
// and the final report each wait for the one before: 8 round trips, the
// first file at the downlink's rate, and for each photo a round trip and
// its bytes at the uplink's rate. TCP's slow start on each new connection
// is left out: no order of requests can avoid it.
struct delay_row {
  int delay_ms = 0, images = 0;
  double bound = 0, whole = 0, curl = 0;
  size_t worker_connections = 0;  // the most that one party saw from the worker
  long curl_connections = 0;      // connections curl made in all
  bool complete = false;
};

double delay_bound(const options& opt, int delay_ms, int n) {
  double rtt = 2 * delay_ms / 1000.0, size = static_cast<double>(opt.delay_size);
  return 8 * rtt + size / opt.delay_down + n * (rtt + size / opt.delay_up);
}

// A request as curl's configuration file gives it: its body in a file.
std::string curl_block(const standin::service& party, const standin::request& r,
                       const fs::path& body_file, const std::string& body) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::ostringstream block;
  std::string target = party.base() + r.path + (r.query.empty() ? "" : "?" + r.query);
  block << "url = " << quoted(target) << "\n";
  bool expect = false;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "content-length" || lower.rfind("remote_", 0) == 0 ||
        lower.rfind("local_", 0) == 0 || (!r.parts.empty() && lower == "content-type"))
      continue;
    expect = expect || lower == "expect";
    block << "header = " << quoted(name + ": " + value) << "\n";
  }
  if (!expect) block << "header = \"Expect:\"\n";
  if (!r.parts.empty()) {
    // A form of parts: curl makes its own boundary, the parts are the same.
    for (const standin::part& p : r.parts) {
      if (p.filename.empty()) {
        block << "form-string = " << quoted(p.name + "=" + p.content) << "\n";
        continue;
      }
      fs::path file = body_file.string() + "-" + p.name;
      std::ofstream(file, std::ios::binary) << p.content;
      block << "form = " << quoted(p.name + "=@" + file.string() + ";filename=" + p.filename +
                                   (p.content_type.empty() ? "" : ";type=" + p.content_type))
            << "\n";
    }
  } else if (r.method == "POST") {
    std::ofstream(body_file, std::ios::binary) << body;
    block << "data-binary = " << quoted("@" + body_file.string()) << "\n";
  }
  block << "output = \"/dev/null\"\n"
        << "write-out = \"%{http_code} %{num_connects} %{time_total}\\n\"\n";
  return block.str();
}

// The part's text replaced in a multipart or form body, for the curl
// copy's own sequence.
std::string with_sequence(std::string body, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = body.find(from, at)) != std::string::npos; at += to.size())
    body.replace(at, from.size(), to);
  return body;
}

delay_row measure_delay(const options& opt, int delay_ms, int n, const std::string& worker_ns) {
  delay_row row;
  row.delay_ms = delay_ms;
  row.images = n;
  services s(n, opt.delay_size);
  standin::link_shape down, up;
  down.outbound_bytes_per_second = opt.delay_down;
  up.inbound_bytes_per_second = opt.delay_up;
  s.host.shape(down);
  s.osc.shape(up);

  std::string task = "delay-" + std::to_string(delay_ms) + "-" + std::to_string(n);
  on_worker_host = {"ip", "netns", "exec", worker_ns};
  worker_run run = copy_with_worker(opt, s, task);
  row.whole = run.wall;
  row.complete = reported_success(s.lumicart);
  row.bound = delay_bound(opt, delay_ms, n);
  for (const standin::service* party : std::initializer_list<const standin::service*>{
           &s.lumicart, &s.api, &s.host, &s.osc}) {
    std::set<int> ports;
    for (const standin::request& r : party->requests()) ports.insert(r.remote_port);
    row.worker_connections = std::max(row.worker_connections, ports.size());
  }

  // The requests of the bound, as the worker sent them, in its order.
  auto reports = s.lumicart.requests(standin::backend::path);
  auto listing = s.api.requests(standin::mapillary::sequences_path);
  auto models = s.api.requests(standin::mapillary::model_path);
  auto files = s.host.requests();
  auto creations = s.osc.requests(standin::openstreetcam::create_path);
  auto photos = s.osc.requests(standin::openstreetcam::photo_path);
  auto closings = s.osc.requests(standin::openstreetcam::close_path);
  if (reports.size() < 3 || listing.empty() || models.empty() || files.empty() ||
      creations.empty() || photos.size() != static_cast<size_t>(n) || closings.empty())
    throw std::runtime_error(task + ": the worker's requests are not those of one clean copy");
  auto closing_form = standin::decode_form(closings.front().body);
  write_timeline(opt.out / ("timeline-" + task + ".txt"), run.start,
                 {{"lumicart", &s.lumicart}, {"mapillary", &s.api}, {"image_host", &s.host},
                  {"openstreetcam", &s.osc}});
  std::string worker_sequence =
      closing_form.count("sequenceId") ? closing_form.find("sequenceId")->second : "";
  std::string own = s.osc.add_sequence();  // photos and the closing of curl's copy go here
  if (own.size() != worker_sequence.size())
    throw std::runtime_error(task + ": sequence ids of different lengths");

  fs::path dir = opt.out / "runs" / ("curl-" + task);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ostringstream config;
  int k = 0;
  auto add = [&](const standin::service& party, standin::request r, bool own_sequence) {
    if (own_sequence) {
      r.body = with_sequence(r.body, worker_sequence, own);
      for (standin::part& p : r.parts)
        if (p.name == "sequenceId") p.content = own;
    }
    if (k > 0) config << "next\n";
    config << curl_block(party, r, dir / ("body-" + std::to_string(k++)), r.body);
  };
  add(s.lumicart, reports[0], false);
  add(s.api, listing.front(), false);
  add(s.lumicart, reports[1], false);
  add(s.api, models.front(), false);
  add(s.host, files.front(), false);
  add(s.osc, creations.front(), false);
  for (const standin::request& r : photos) add(s.osc, r, true);
  add(s.osc, closings.front(), true);
  add(s.lumicart, reports.back(), false);
  std::ofstream(dir / "requests.conf") << config.str();

  std::vector<std::string> command = on_worker_host;
  command.insert(command.end(), {"curl", "-s", "-S", "-K", (dir / "requests.conf").string()});
  auto start = clock_type::now();
  std::string out = capture(command);
  row.curl = seconds(clock_type::now() - start);
  std::ofstream(dir / "curl-times.txt") << out;  // status, connections, time of each request
  std::istringstream lines(out);
  int answered = 0;
  for (std::string line; std::getline(lines, line); ++answered) {
    std::istringstream fields(line);
    int code = 0;
    long connects = 0;
    fields >> code >> connects;
    row.curl_connections += connects;
    if (code != 200) throw std::runtime_error(task + ": curl's request " +
                                              std::to_string(answered) + " answered " + line);
  }
  if (answered != k) throw std::runtime_error(task + ": curl answered " +
                                              std::to_string(answered) + " of " +
                                              std::to_string(k) + " requests");
  auto held = s.osc.sequence(own);
  if (!held || held->photos.size() != static_cast<size_t>(n))
    throw std::runtime_error(task + ": curl's copy is not complete");
  return row;
}

void print_delay_rows(const options& opt, int delay_ms, int jitter_ms,
                      const std::vector<delay_row>& rows) {
  std::printf("\nDelay %d ms each way (jitter %d ms), photos of %zu bytes, uplink %.0f KB/s, "
              "downlink %.0f KB/s\n",
              delay_ms, jitter_ms, opt.delay_size, opt.delay_up / 1e3, opt.delay_down / 1e3);
  std::printf("%6s %6s | %8s %8s %6s | %8s %6s | %5s %5s\n", "delay", "photos", "bound", "whole",
              "ratio", "curl", "ratio", "conns", "curl");
  std::printf("%6s %6s | %8s %8s %6s | %8s %6s | %5s %5s\n", "ms", "", "s", "s", "", "s", "",
              "each", "conns");
  for (const delay_row& r : rows)
    std::printf("%6d %6d | %8.3f %8.3f %6.3f | %8.3f %6.3f | %5zu %5ld%s\n", r.delay_ms, r.images,
                r.bound, r.whole, r.bound / r.whole, r.curl, r.bound / r.curl,
                r.worker_connections, r.curl_connections,
                r.complete ? "" : "  (copy incomplete)");
  std::printf("bound: 8 round trips + the first file at the downlink + for each photo a round "
              "trip and its bytes at the uplink\nwhole: the worker process, start to exit; curl: "
              "the curl tool doing the requests of the bound one after another (one "
              "invocation)\nconns each: the most connections one party saw from the worker; curl "
              "conns: the connections curl made\n");
}

options parse(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--binary") opt.binary = value();
    else if (a == "--images") opt.images = std::stoi(value());
    else if (a == "--size") opt.size = std::stoul(value());
    else if (a == "--slow") opt.slow = std::stod(value()) * 1e6;
    else if (a == "--fast") opt.fast = std::stod(value()) * 1e6;
    else if (a == "--latency") opt.latency = std::chrono::milliseconds(std::stoi(value()));
    else if (a == "--out") opt.out = value();
    else if (a == "--only") opt.only = value();
    else if (a == "--workers") {
      opt.workers.clear();
      std::istringstream list(value());
      for (std::string w; std::getline(list, w, ',');) opt.workers.push_back(std::stoi(w));
    }
    else if (a == "--capacity-images") opt.capacity_images = std::stoi(value());
    else if (a == "--capacity-size") opt.capacity_size = std::stoul(value());
    else if (a == "--link-up") opt.link_up = std::stod(value()) * 1e6;
    else if (a == "--link-down") opt.link_down = std::stod(value()) * 1e6;
    else if (a == "--photo-time") opt.photo_time = std::chrono::milliseconds(std::stoi(value()));
    else if (a == "--file-time") opt.file_time = std::chrono::milliseconds(std::stoi(value()));
    else if (a == "--delay-images") {
      opt.delay_images.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) opt.delay_images.push_back(std::stoi(n));
    }
    else if (a == "--delay-size") opt.delay_size = std::stoul(value());
    else if (a == "--delay-up") opt.delay_up = std::stod(value()) * 1e3;
    else if (a == "--delay-down") opt.delay_down = std::stod(value()) * 1e3;
    else throw std::runtime_error("unknown option " + a);
  }
#ifdef QUORVEL_TESTABLE_BINARY
  if (opt.binary.empty()) opt.binary = QUORVEL_TESTABLE_BINARY;
#endif
  if (opt.binary.empty()) throw std::runtime_error("--binary is required");
  if (opt.images < 1 || opt.size < 5 || opt.capacity_images < 1 || opt.capacity_size < 5)
    throw std::runtime_error("need at least 1 image of 5 bytes");
  if (opt.link_up <= 0 || opt.link_down <= 0) throw std::runtime_error("the link needs a rate");
  std::sort(opt.workers.begin(), opt.workers.end());
  // Each worker keeps one connection to each stand-in, each connection one
  // of its threads; with more, the figures would measure the stand-in.
  if (opt.workers.empty() || opt.workers.front() < 1 ||
      opt.workers.back() > static_cast<int>(standin::service::threads / 2))
    throw std::runtime_error("--workers takes 1 to " +
                             std::to_string(standin::service::threads / 2) + " workers a row");
  opt.binary = fs::absolute(opt.binary).string();
  opt.out = fs::absolute(opt.out);
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    options opt = parse(argc, argv);
    fs::create_directories(opt.out);
    std::vector<regime> regimes = {
        {"upload-bound", opt.fast, opt.slow},
        {"download-bound", opt.slow, opt.fast},
        {"balanced", opt.slow, opt.slow},
        // The cost of TLS, beside the plain upload-bound row.
        {"upload-bound-tls", opt.fast, opt.slow, true},
    };
    if (opt.only == "delay") {
      const char* ns = std::getenv("NETRIG_WORKER_NS");
      const char* address = std::getenv("NETRIG_SERVICES_ADDR");
      if (ns == nullptr || address == nullptr)
        throw std::runtime_error("the delay rows run inside scripts/netrig (see scripts/bench)");
      standin::listen_on(address);
      int delay = std::atoi(std::getenv("NETRIG_DELAY_MS") ? std::getenv("NETRIG_DELAY_MS") : "0");
      int jitter = std::atoi(std::getenv("NETRIG_JITTER_MS") ? std::getenv("NETRIG_JITTER_MS") : "0");
      std::vector<delay_row> rows;
      for (int n : opt.delay_images) {
        std::fprintf(stderr, "delay %d ms: %d photos, worker, then curl...\n", delay, n);
        rows.push_back(measure_delay(opt, delay, n, ns));
      }
      print_delay_rows(opt, delay, jitter, rows);
      std::fflush(stdout);
      return 0;
    }
    bool capacity = opt.only.empty() || opt.only == "capacity";
    if (!capacity && std::none_of(regimes.begin(), regimes.end(),
                                  [&](const regime& r) { return r.name == opt.only; }))
      throw std::runtime_error("no regime named " + opt.only);
    std::vector<result> results;
    if (opt.only != "capacity") {
      std::fprintf(stderr, "base run with tiny images...\n");
      long base_kib = base_rss(opt);
      for (const regime& r : regimes) {
        if (!opt.only.empty() && r.name != opt.only) continue;
        std::fprintf(stderr, "%s: worker, then curl...\n", r.name.c_str());
        results.push_back(measure(opt, r));
      }
      print_table(opt, results, base_kib);
      write_plot(opt, results);
      std::printf("\nplot: %s\n", (opt.out / "bench.png").c_str());
    }
    if (capacity) {
      std::fprintf(stderr, "capacity: base run with tiny images...\n");
      long base_kib = capacity_base_rss(opt);
      std::vector<capacity_row> rows;
      for (int n : opt.workers) {
        std::fprintf(stderr, "capacity: %d workers at once...\n", n);
        rows.push_back(measure_capacity(opt, n));
      }
      print_capacity(opt, rows, base_kib);
      write_capacity_plot(opt, rows);
      std::printf("\nplot: %s\n", (opt.out / "capacity.png").c_str());
    }
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel_bench: %s\n", e.what());
    return 1;
  }
}
