// The regimes: one worker against shaped stand-ins, set against the pipeline's bound.
#include "regimes.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "sequential.hpp"
#include "services.hpp"

namespace bench {

namespace {

void shape(services& s, const regime& r, std::chrono::milliseconds latency) {
  standin::link_shape downloads, uploads, queries;
  downloads.outbound_bytes_per_second = r.download;
  downloads.latency = latency;
  uploads.inbound_bytes_per_second = r.upload;
  uploads.latency = latency;
  queries.latency = latency;
  s.host.shape(downloads);
  s.osc.shape(uploads);
  s.api.shape(queries);
}

}  // namespace

// Throws when the worker fails, when the requests that delimit the copy are absent, or when the
// log lacks a transfer, so a returned result has its times filled in. An incomplete copy alone
// does not throw; it is kept in complete and marked in the table.
result measure(const options& opt, const regime& r) {
  result res;
  res.shape = r;
  services s(opt.images, opt.size);
  shape(s, r, opt.latency);
  if (r.tls) s.put_behind_tls();

  worker_run run = copy_with_worker(opt, s, "bench-" + r.name);
  res.status = run.status;
  res.wall = run.wall;
  res.cpu_total = run.cpu;
  res.max_rss_kib = run.max_rss_kib;
  res.complete = reported_success(s.backend);

  auto links = s.api.requests(standin::mapillary::model_path);
  auto closings = s.osc.requests(standin::openstreetcam::close_path);
  if (links.empty() || closings.empty())
    throw std::runtime_error("no link request or no closing request in " + r.name);
  // The span runs from the first link request to the last closing request, so the worker's
  // start-up and exit count in wall but not in copy.
  auto from = links.front().arrived, to = closings.back().arrived;
  res.copy = seconds(to - from);
  res.cpu_copy = cpu_between(run, from, to);
  fs::path log = run.dir / "stdout.txt";
  std::vector<double> downloads = logged_times(log, "[dl] "), uploads = logged_times(log, "[ul] ");
  // The bound needs one time per image, and pipeline_bound() reads the first download and the last
  // upload, so a short log must stop here.
  if (downloads.size() != s.images.size() || uploads.size() != s.images.size())
    throw std::runtime_error("the worker logged " + std::to_string(downloads.size()) +
                             " downloads and " + std::to_string(uploads.size()) + " uploads; see " +
                             log.string());
  res.worker_downloads = sum(downloads);
  res.worker_uploads = sum(uploads);
  // Three downloads of 1 s and three uploads of 2 s give max(3 + 2, 1 + 6) = 7 s: the slower side
  // sets the bound.
  res.bound = pipeline_bound(downloads, uploads);
  write_timeline(opt.out / ("timeline-" + r.name + ".txt"), from,
                 {{"mapillary", &s.api}, {"image_host", &s.host}, {"openstreetcam", &s.osc}});

  sequential_copy seq = copy_with_curl(s.images, s.api, s.osc, s.osc_base(), s.ca_file(),
                                       opt.out / "runs" / ("curl-" + r.name));
  res.sum_downloads = sum(seq.downloads);
  res.sum_uploads = sum(seq.uploads);
  // The sum leaves out the start of each curl process, which makes the baseline harder to beat;
  // sequential_wall includes it.
  res.sequential = res.sum_downloads + res.sum_uploads;
  res.sequential_wall = seq.wall;
  res.curl_bound = pipeline_bound(seq.downloads, seq.uploads);
  return res;
}

void print_table(const options& opt, const std::vector<result>& results, long base_kib) {
  double mb = static_cast<double>(opt.images) * static_cast<double>(opt.size) / 1e6;
  std::printf(
      "\n%d images of %zu bytes (%.1f MB), %lld ms latency per request; "
      "base peak RSS with tiny images %.1f MiB\n\n",
      opt.images, opt.size, mb, static_cast<long long>(opt.latency.count()),
      static_cast<double>(base_kib) / 1024.0);
  std::printf("%-16s %5s %5s | %7s %7s %6s %7s | %7s %6s | %8s %6s | %7s %7s %6s\n", "regime", "dl",
              "ul", "bound", "copy", "ratio", "wall", "curl", "ratio", "peakRSS", "held", "CPU",
              "ms/MB", "core%");
  std::printf("%-16s %5s %5s | %7s %7s %6s %7s | %7s %6s | %8s %6s | %7s %7s %6s\n", "", "MB/s",
              "MB/s", "s", "s", "", "s", "s", "", "MiB", "images", "s", "", "");
  for (const result& r : results) {
    // Memory above the base run, counted in images: a peak of 13312 KiB over a base of 10240 KiB
    // is 3145728 bytes, or about 2.1 images of 1500000 bytes.
    double held = static_cast<double>(r.max_rss_kib - base_kib) * 1024.0 /
                  static_cast<double>(opt.size);
    // Both ratios divide the bound by a measured time, so 1 means the bound was reached and
    // smaller is slower. For CPU, 0.2 s over 60 MB is 3.33 ms/MB, and core% is the share of one
    // core during the copy.
    std::printf(
        "%-16s %5.1f %5.1f | %7.3f %7.3f %6.3f %7.3f | %7.3f %6.3f | %8.1f %6.1f | "
        "%7.3f %7.2f %6.2f%s\n",
        r.shape.name.c_str(), r.shape.download / 1e6, r.shape.upload / 1e6, r.bound, r.copy,
        r.bound / r.copy, r.wall, r.sequential, r.bound / r.sequential,
        static_cast<double>(r.max_rss_kib) / 1024.0, held, r.cpu_copy, r.cpu_copy * 1000.0 / mb,
        100.0 * r.cpu_copy / r.copy, r.complete ? "" : "  (copy incomplete)");
  }
  // The tick length follows from the system's rate: 100 ticks per second print as 10 ms.
  std::printf(
      "\nbound: max(sum of downloads + last upload, first download + sum of uploads), "
      "from the transfer times that the worker logged\n"
      "copy: first link request to closing request, as the stand-ins saw them; "
      "wall: the whole worker process\n"
      "curl: the same images downloaded and uploaded one at a time with the curl "
      "command, its transfer times added up\n"
      "held: (peak RSS - base) / image size; CPU: the worker's user+system time "
      "during the copy, in clock ticks of %.0f ms\n",
      1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  for (const result& r : results)
    std::printf(
        "  %-16s worker's transfers: downloads %.3f s, uploads %.3f s; curl's: downloads "
        "%.3f s, uploads %.3f s, bound %.3f s (copy reaches %.3f of it), loop with "
        "start-ups %.3f s; worker CPU in all %.3f s (%.2f ms/MB)\n",
        r.shape.name.c_str(), r.worker_downloads, r.worker_uploads, r.sum_downloads, r.sum_uploads,
        r.curl_bound, r.curl_bound / r.copy, r.sequential_wall, r.cpu_total,
        r.cpu_total * 1000.0 / mb);
}

}  // namespace bench
