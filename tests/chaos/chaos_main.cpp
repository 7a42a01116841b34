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
//   quorvel_chaos --seeds 300 --jobs 6   seeds 1 to 300, six at a time
//   quorvel_chaos --seed 17              one scenario, printed whole
//   quorvel_chaos --list 3,17,42         these seeds
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The test build's pauses and time limits are divided by these: a pause of
// 5 s takes 50 ms, the upload limit of 300 s becomes 3 s; no limit falls
// below a second.
constexpr long pause_divisor = 100;
constexpr long time_divisor = 100;
constexpr long shortened(long ms) { return ms / time_divisor > 1000 ? ms / time_divisor : 1000; }
// Once the faults stop, the time limits are those of a loaded machine's
// worst moments rather than of a stalled service.
constexpr long clean_time_divisor = 10;
constexpr int fault_runs = 6;  // runs with faults and kills
constexpr int clean_runs = 2;  // runs after the faults stopped
constexpr int max_kills = 3;

enum kind { dropped, never_answered, server_error, truncated, malformed, lost, duplicate, kinds };
const char* const kind_names[kinds] = {
    "dropped mid-reply", "never answered",          "5xx",       "truncated",
    "malformed",         "reply lost after acting", "duplicates"};

kind kind_of(const std::string& name) {
  for (int k = 0; k < kinds; ++k)
    if (name == kind_names[k]) return static_cast<kind>(k);
  return kinds;
}

const std::string html_page =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>Bad Gateway</body>\r\n"
    "</html>\r\n";

// The routes that faults are scripted on. The image host's faults go to
// the path of one image each.
enum route_id { report, listing, model, image_file, creation, photo, closing, routes };
struct route_info {
  const char* name;
  int budget;                 // consecutive failures a run survives
  std::vector<kind> allowed;  // what the service can do there
  long time_limit_ms;         // the worker's limit there, shortened
};
const route_info route_table[routes] = {
    {"backend report",
     5,
     {dropped, never_answered, server_error, truncated, malformed, lost},
     shortened(30000)},
    {"mapillary listing",
     5,
     {dropped, never_answered, server_error, truncated, malformed},
     shortened(120000)},
    {"mapillary model",
     20,
     {dropped, never_answered, server_error, truncated, malformed},
     shortened(120000)},
    {"image host", 10, {dropped, never_answered, server_error, malformed}, shortened(120000)},
    {"osc creation",
     10,
     {dropped, never_answered, server_error, truncated, malformed, lost, duplicate},
     shortened(300000)},
    {"osc photo",
     10,
     {dropped, never_answered, server_error, truncated, malformed, lost, duplicate},
     shortened(300000)},
    {"osc closing",
     10,
     {dropped, never_answered, server_error, truncated, malformed, lost},
     shortened(300000)},
};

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

struct scenario {
  uint64_t seed;
  std::vector<picture> pictures;
  double osc_rate, host_rate;  // bytes per second of the shaped links
  std::vector<burst> bursts;
  std::vector<kill_plan> kills;
};

int uniform(std::mt19937_64& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}
bool chance(std::mt19937_64& random, double p) {
  return std::uniform_real_distribution<double>(0, 1)(random) < p;
}

