// The benchmark's options, read from its command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using std::chrono::duration;

inline double seconds(clock_type::duration d) { return duration<double>(d).count(); }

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
  // The fleet row (--only fleet): this many workers at once against the
  // sandbox, its sequence of fleet_images images of fleet_size bytes.
  int fleet_workers = 256;
  int fleet_rounds = 2;  // one after another against the same sandbox
  int fleet_images = 40;
  size_t fleet_size = 256 * 1024;
};

options parse(int argc, char** argv);

}  // namespace bench
