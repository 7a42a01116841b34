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
//   quorvel_bench [--binary PATH] [--images N] [--size BYTES] [--slow MB/s]
//                 [--fast MB/s] [--latency MS] [--out DIR] [--only REGIME]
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
  std::string only;  // one regime by name; empty: all four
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

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct worker_run {
  int status = -1;
  double wall = 0;          // start to exit
  double cpu = 0;           // user + system, whole process
  long max_rss_kib = 0;      // VmHWM: the high-water mark of this program only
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

// Runs the worker in dir with its output in files there, sampling its CPU
// time until it exits.
worker_run run_worker(const options& opt, const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  worker_run run;
  run.dir = dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "log");

  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QUORVEL_TEST_", 13) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{opt.binary};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_path = (dir / "stdout.txt").string(), err_path = (dir / "stderr.txt").string();
  std::string dir_text = dir.string();

  auto start = clock_type::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir_text.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  auto deadline = start + std::chrono::minutes(5);
  bool started = false;
  std::error_code error;
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.wall = seconds(clock_type::now() - start);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      return run;
    }
    // Until the exec, the child is a copy of this process.
    if (!started) started = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
                            fs::path(argv[0]);
    if (started) {
      long ticks = cpu_ticks_of(pid);
      if (ticks >= 0) run.samples.push_back({clock_type::now(), ticks});
      run.max_rss_kib = std::max(run.max_rss_kib, high_water_kib(pid));
    }
    if (clock_type::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw std::runtime_error("the worker did not finish within 5 minutes; see " + dir.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> text(command);
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execvp(argv[0], argv.data());
    _exit(127);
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
  std::istringstream in(read_text(log));
  std::vector<double> times;
  for (std::string line; std::getline(in, line);) {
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
    else throw std::runtime_error("unknown option " + a);
  }
#ifdef QUORVEL_TESTABLE_BINARY
  if (opt.binary.empty()) opt.binary = QUORVEL_TESTABLE_BINARY;
#endif
  if (opt.binary.empty()) throw std::runtime_error("--binary is required");
  if (opt.images < 1 || opt.size < 5) throw std::runtime_error("need at least 1 image of 5 bytes");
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
    std::fprintf(stderr, "base run with tiny images...\n");
    long base_kib = base_rss(opt);
    std::vector<result> results;
    for (const regime& r : regimes) {
      if (!opt.only.empty() && r.name != opt.only) continue;
      std::fprintf(stderr, "%s: worker, then curl...\n", r.name.c_str());
      results.push_back(measure(opt, r));
    }
    print_table(opt, results, base_kib);
    write_plot(opt, results);
    std::printf("\nplot: %s\n", (opt.out / "bench.png").c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel_bench: %s\n", e.what());
    return 1;
  }
}