scenario draw(uint64_t seed) {
  std::mt19937_64 random(seed);
  scenario s;
  s.seed = seed;
  int count = uniform(random, 5, 60);
  for (int i = 0; i < count; ++i) {
    double log_size =
        std::uniform_real_distribution<double>(std::log(3000.0), std::log(4.0e6))(random);
    s.pictures.push_back({static_cast<int>(std::exp(log_size)), chance(random, 0.2)});
  }
  s.osc_rate = std::uniform_real_distribution<double>(20e6, 200e6)(random);
  s.host_rate = std::uniform_real_distribution<double>(20e6, 200e6)(random);

  double storm = std::uniform_real_distribution<double>(0, 1)(random);
  for (int r = 0; r < routes; ++r) {
    auto id = static_cast<route_id>(r);
    const route_info& info = route_table[r];
    int bursts = 0;
    while (bursts < 3 && chance(random, 0.25 + 0.45 * storm)) ++bursts;
    for (int b = 0; b < bursts; ++b) {
      burst f{id, -1, 0,
              info.allowed[static_cast<size_t>(
                  uniform(random, 0, static_cast<int>(info.allowed.size()) - 1))],
              1};
      bool beyond = chance(random, 0.2);
      f.length = beyond ? uniform(random, info.budget, info.budget + 2)
                        : uniform(random, 1, std::max(1, info.budget / 3));
      // Never-answered requests each cost a whole time limit: beyond the
      // budget only where the limit is short.
      if (f.what == never_answered)
        f.length = std::min(f.length, info.budget > 5 && id != image_file ? 3 : info.budget + 1);
      // A late reply acts after the worker gave up; a coordinating service
      // that stores a report after it was given up on would make the
      // operator's last acknowledged report change behind his back.
      if (f.what == lost) f.late = chance(random, 0.3) && id != report;
      switch (id) {
        case report:
          f.offset = uniform(random, 0, 400);
          break;
        case listing:
          f.offset = uniform(random, 0, 3);
          break;
        case model:
          f.offset = uniform(random, 0, count / 10 + 3);
          break;
        case image_file:
          f.image = uniform(random, 0, count - 1);
          f.offset = uniform(random, 0, 1);
          break;
        case creation:
          f.offset = uniform(random, 0, 1);
          break;
        case photo:
          f.offset = uniform(random, 0, count + 5);
          break;
        case closing:
          f.offset = chance(random, 0.8) ? 0 : 1;
          break;
        default:
          break;
      }
      s.bursts.push_back(f);
    }
  }
  // A final report refused sixty times over, now and then.
  if (chance(random, 0.03))
    s.bursts.push_back({report, -1, uniform(random, 0, 300), server_error, 62});

  int kills = uniform(random, 0, max_kills);
  for (int k = 0; k < kills; ++k) {
    kill_plan p{};
    switch (uniform(random, 0, 6)) {
      case 0:
        p = {routes, 0, uniform(random, 0, 400)};
        break;
      case 1:
        p = {report, uniform(random, 1, 300), uniform(random, 0, 20)};
        break;
      case 2:
        p = {creation, 1, uniform(random, 0, 30)};
        break;
      case 3:
        p = {image_file, uniform(random, 1, count), uniform(random, 0, 30)};
        break;
      case 4:
        p = {closing, 1, uniform(random, 0, 30)};
        break;
      default:
        p = {photo, uniform(random, 1, count), uniform(random, 0, 40)};
        break;
    }
    s.kills.push_back(p);
  }
  return s;
}

// A scripted fault of a kind for a route.
fault make_fault(const burst& b, const std::string& image_bytes) {
  fault f;
  switch (b.what) {
    case dropped:
      if (b.route == image_file) {
        f = fault::reply(200, image_bytes.substr(0, image_bytes.size() / 2), "image/jpeg");
        f.what = standin::mishap::dropped;
      } else {
        f = fault::dropped();
      }
      break;
    case never_answered:
      f = fault::stalled();
      break;
    case server_error:
      f = openstreetcam::outage(b.offset % 2 == 0 ? 500 : 502);
      if (b.route == listing || b.route == model)
        f = fault::reply(503, "{\"message\":\"Internal server error.\"}", "application/json");
      break;
    case truncated:
      f = fault::truncated();
      break;
    case malformed:
      switch (b.route) {
        case report:
          f = fault::reply(200, b.offset % 2 == 0 ? "ok" : "OK\r\n");
          break;
        case listing:
        case model:
          f = fault::reply(200, "{\"message\":\"Internal server error.\"}", "application/json");
          break;
        case image_file:
        case creation:
          f = fault::reply(200, html_page, "text/html");
          break;
        // The service stored the photo or closed the sequence; its answer
        // says so only by its status.
        default:
          f = fault::acted_then(200, html_page, "text/html");
          break;
      }
      break;
    case lost:
      if (b.late) {
        f = fault::acted_once_given_up();
      } else {
        f = fault::lost_after_acting();
      }
      break;
    case duplicate:
      f = fault::delivered_twice();
      break;
    default:
      break;
  }
  f.kind = kind_names[b.what];
  return f;
}

