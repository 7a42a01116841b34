// The capacity rows: many workers at once on one shared link.
#include "capacity.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>

#include "sampler.hpp"
#include "services.hpp"
#include "standins/digest.hpp"

namespace bench {

namespace {

std::string capacity_key(int worker) {
  char text[32];
  std::snprintf(text, sizeof text, "BenchCapacityKey%06d", worker);  // 22 characters
  return text;
}

// The most connections that were open at once on a service, each counted
// from its first request to its last.
size_t most_connections_at_once(const std::vector<standin::request>& requests) {
  // Requests are grouped by remote port, so all requests from one port count as one connection
  // with a single span, even if there were idle gaps between them.
  std::map<int, std::pair<clock_type::time_point, clock_type::time_point>> spans;
  for (const standin::request& r : requests) {
    auto [it, fresh] = spans.try_emplace(r.remote_port, r.arrived, r.arrived);
    if (!fresh) it->second.second = std::max(it->second.second, r.arrived);
  }
  std::vector<std::pair<clock_type::time_point, int>> edges;
  for (const auto& [port, span] : spans) {
    edges.emplace_back(span.first, 1);
    edges.emplace_back(span.second, -1);
  }
  // At equal times the openings sort before the closings. A connection with one request has a span
  // of zero length, such as 5 to 5, and must give +1 then -1, counting as one. The other way round
  // the count would step below zero and wrap to a huge size_t.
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

}  // namespace

// The shortest time for n images when downloads run one after another, uploads do too, but the two
// may overlap. Either the last upload waits for all n downloads, or n uploads follow the first
// download; the longer of the two holds. With n = 10, 0.2 s per download and 0.5 s per upload,
// these are 2.5 s and 5.2 s, so the time is 5.2 s.
one_at_a_time one_at_a_time_bound(const options& opt) {
  one_at_a_time b;
  double size = static_cast<double>(opt.capacity_size), n = opt.capacity_images;
  b.download = duration<double>(opt.file_time).count() + size / opt.link_down;
  b.upload = duration<double>(opt.photo_time).count() + size / opt.link_up;
  b.time = std::max(n * b.download + b.upload, b.download + n * b.upload);
  b.rate = n * size / b.time;
  return b;
}

// Each photo crosses the link once in each direction, so the slower direction limits the total
// rate of all workers together.
double link_bound(const options& opt) { return std::min(opt.link_up, opt.link_down); }

capacity_row measure_capacity(const options& opt, int n_workers) {
  const int n = opt.capacity_images;
  support::stand_ins s(opt.capacity_size);
  standin::image_host& host = s.host;
  standin::mapillary& api = s.api;
  standin::openstreetcam& osc = s.osc;
  standin::backend& lumicart = s.backend;
  // Every service behind the same link, as seen from the workers' host.
  standin::link_shape link;
  // Directions swap here: what comes in at a service is what a worker sends up, so inbound takes
  // link_up and outbound takes link_down.
  link.inbound_bytes_per_second = opt.link_up;
  link.outbound_bytes_per_second = opt.link_down;
  // One bottleneck object is handed to all four services through the same link value. A separate
  // one for each service would give every service the full rate and the row would no longer
  // measure a shared link.
  link.shared = std::make_shared<standin::bottleneck>(opt.link_up, opt.link_down);
  for (standin::service* party :
       std::initializer_list<standin::service*>{&host, &api, &osc, &lumicart})
    party->shape(link);
  // These are the same two delays that one_at_a_time_bound adds per file and per photo; the ratios
  // mean something only while both sides use the same values.
  host.set_file_time(opt.file_time);
  osc.set_photo_time(opt.photo_time);
  // The stored photos are checked; the log need not hold them again.
  osc.forget_part_contents(true);

  // Kept for the whole run: images[w][i] is later matched with photo i of the sequence that worker
  // w made.
  std::vector<std::vector<standin::image>> images;
  std::map<std::string, int> worker_of_key;
  for (int w = 0; w < n_workers; ++w) {
    images.push_back(standin::make_images(n, 7000 + static_cast<uint64_t>(w)));
    api.add_sequence(capacity_key(w), images.back());
    // Lets a logged link request be traced back to its worker by image key, which requires that no
    // two workers share a key.
    for (const standin::image& img : images.back()) worker_of_key[img.key] = w;
  }
  std::vector<std::string> env = environment_of(s);
  // One name serves as run directory, as the task id given to the worker, and as the id looked for
  // in the reports. Worker 3 of 8 is "capacity-8-3".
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
    // If a launch fails, the workers already started would go on running with nobody waiting for
    // them. Each is killed and then reaped, so the blocking waitpid returns soon and leaves no
    // zombie.
    for (launched& w : workers) {
      kill(w.pid, SIGKILL);
      waitpid(w.pid, nullptr, 0);
    }
    throw;
  }
  watch_workers(workers, std::chrono::minutes(10));

