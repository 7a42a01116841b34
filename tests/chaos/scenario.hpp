// A chaos scenario as drawn from its seed: the sequence, the links, the
// bursts of faults on every route and the kills, and the scripted fault
// that stands for each kind of failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "standins/openstreetcam.hpp"
#include "standins/service.hpp"

namespace chaos {

using standin::fault;
using standin::openstreetcam;
using clock_type = std::chrono::steady_clock;

// The test build's pauses and time limits are divided by these: a pause of
// 5 s takes 50 ms, the upload limit of 300 s becomes 3 s; no limit falls
// below a second.
inline constexpr long pause_divisor = 100;
inline constexpr long time_divisor = 100;
constexpr long shortened(long ms) { return ms / time_divisor > 1000 ? ms / time_divisor : 1000; }
// Once the faults stop, the time limits are those of a loaded machine's
// worst moments rather than of a stalled service.
inline constexpr long clean_time_divisor = 10;
inline constexpr int fault_runs = 6;  // runs with faults and kills
inline constexpr int clean_runs = 2;  // runs after the faults stopped
inline constexpr int max_kills = 3;

enum kind { dropped, never_answered, server_error, truncated, malformed, lost, duplicate, kinds };
inline const char* const kind_names[kinds] = {
    "dropped mid-reply", "never answered",          "5xx",       "truncated",
    "malformed",         "reply lost after acting", "duplicates"};

inline kind kind_of(const std::string& name) {
  for (int k = 0; k < kinds; ++k)
    if (name == kind_names[k]) return static_cast<kind>(k);
  return kinds;
}

// The routes that faults are scripted on. The image host's faults go to
// the path of one image each.
enum route_id { report, listing, model, image_file, creation, photo, closing, routes };
struct route_info {
  const char* name;
  int budget;                 // consecutive failures a run survives
  std::vector<kind> allowed;  // what the service can do there
  long time_limit_ms;         // the worker's limit there, shortened
};
extern const route_info route_table[routes];

// A burst of faults of one kind on one route: requests offset to offset +
// length - 1 of that route (counted over the whole scenario) get them.
struct burst {
  route_id route;
  int image = -1;  // for the image host
  int offset;
  kind what;
  int length;
  bool late = false;  // a lost reply that comes after the time limit
};

// A kill: once the run has sent nth requests of the route (or, for
// route == routes, after delay alone), wait delay, then SIGKILL.
struct kill_plan {
  route_id route;
  int nth;
  int delay_ms;
};

struct picture {
  int size;
  bool panorama;
};

// Faults of the network between the worker's host and one party's
// (scripts/netrig), made with nftables on the parties' host: every reply
// dropped while the requests still arrive and are acted on; every segment
// from the worker answered with a reset; both directions dropped; a share
// of the segments each way dropped.
enum net_kind { blackhole, resets, partition, loss, net_kinds };
inline const char* const net_kind_names[net_kinds] = {"blackhole", "resets", "partition", "loss"};
enum party_id { backend_party, mapillary_party, image_host_party, openstreetcam_party, parties };
inline const char* const party_names[parties] = {"backend", "mapillary", "image host",
                                                 "openstreetcam"};

// A fault from start_ms after the run has sent nth requests to the party,
// for length_ms (cut short when the run ends first).
struct net_fault {
  int run;  // the run it comes in, from 1
  party_id party;
  net_kind what;
  int nth;
  int start_ms;
  int length_ms;
  int percent = 0;  // for loss
};

struct scenario {
  uint64_t seed;
  std::vector<picture> pictures;
  double osc_rate, host_rate;  // bytes per second of the shaped links
  std::vector<burst> bursts;
  std::vector<kill_plan> kills;
  // The network campaign's: one fault for each run with faults, on each
  // party in turn; no scripted faults and no kills then.
  bool network = false;
  std::vector<net_fault> net_faults;
};

// Draws the whole scenario of a seed; the same seed draws the same one.
scenario draw(uint64_t seed);
// The network campaign's scenario of a seed.
scenario draw_network(uint64_t seed);
std::string describe(const net_fault& f);

// A scripted fault of a kind for a route.
fault make_fault(const burst& b, const std::string& image_bytes);

std::string describe(const burst& b);
std::string describe(const kill_plan& k);

}  // namespace chaos