std::string describe(const burst& b) {
  std::ostringstream out;
  out << route_table[b.route].name;
  if (b.image >= 0) out << " (image " << b.image << ")";
  out << ": requests " << b.offset << " to " << b.offset + b.length - 1 << ", " << b.length << " x "
      << kind_names[b.what] << (b.late ? " (late)" : "")
      << (b.length >= route_table[b.route].budget ? ", beyond the budget" : ", within the budget");
  return out.str();
}

std::string describe(const kill_plan& k) {
  std::ostringstream out;
  if (k.route == routes)
    out << k.delay_ms << " ms after the start";
  else
    out << k.delay_ms << " ms after request " << k.nth << " of " << route_table[k.route].name;
  return out.str();
}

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

class campaign_scenario {
 public:
  explicit campaign_scenario(const scenario& s, bool verbose)
      : s_(s), verbose_(verbose), api_(host_.base()) {}

  result play();

 private:
  void say(const std::string& text) {
    if (verbose_) printed_ << text << "\n";
  }
  void arrange();
  run_record run_once(int number, const std::vector<std::string>& extra, const kill_plan* kill);
  void check(bool final);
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

std::string campaign_scenario::path_of(route_id r, int image) const {
  switch (r) {
    case report:
      return standin::backend::path;
    case listing:
      return standin::mapillary::sequences_path;
    case model:
      return standin::mapillary::model_path;
    case image_file:
      return image_paths_.at(static_cast<size_t>(image));
    case creation:
      return openstreetcam::create_path;
    case photo:
      return openstreetcam::photo_path;
    default:
      return openstreetcam::close_path;
  }
}

void campaign_scenario::arrange() {
  sequence_key_ = "CHAOS" + std::to_string(s_.seed) + "_seq";
  images_ = standin::make_images(static_cast<int>(s_.pictures.size()), s_.seed);
  for (size_t i = 0; i < images_.size(); ++i) {
    if (s_.pictures[i].panorama) {
      images_[i].width = 5760;
      images_[i].height = 2880;
    }
  }
  api_.add_sequence(sequence_key_, images_);
  for (size_t i = 0; i < images_.size(); ++i) {
    std::string path = standin::path_of(api_.address_of(images_[i]));
    std::string bytes = standin::make_jpeg(static_cast<size_t>(s_.pictures[i].size),
                                           standin::seed_of(path) ^ s_.seed);
    host_.put(path, bytes);
    image_paths_.push_back(path);
    expected_.push_back(std::move(bytes));
  }
  osc_.shape({.inbound_bytes_per_second = s_.osc_rate});
  host_.shape({.outbound_bytes_per_second = s_.host_rate});

  // Each path's queue: normal answers up to a burst, then the burst.
  std::map<std::string, std::pair<route_id, std::vector<fault>>> queues;
  std::vector<burst> sorted = s_.bursts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const burst& a, const burst& b) { return a.offset < b.offset; });
  for (const burst& b : sorted) {
    std::string path = path_of(b.route, b.image);
    auto& [route, queue] = queues[path];
    route = b.route;
    while (static_cast<int>(queue.size()) < b.offset) queue.push_back(fault{});
    std::string image_bytes = b.image >= 0 ? expected_[static_cast<size_t>(b.image)] : "";
    for (int i = 0; i < b.length; ++i) queue.push_back(make_fault(b, image_bytes));
  }
  for (auto& [path, queue] : queues)
    for (const fault& f : queue.second) service_of(queue.first).script(path, f);

  if (!verbose_) return;
  std::ostringstream out;
  out << "seed " << s_.seed << ": " << s_.pictures.size() << " images, links of "
      << static_cast<long>(s_.osc_rate / 1e6) << " MB/s to OpenStreetCam and "
      << static_cast<long>(s_.host_rate / 1e6) << " MB/s from the image host\n";
  for (size_t i = 0; i < s_.pictures.size(); ++i)
    out << "  image " << i << ": " << s_.pictures[i].size << " bytes, " << images_[i].width << "x"
        << images_[i].height << (s_.pictures[i].panorama ? " panorama" : "") << "\n";
  out << "faults:" << (s_.bursts.empty() ? " none" : "") << "\n";
  for (const burst& b : s_.bursts) out << "  " << describe(b) << "\n";
  out << "kills:" << (s_.kills.empty() ? " none" : "") << "\n";
  for (size_t k = 0; k < s_.kills.size(); ++k)
    out << "  run " << k + 1 << ": " << describe(s_.kills[k]) << "\n";
  printed_ << out.str();
}

