// One scenario played against the worker binary: its runs, each killed or
// continued as an operator would, and the invariants checked after each.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chaos/scenario.hpp"
#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"

namespace chaos {

struct violation {
  int invariant;
  std::string text;
};

struct result {
  uint64_t seed = 0;
  int runs = 0;
  int kills = 0;
  int orphans = 0;
  int repeated_closings = 0;
  long faults[kinds] = {};
  long network_faults[net_kinds] = {};  // the network campaign's, imposed
  int continued_from_log = 0;
  std::vector<violation> violations;
  double seconds = 0;
  std::string printed;  // the whole scenario, for --seed
};

// One photo request as the checks need it.
struct photo_call {
  std::string sequence;
  int index = -1;
  int run = -1;
  int normal_status = 0;
  bool duplicate_answer = false;
  std::string kind;
  clock_type::time_point arrived;
};

struct run_record {
  std::string task;
  std::vector<std::string> args;
  int resume = 0;
  clock_type::time_point start, end;
  bool killed = false;
  std::string kill_text;
  support::outcome outcome;
  bool ended_with_success = false;  // its final success report was acknowledged
};

// The network campaign's workers run on the worker's host of
// scripts/netrig's network: "ip netns exec ns" before each.
void run_workers_in(const std::string& ns);

class campaign_scenario {
 public:
  explicit campaign_scenario(const scenario& s, bool verbose)
      : s_(s), verbose_(verbose), api_(host_.base()) {}

  result play();

 private:
  // A network fault as it was in force, for the checks that ask whether a
  // reply reached the worker.
  struct window {
    party_id party;
    clock_type::time_point from, to;
  };
  int port_of(party_id p) const;
  size_t requests_to(party_id p) {
    switch (p) {
      case backend_party:
        return count_of(report);
      case mapillary_party:
        return count_of(listing) + count_of(model);
      case image_host_party:
        return count_of(image_file);
      default:
        return count_of(creation) + count_of(photo) + count_of(closing);
    }
  }
  void impose(const net_fault& f);
  void lift();
  // A reply to a request that arrived then may have been lost on the way:
  // from shortly before a fault on its party's path to its end.
  bool maybe_unheard(party_id p, clock_type::time_point arrived) const {
    for (const window& w : windows_)
      if (w.party == p && arrived + std::chrono::seconds(2) >= w.from && arrived <= w.to)
        return true;
    return false;
  }
  std::vector<window> windows_;
  bool imposed_ = false;
  long imposed_kinds_[net_kinds] = {};
  int continued_from_log_ = 0;

  void say(const std::string& text) {
    if (verbose_) printed_ << text << "\n";
  }
  void arrange();
  run_record run_once(int number, const std::vector<std::string>& extra, const kill_plan* kill);
  // Checks every invariant on what the services hold now; the last one
  // only when final.
  void check(bool final);
  // What the checks look at, read once for all of them.
  struct holdings {
    int count = 0;  // images in the sequence
    std::vector<standin::report> reports;
    std::vector<standin::stored_sequence> sequences;
    std::map<std::string, const standin::stored_sequence*> by_id;  // into sequences
    std::set<std::string> named;  // sequences that acknowledged reports name
    std::vector<photo_call> calls;
  };
  void check_placement(const holdings& now);           // 1
  void check_nothing_sent_again(const holdings& now);  // 2
  void check_reports_true(const holdings& now);        // 3
  void check_success_complete(const holdings& now);    // 4
  void check_logs();                                   // 5
  void check_ending(const holdings& now);              // 6
  void flag(int invariant, const std::string& text) {
    if (seen_.emplace(invariant, text).second) violations_.push_back({invariant, text});
    say("  VIOLATION " + std::to_string(invariant) + ": " + text);
  }
  int run_of(clock_type::time_point t) const {
    for (size_t r = 0; r < runs_.size(); ++r)
      if (t >= runs_[r].start && t <= runs_[r].end) return static_cast<int>(r);
    return -1;
  }
  // The run that sent each of requests, all of one service in the order
  // they came. A connection belongs to one run, and a port is not used
  // again while the closed connection lingers; so a request that a killed
  // run had sent whole, but that the service took up only after the kill,
  // still counts for the run that sent it.
  std::vector<int> runs_of(const std::vector<standin::request>& requests) const {
    std::map<int, int> by_port;
    std::vector<int> found;
    for (const auto& r : requests) {
      auto it = by_port.find(r.remote_port);
      int run = it != by_port.end() ? it->second : run_of(r.arrived);
      by_port.emplace(r.remote_port, run);
      found.push_back(run);
    }
    return found;
  }
  std::vector<photo_call> photo_calls() const;
  standin::service& service_of(route_id r) {
    switch (r) {
      case report:
        return backend_;
      case listing:
      case model:
        return api_;
      case image_file:
        return host_;
      default:
        return osc_;
    }
  }
  std::string path_of(route_id r, int image = -1) const;
  size_t count_of(route_id r) {
    if (r == image_file) {
      size_t n = 0;
      for (const auto& p : image_paths_) n += host_.count(p);
      return n;
    }
    return service_of(r).count(path_of(r));
  }

  scenario s_;
  bool verbose_;
  std::ostringstream printed_;
  support::scratch_dir dir_;
  standin::backend backend_;
  standin::image_host host_;
  standin::mapillary api_;
  openstreetcam osc_;
  std::string sequence_key_;
  std::vector<standin::image> images_;
  std::vector<std::string> image_paths_;
  std::vector<std::string> expected_;
  std::vector<run_record> runs_;
  std::vector<violation> violations_;
  std::set<std::pair<int, std::string>> seen_;
  int orphans_ = 0;
  int repeated_closings_ = 0;
};

}  // namespace chaos