  // Every copy checked before any figure counts.
  std::vector<std::string> problems;
  // Problems are collected rather than thrown at once, so one failed worker does not hide what
  // happened to the others.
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
    // A task may send several reports; the last one in the list decides, so earlier ones do not
    // count as the outcome.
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
    // Two workers naming one sequence would otherwise both pass on the same photos. The map is
    // used again below to credit closing requests to workers.
    if (!worker_of_sequence.emplace(id, w).second) {
      problem(w, "reported the sequence of another worker, " + id);
      continue;
    }
    // From here on the checks no longer skip to the next worker, so one sequence can add several
    // problems.
    if (sequence->closings != 1)
      problem(w, "sequence " + id + " closed " + std::to_string(sequence->closings) + " times");
    if (sequence->photos.size() != static_cast<size_t>(n))
      problem(w, "sequence " + id + " holds " + std::to_string(sequence->photos.size()) +
                     " photos of " + std::to_string(n));
    for (int i = 0; i < n; ++i) {
      auto photo = sequence->photos.find(i);
      if (photo == sequence->photos.end()) continue;
      // The expected bytes come from the image host itself, found by the path of the image's
      // address, and are compared by digest with what was stored.
      std::string served = host.expected(standin::path_of(api.address_of(images[w][i])));
      if (photo->second.digest != standin::digest_of(served))
        problem(w, "photo " + std::to_string(i) + " differs from the file the image host served");
      if (photo->second.uploads != 1)
        problem(w, "photo " + std::to_string(i) + " uploaded " +
                       std::to_string(photo->second.uploads) + " times");
    }
  }
  // Catches sequences that no worker reported: if two workers leave three sequences behind, the
  // loop above can pass and this still fails the row.
  if (osc.sequences().size() != static_cast<size_t>(n_workers))
    problems.push_back(std::to_string(osc.sequences().size()) + " sequences for " +
                       std::to_string(n_workers) + " workers");
  capacity_row row;
  row.workers = n_workers;
  // The largest count on any one service is kept, not the sum, since the thread limit checked next
  // applies to each service separately.
  for (const standin::service* party :
       std::initializer_list<const standin::service*>{&host, &api, &osc, &lumicart})
    row.connections = std::max(row.connections, most_connections_at_once(party->requests()));
  // Beyond the stand-ins' threads, connections would wait for one.
  if (row.connections > standin::service::threads)
    problems.push_back(std::to_string(row.connections) +
                       " connections at once on one stand-in, "
                       "more than its " +
                       std::to_string(standin::service::threads) + " threads");
  // At most ten problems are written out and the rest counted, so 13 problems give ten lines and
  // "and 3 more".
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
    // The first key is enough to name the worker. The contains test must come before the lookup
    // with [], which would insert an unknown key and credit it to worker 0.
    if (keys.empty() || !worker_of_key.contains(keys.front())) continue;
    int w = worker_of_key[keys.front()];
    first[w] = std::min(first[w], r.arrived);
  }
  for (const standin::request& r : osc.requests(standin::openstreetcam::close_path)) {
    auto form = standin::decode_form(r.body);
    auto it = worker_of_sequence.find(form.contains("sequenceId") ? form.find("sequenceId")->second
                                                                  : std::string());
    if (it != worker_of_sequence.end())
      closed[it->second] = std::max(closed[it->second], r.arrived);
  }
  one_at_a_time bound = one_at_a_time_bound(opt);
  double bytes_each = static_cast<double>(n) * static_cast<double>(opt.capacity_size);
  row.worker_min = std::numeric_limits<double>::max();
  row.ratio_min = std::numeric_limits<double>::max();
  double ratio_max = 0;
  for (int w = 0; w < n_workers; ++w) {
    // The extreme starting values still stand when no matching request was logged; subtracting
    // them would give a meaningless time.
    if (first[w] == clock_type::time_point::max() || closed[w] == clock_type::time_point::min())
      throw std::runtime_error(task_of(w) + ": no link request or no closing request");
    double copy = seconds(closed[w] - first[w]);
    // A ratio of 1 equals the one-at-a-time bound and a slower copy falls below it: 5.2 s against
    // a copy of 6.5 s gives 0.8.
    ratio_max = std::max(ratio_max, bound.time / copy);
    row.worker_min = std::min(row.worker_min, bytes_each / copy);
    // Each term is already divided by the number of workers, so the sum is the mean. The RSS mean
    // is summed first and divided after the loop, while CPU stays a total.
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
  // Uses the span of the whole row, not the sum of the workers' own rates, so staggered starts and
  // finishes lower it. The check below allows one percent over: a 20 MB/s link passes up to 20.2.
  row.aggregate = bytes_each * n_workers / row.span;
  // A figure beyond its bound tells of a stand-in that does not shape.
  if (row.aggregate > 1.01 * link_bound(opt) || ratio_max > 1.01)
    throw std::runtime_error("the row of " + std::to_string(n_workers) +
                             " workers beat its bound; the stand-ins' shaping does not hold");
  return row;
}

