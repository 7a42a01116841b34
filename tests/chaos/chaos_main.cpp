// A chaos campaign against the worker binary. Each scenario is drawn from
// one seed: a sequence of 5 to 60 images (some panoramas, a few KB to a few
// MB each), for every party a schedule of faults within or beyond its retry
// budget, and up to three SIGKILLs at random moments. Killed and failed runs
// are continued as an operator would, from the last report the
// coordinating service acknowledged, and after every run and at the end six
// invariants are checked against the OpenStreetCam stand-in's model and the
// reports:
//   1 every photo held is at its own index, byte for byte, and the
//     acknowledged reports name one sequence at most;
//   2 no run sends a photo again after it was told the photo is stored, nor
//     one below its resume index;
//   3 every acknowledged report's "images_uploaded" photos are held in the
//     sequence it names;
//   4 a final report of success means every photo is held and the sequence
//     is closed;
//   5 every log file ends with a whole line and, for a run not killed, holds
//     what the run printed;
//   6 once the faults stop the scenario ends with every photo stored and the
//     sequence closed once, a closing only repeated after its reply was lost
//     or its run broke off.
//
//
// With --network, inside scripts/netrig's network, the faults are the
// network's instead (see scripts/netchaos): the worker runs on one host
// and the stand-ins on the other, and each run with faults gets a
// blackhole, resets, a partition or loss on the path to one party, each
// party in turn. A run cut off from lumicart is continued from its log's
// "To continue:" line where that knows more than the last report.
//
//   quorvel_chaos --seeds 300 --jobs 6   seeds 1 to 300, six at a time
//   quorvel_chaos --seed 17              one scenario, printed whole
//   quorvel_chaos --list 3,17,42         these seeds
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chaos/campaign.hpp"
#include "chaos/report.hpp"
#include "chaos/scenario.hpp"

namespace {

using namespace chaos;

int usage() {
  std::printf(
      "Usage: quorvel_chaos (--seeds N [--from F] | --seed S | --list S1,S2,...) "
      "[--jobs J] [--network]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> seeds;
  bool verbose = false;
  bool network = false;
  int jobs = 1;
  long from = 1, n = -1;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    std::string value = a + 1 < argc ? argv[a + 1] : "";
    if (arg == "--seeds" && !value.empty()) {
      n = std::atol(value.c_str());
      ++a;
    } else if (arg == "--from" && !value.empty()) {
      from = std::atol(value.c_str());
      ++a;
    } else if (arg == "--seed" && !value.empty()) {
      seeds.push_back(std::strtoull(value.c_str(), nullptr, 10));
      verbose = true;
      ++a;
    } else if (arg == "--list" && !value.empty()) {
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
      ++a;
    } else if (arg == "--network") {
      network = true;
    } else if (arg == "--jobs" && !value.empty()) {
      jobs = std::max(1, std::atoi(value.c_str()));
      ++a;
    } else {
      return usage();
    }
  }
  for (long i = 0; i < n; ++i) seeds.push_back(static_cast<uint64_t>(from + i));
  if (seeds.empty()) return usage();
  if (network) {
    const char* ns = std::getenv("NETRIG_WORKER_NS");
    const char* address = std::getenv("NETRIG_SERVICES_ADDR");
    if (ns == nullptr || address == nullptr) {
      std::fprintf(stderr, "quorvel_chaos: --network runs inside scripts/netrig\n");
      return 2;
    }
    standin::listen_on(address);
    run_workers_in(ns);
  }
  auto draw_of = [network](uint64_t seed) { return network ? draw_network(seed) : draw(seed); };
  // The stand-ins may still write to a worker that was killed.
  signal(SIGPIPE, SIG_IGN);

  auto started = clock_type::now();
  std::vector<result> results(seeds.size());
  std::atomic<size_t> next{0};
  std::mutex print_mutex;
  auto lane = [&] {
    for (size_t i; (i = next.fetch_add(1)) < seeds.size();) {
      result r;
      {
        campaign_scenario sc(draw_of(seeds[i]), verbose);
        r = sc.play();
      }
      std::lock_guard<std::mutex> lock(print_mutex);
      if (verbose) std::fputs(r.printed.c_str(), stdout);
      std::printf("seed %llu: %zu images, %d runs, %d kills, %zu violations, %.1f s\n",
                  static_cast<unsigned long long>(r.seed), draw_of(seeds[i]).pictures.size(),
                  r.runs, r.kills, r.violations.size(), r.seconds);
      for (const auto& v : r.violations)
        std::printf("  seed %llu violates %d: %s\n", static_cast<unsigned long long>(r.seed),
                    v.invariant, v.text.c_str());
      std::fflush(stdout);
      results[i] = std::move(r);
    }
  };
  std::vector<std::thread> lanes;
  for (int j = 0; j < std::min<int>(jobs, static_cast<int>(seeds.size())); ++j)
    lanes.emplace_back(lane);
  for (auto& t : lanes) t.join();

  print_table(results, std::chrono::duration<double>(clock_type::now() - started).count());
  for (const auto& r : results)
    if (!r.violations.empty()) return 1;
  return 0;
}