run_record campaign_scenario::run_once(int number, const std::vector<std::string>& extra,
                                       const kill_plan* kill) {
  run_record rec;
  rec.task = "T" + std::to_string(number);
  rec.args = {"client-id", "mly-token", sequence_key_, "osc-token", rec.task};
  rec.args.insert(rec.args.end(), extra.begin(), extra.end());
  if (extra.size() > 1) rec.resume = std::atoi(extra[1].c_str());

  support::run_options options;
  options.args = rec.args;
  options.cwd = dir_.path();
  options.env = support::worker_environment(backend_.base(), api_.base(), osc_.base(),
                                            std::to_string(pause_divisor));
  options.env["QUORVEL_TEST_TIME_DIVISOR"] =
      std::to_string(number > fault_runs ? clean_time_divisor : time_divisor);

  size_t base = kill != nullptr && kill->route != routes ? count_of(kill->route) : 0;
  bool fired = false;
  clock_type::time_point due{};
  rec.start = clock_type::now();
  support::child child = support::spawn(options);
  auto watch = [&] {
    if (kill == nullptr || rec.killed) return;
    auto now = clock_type::now();
    if (!fired) {
      if (kill->route == routes) {
        fired = true;
        due = rec.start + std::chrono::milliseconds(kill->delay_ms);
      } else if (count_of(kill->route) >= base + static_cast<size_t>(kill->nth)) {
        fired = true;
        due = now + std::chrono::milliseconds(kill->delay_ms);
      }
    }
    if (fired && now >= due) {
      ::kill(child.pid, SIGKILL);
      rec.killed = true;
    }
  };
  rec.outcome = support::finish(child, 300s, watch);
  // What a killed run had sent whole may still be taken up: its run ends
  // once every service has answered all it was sent.
  for (standin::service* s : {static_cast<standin::service*>(&backend_),
                              static_cast<standin::service*>(&api_),
                              static_cast<standin::service*>(&host_),
                              static_cast<standin::service*>(&osc_)})
    if (!s->wait_quiet()) say("  a service did not take up what the run had sent");
  rec.end = clock_type::now();
  // A kill that came after the process had ended on its own does not count.
  if (rec.killed && rec.outcome.status != -SIGKILL) rec.killed = false;
  if (rec.killed) rec.kill_text = describe(*kill);
  return rec;
}

std::vector<photo_call> campaign_scenario::photo_calls() const {
  std::vector<photo_call> calls;
  auto requests = osc_.requests();
  auto runs = runs_of(requests);
  for (size_t k = 0; k < requests.size(); ++k) {
    const standin::request& r = requests[k];
    if (r.path != openstreetcam::photo_path) continue;
    photo_call c;
    if (const standin::part* p = r.find_part("sequenceId")) c.sequence = p->content;
    if (const standin::part* p = r.find_part("sequenceIndex"))
      c.index = std::atoi(p->content.c_str());
    c.run = runs[k];
    c.normal_status = r.normal_status;
    c.duplicate_answer =
        r.normal_status == 400 && r.normal_reply.find("duplicate entry") != std::string::npos;
    c.kind = r.fault_kind;
    c.arrived = r.arrived;
    calls.push_back(std::move(c));
  }
  return calls;
}

