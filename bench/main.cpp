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
//                 [--delay-down KB/s] [--fleet-workers 256] [--fleet-images N]
//                 [--fleet-size BYTES] [--fleet-rounds 2]
//   (--only capacity runs the capacity rows alone; --only listing the
//   listing rows; --only delay the delay rows, inside scripts/netrig, as
//   scripts/bench runs them; --only fleet the fleet row: 256 workers at
//   once against the sandbox)
//
// The listing rows measure the peak memory of a worker whose listing names
// as many images as it takes, beside one of a single image and one past
// the ceiling.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "capacity.hpp"
#include "delay.hpp"
#include "fleet.hpp"
#include "listing.hpp"
#include "options.hpp"
#include "plots.hpp"
#include "regimes.hpp"
#include "services.hpp"
#include "standins/service.hpp"

using namespace bench;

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
      int jitter = std::atoi(std::getenv("NETRIG_JITTER_MS") ? std::getenv("NETRIG_JITTER_MS")
                                                             : "0");
      std::vector<delay_row> rows;
      for (int n : opt.delay_images) {
        std::fprintf(stderr, "delay %d ms: %d photos, worker, then curl...\n", delay, n);
        rows.push_back(measure_delay(opt, delay, n, ns,
                                     std::getenv("NETRIG_WORKER_ADDR")
                                         ? std::getenv("NETRIG_WORKER_ADDR")
                                         : ""));
      }
      print_delay_rows(opt, delay, jitter, rows);
      std::fflush(stdout);
      return 0;
    }
    if (opt.only == "listing") {
      std::fprintf(stderr, "listing: one image, at the ceiling, past it...\n");
      print_listings(measure_listings(opt));
      std::fflush(stdout);
      return 0;
    }
    if (opt.only == "fleet") {
      std::fprintf(stderr, "fleet: %d workers at once against the sandbox...\n", opt.fleet_workers);
      print_fleet(opt, measure_fleet(opt));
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
    if (opt.only.empty()) {
      std::fprintf(stderr, "listing: one image, at the ceiling, past it...\n");
      print_listings(measure_listings(opt));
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