long capacity_base_rss(const options& opt) {
  // Works on a copy so the caller's options stay as they are; the image count matches the capacity
  // runs, so the base is taken over equally many images.
  options tiny = opt;
  tiny.images = opt.capacity_images;
  return base_rss(tiny);
}

void print_capacity(const options& opt, const std::vector<capacity_row>& rows, long base_kib) {
  one_at_a_time bound = one_at_a_time_bound(opt);
  double size = static_cast<double>(opt.capacity_size);
  std::printf(
      "\nCapacity: each worker copies its own %d images of %zu bytes; server time %lld ms "
      "per photo, %lld ms per file; one link shared by all, %.1f MB/s up and %.1f MB/s "
      "down; base peak RSS with tiny images %.1f MiB\n"
      "one request at a time: %.3f s per download, %.3f s per upload, %.3f s for %d "
      "images, %.3f MB/s per worker; link: %.3f MB/s\n\n",
      opt.capacity_images, opt.capacity_size, static_cast<long long>(opt.photo_time.count()),
      static_cast<long long>(opt.file_time.count()), opt.link_up / 1e6, opt.link_down / 1e6,
      static_cast<double>(base_kib) / 1024.0, bound.download, bound.upload, bound.time,
      opt.capacity_images, bound.rate / 1e6, link_bound(opt) / 1e6);
  // The two heading lines and the row format below share their column widths, so a change to a
  // column must be made in all three.
  std::printf("%7s | %7s %6s %6s | %7s %7s %6s %6s | %8s %8s %6s | %6s | %7s %3s %5s | %7s\n",
              "workers", "all", "link", "span", "worker", "worker", "ratio", "ratio", "peakRSS",
              "peakRSS", "held", "CPU", "threads", "fds", "conns", "bound");
  std::printf("%7s | %7s %6s %6s | %7s %7s %6s %6s | %8s %8s %6s | %6s | %7s %3s %5s | %7s\n", "",
              "MB/s", "ratio", "s", "min", "mean", "min", "mean", "max MiB", "mean MiB", "images",
              "ms/MB", "", "", "", "MB/s");
  for (const capacity_row& r : rows) {
    // Photo megabytes of the whole row, to set against the CPU total: 8 workers with 50 images of
    // 1,000,000 bytes make 400 MB, and 2 s of CPU then prints as 5 ms/MB.
    double mb = static_cast<double>(r.workers) * opt.capacity_images * size / 1e6;
    // The held column turns RSS above the base into images: 12288 KiB over it with images of
    // 4194304 bytes is 3.0. The bound column grows with the workers until the link caps it: at 2
    // MB/s each on a 20 MB/s link, 8 workers give 16 and 16 workers give 20.
    std::printf(
        "%7d | %7.3f %6.3f %6.2f | %7.3f %7.3f %6.3f %6.3f | %8.1f %8.1f %6.1f | "
        "%6.2f | %7ld %3ld %5zu | %7.3f\n",
        r.workers, r.aggregate / 1e6, r.aggregate / link_bound(opt), r.span, r.worker_min / 1e6,
        r.worker_mean / 1e6, r.ratio_min, r.ratio_mean, static_cast<double>(r.rss_max_kib) / 1024.0,
        static_cast<double>(r.rss_mean_kib) / 1024.0,
        static_cast<double>(r.rss_max_kib - base_kib) * 1024.0 / size, r.cpu * 1000.0 / mb,
        r.threads, r.descriptors, r.connections,
        std::min(r.workers * bound.rate, link_bound(opt)) / 1e6);
  }
  std::printf(
      "\nall: the photo bytes of every worker over the span, from the first link "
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

}  // namespace bench