// Checks the invariants on what the services hold now. The last three
// parts only at the end.
void campaign_scenario::check(bool final) {
  const int count = static_cast<int>(expected_.size());
  auto reports = backend_.reports();
  auto sequences = osc_.sequences();
  std::map<std::string, const standin::stored_sequence*> by_id;
  for (const auto& s : sequences) by_id[s.id] = &s;

  std::set<std::string> named;
  for (const auto& r : reports)
    if (r.acknowledged && !r.progress.value("osc_sequence_id", "").empty())
      named.insert(r.progress.value("osc_sequence_id", ""));

  // 1: placement, and one named sequence at most.
  for (const auto& s : sequences)
    for (const auto& [index, p] : s.photos) {
      if (index < 0 || index >= count) {
        flag(1, "sequence " + s.id + " holds a photo at index " + std::to_string(index));
        continue;
      }
      if (p.bytes != expected_[static_cast<size_t>(index)])
        flag(1, "sequence " + s.id + " holds other bytes at index " + std::to_string(index));
      if (p.filename != images_[static_cast<size_t>(index)].key + ".jpg")
        flag(1, "sequence " + s.id + " holds " + p.filename + " at index " + std::to_string(index));
    }
  if (named.size() > 1) {
    std::string ids;
    for (const auto& id : named) ids += " " + id;
    flag(1, "acknowledged reports name more than one sequence:" + ids);
  }

  // 2: within one run, nothing sent again once stored; nothing below the
  // resume index.
  auto calls = photo_calls();
  std::map<std::tuple<int, std::string, int>, bool> settled;
  for (const auto& c : calls) {
    if (c.run < 0) continue;
    const run_record& run = runs_[static_cast<size_t>(c.run)];
    if (c.index < run.resume)
      flag(2, run.task + " sent photo " + std::to_string(c.index) + " below its resume index " +
                  std::to_string(run.resume));
    auto key = std::make_tuple(c.run, c.sequence, c.index);
    if (settled[key])
      flag(2, run.task + " sent photo " + std::to_string(c.index) +
                  " again after the service had answered that it holds it");
    // The worker was told: the service's answer reached it, or at least
    // its status 200 did (a duplicate answer cut short loses its text).
    bool whole = c.kind.empty() || c.kind == kind_names[duplicate];
    bool status_only = c.kind == kind_names[truncated] || c.kind == kind_names[malformed];
    bool told = (whole && (c.normal_status == 200 || c.duplicate_answer)) ||
                (status_only && c.normal_status == 200);
    if (told) settled[key] = true;
  }

  // 2 as the destination sees it: one request at most stored each photo as
  // new; every later one was answered as a duplicate.
  std::map<std::pair<std::string, int>, int> stores;
  for (const auto& c : calls)
    if (c.normal_status == 200 && ++stores[{c.sequence, c.index}] == 2)
      flag(2, "photo " + std::to_string(c.index) + " of sequence " + c.sequence +
                  " was stored as new twice");

  // 3: every acknowledged report is true of the destination.
  for (const auto& r : reports) {
    if (!r.acknowledged) continue;
    int uploaded = r.progress.value("images_uploaded", 0);
    std::string id = r.progress.value("osc_sequence_id", "");
    if (uploaded <= 0) continue;
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      flag(3, r.task_id + " reported " + std::to_string(uploaded) + " uploaded in sequence \"" +
                  id + "\", which does not exist");
      continue;
    }
    for (int i = 0; i < uploaded && i < count; ++i)
      if (it->second->photos.count(i) == 0) {
        flag(3, r.task_id + " reported " + std::to_string(uploaded) + " uploaded in " + id +
                    ", which lacks photo " + std::to_string(i));
        break;
      }
    if (uploaded > count)
      flag(3, r.task_id + " reported " + std::to_string(uploaded) + " of " + std::to_string(count) +
                  " images uploaded");
  }

  // 4: success only for a complete, closed sequence.
  for (const auto& r : reports) {
    if (r.finished != 1 || r.success != 1) continue;
    std::string id = r.progress.value("osc_sequence_id", "");
    auto it = by_id.find(id);
    if (it == by_id.end() || static_cast<int>(it->second->photos.size()) != count)
      flag(4, r.task_id + " reported success, but sequence \"" + id + "\" lacks photos");
    else if (it->second->closings == 0)
      flag(4, r.task_id + " reported success, but sequence " + id + " was never closed");
  }

  // 5: whole lines; a run that was not killed wrote what it printed.
  for (const auto& run : runs_) {
    std::string log = dir_.read("log/quorvel_" + run.task + ".log");
    if (!dir_.exists("log/quorvel_" + run.task + ".log")) {
      // Killed before it could open one.
      if (!run.killed) flag(5, run.task + " left no log file");
    } else if (!log.empty() &&
               log.compare(log.size() - std::min<size_t>(2, log.size()), 2, "\r\n") != 0)
      flag(5, run.task + "'s log ends inside a line");
    if (!run.killed && run.outcome.out != log)
      flag(5, run.task + "'s log (" + std::to_string(log.size()) +
                  " bytes) differs from what it printed (" +
                  std::to_string(run.outcome.out.size()) + " bytes)");
  }

  if (!final) return;

  // 6: the scenario ended with every photo stored, the sequence closed,
  // and no closing repeated without a reason.
  for (const auto& run : runs_)
    if (run.outcome.timed_out) flag(6, run.task + " did not end within 300 s");
  bool ended = !runs_.empty() && runs_.back().ended_with_success;
  if (!ended) flag(6, "no run ended with an acknowledged report of success");
  std::string id = named.empty() ? std::string() : *named.begin();
  auto it = by_id.find(id);
  if (it == by_id.end()) {
    flag(6, "no sequence was named by an acknowledged report");
  } else {
    if (static_cast<int>(it->second->photos.size()) != count)
      flag(6, "sequence " + id + " holds " + std::to_string(it->second->photos.size()) + " of " +
                  std::to_string(count) + " photos");
    // Closings acted on, in order, with their runs.
    std::vector<standin::request> closes;
    std::vector<int> close_runs;
    auto all = osc_.requests();
    auto all_runs = runs_of(all);
    for (size_t k = 0; k < all.size(); ++k) {
      const auto& r = all[k];
      if (r.path != openstreetcam::close_path || r.normal_status != 200) continue;
      auto form = standin::decode_form(r.body);
      auto sent = form.find("sequenceId");
      if (sent == form.end() || sent->second != id) continue;
      closes.push_back(r);
      close_runs.push_back(all_runs[k]);
    }
    if (closes.empty()) flag(6, "sequence " + id + " was never closed");
    for (size_t c = 0; c < closes.size(); ++c) {
      std::set<int> stored;
      for (const auto& call : calls)
        if (call.sequence == id && call.arrived < closes[c].arrived &&
            (call.normal_status == 200 || call.duplicate_answer))
          stored.insert(call.index);
      if (static_cast<int>(stored.size()) < count)
        flag(6, "sequence " + id + " was closed holding " + std::to_string(stored.size()) + " of " +
                    std::to_string(count) + " photos");
      if (c == 0) continue;
      const auto& before = closes[c - 1];
      int run = close_runs[c - 1];
      bool reply_lost = before.fault_kind == kind_names[lost];
      bool run_broke = run < 0 || runs_[static_cast<size_t>(run)].killed ||
                       !runs_[static_cast<size_t>(run)].ended_with_success;
      if (reply_lost || run_broke)
        ++repeated_closings_;
      else
        flag(6, "sequence " + id + " was closed again although its closing had been answered");
    }
  }
  for (const auto& s : sequences)
    if (named.count(s.id) == 0) ++orphans_;
}

result campaign_scenario::play() {
  auto started = clock_type::now();
  arrange();
  result res;
  res.seed = s_.seed;
  std::vector<std::string> extra;
  int total_runs = fault_runs + clean_runs;
  for (int number = 1; number <= total_runs; ++number) {
    if (number == fault_runs + 1) {
      // The faults stop.
      backend_.clear_script();
      api_.clear_script();
      host_.clear_script();
      osc_.clear_script();
      say("faults stop");
    }
    const kill_plan* kill = number <= static_cast<int>(s_.kills.size())
                                ? &s_.kills[static_cast<size_t>(number - 1)]
                                : nullptr;
    std::string line = "run " + std::to_string(number) + ":";
    runs_.push_back(run_once(number, extra, kill));
    run_record& run = runs_.back();
    for (size_t a = 5; a < run.args.size(); ++a) line += " " + run.args[a];
    auto reports = backend_.reports();
    const standin::report* last = nullptr;
    for (const auto& r : reports)
      if (r.acknowledged) last = &r;
    run.ended_with_success =
        last != nullptr && last->task_id == run.task && last->finished == 1 && last->success == 1;
    line +=
        run.killed ? " killed " + run.kill_text : " status " + std::to_string(run.outcome.status);
    line +=
        ", " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(run.end - run.start).count()) +
        " ms";
    if (last != nullptr)
      line += "; last acknowledged report: " + last->task_id + " " + last->progress_text +
              " finished=" + std::to_string(last->finished) +
              " success=" + std::to_string(last->success);
    say(line);
    check(false);
    if (run.ended_with_success) break;
    // The operator continues from the last acknowledged report; without a
    // sequence id there is nothing to continue, so the copy starts afresh.
    extra.clear();
    if (last != nullptr && !last->progress.value("osc_sequence_id", "").empty())
      extra = {last->progress.value("osc_sequence_id", ""),
               std::to_string(last->progress.value("images_uploaded", 0))};
  }
  check(true);

  res.runs = static_cast<int>(runs_.size());
  for (const auto& run : runs_) res.kills += run.killed;
  for (auto* svc : std::initializer_list<standin::service*>{&backend_, &api_, &host_, &osc_})
    for (const auto& r : svc->requests()) {
      kind k = kind_of(r.fault_kind);
      if (k != kinds) ++res.faults[k];
    }
  res.orphans = orphans_;
  res.repeated_closings = repeated_closings_;
  res.violations = violations_;
  res.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  if (verbose_) {
    std::ostringstream out;
    out << "sequences at the end:\n";
    for (const auto& s : osc_.sequences())
      out << "  " << s.id << ": " << s.photos.size() << " photos, " << s.closings
          << " closings, projection \"" << s.projection << "\"\n";
    printed_ << out.str();
    printed_ << (violations_.empty() ? "no violation\n" : "");
  }
  res.printed = printed_.str();
  return res;
}

void print_table(const std::vector<result>& results, double seconds) {
  long runs = 0, kills = 0, orphans = 0, repeated = 0, faults[kinds] = {};
  std::map<int, std::vector<uint64_t>> by_invariant;
  for (const auto& r : results) {
    runs += r.runs;
    kills += r.kills;
    orphans += r.orphans;
    repeated += r.repeated_closings;
    for (int k = 0; k < kinds; ++k) faults[k] += r.faults[k];
    std::set<int> hit;
    for (const auto& v : r.violations)
      if (hit.insert(v.invariant).second) by_invariant[v.invariant].push_back(r.seed);
  }
  const char* invariants[] = {"",
                              "1 photos at their own index, byte for byte",
                              "2 no photo stored twice",
                              "3 acknowledged reports true",
                              "4 success means complete and closed",
                              "5 logs of whole lines, as printed",
                              "6 complete and closed once the faults stop"};
  std::printf("\n%-44s %8zu\n", "scenarios", results.size());
  std::printf("%-44s %8ld\n", "runs", runs);
  std::printf("%-44s %8ld\n", "kills", kills);
  long total = 0;
  for (int k = 0; k < kinds; ++k) total += faults[k];
  std::printf("%-44s %8ld\n", "faults injected", total);
  for (int k = 0; k < kinds; ++k) std::printf("  %-42s %8ld\n", kind_names[k], faults[k]);
  std::printf("%-44s %8ld\n", "orphans (sequences no report named)", orphans);
  std::printf("%-44s %8ld\n", "closings repeated after a lost reply or kill", repeated);
  std::printf("violations\n");
  for (int i = 1; i <= 6; ++i) {
    const auto& seeds = by_invariant[i];
    std::printf("  %-42s %8zu", invariants[i], seeds.size());
    for (size_t k = 0; k < seeds.size() && k < 20; ++k)
      std::printf("%s%llu", k == 0 ? "  seeds " : ",", static_cast<unsigned long long>(seeds[k]));
    if (seeds.size() > 20) std::printf(",...");
    std::printf("\n");
  }
  std::printf("%-44s %8.0f\n", "seconds", seconds);
}

int usage() {
  std::printf(
      "Usage: quorvel_chaos (--seeds N [--from F] | --seed S | --list S1,S2,...) "
      "[--jobs J]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> seeds;
  bool verbose = false;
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
    } else if (arg == "--jobs" && !value.empty()) {
      jobs = std::max(1, std::atoi(value.c_str()));
      ++a;
    } else {
      return usage();
    }
  }
  for (long i = 0; i < n; ++i) seeds.push_back(static_cast<uint64_t>(from + i));
  if (seeds.empty()) return usage();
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
        campaign_scenario sc(draw(seeds[i]), verbose);
        r = sc.play();
      }
      std::lock_guard<std::mutex> lock(print_mutex);
      if (verbose) std::fputs(r.printed.c_str(), stdout);
      std::printf("seed %llu: %zu images, %d runs, %d kills, %zu violations, %.1f s\n",
                  static_cast<unsigned long long>(r.seed), draw(seeds[i]).pictures.size(), r.runs,
                  r.kills, r.violations.size(), r.seconds);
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
