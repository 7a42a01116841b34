#include "chaos/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace chaos {

namespace {

// Sent with status 200 despite its title, so that status and body contradict each other.
const std::string html_page =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>Bad Gateway</body>\r\n"
    "</html>\r\n";

// Both ends are included, and low must not exceed high. A caller that passes size - 1 as high
// therefore needs a list that is not empty.
int uniform(std::mt19937_64& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}
// Takes its number from the generator whatever p is, so changing a probability does not by itself
// shift the draws that follow.
bool chance(std::mt19937_64& random, double p) {
  return std::uniform_real_distribution<double>(0, 1)(random) < p;
}

}  // namespace

// Rows stand in the order of route_id, because the table is indexed by it. The kinds lost and
// duplicate appear only where the service can act on a request and the answer still go wrong. The
// limits show the floor in shortened: 30000 gives 300 and is raised to 1000, while 120000 gives
// 1200 and 300000 gives 3000.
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

scenario draw(uint64_t seed) {
  std::mt19937_64 random(seed);
  scenario s;
  s.seed = seed;
  int count = uniform(random, 5, 60);
  for (int i = 0; i < count; ++i) {
    // Drawing the logarithm evenly favours small files: half of the pictures come out below about
    // 110,000 bytes, the geometric middle of 3,000 and 4,000,000. An even draw of the size itself
    // would make nearly all of them large.
    double log_size = std::uniform_real_distribution<double>(std::log(3000.0),
                                                             std::log(4.0e6))(random);
    s.pictures.push_back({static_cast<int>(std::exp(log_size)), chance(random, 0.2)});
  }
  s.osc_rate = std::uniform_real_distribution<double>(20e6, 200e6)(random);
  s.host_rate = std::uniform_real_distribution<double>(20e6, 200e6)(random);

  // Drawn once and shared by all routes, so a scenario is calm or stormy as a whole. The chance of
  // each further burst runs from 0.25 at storm 0 to 0.70 at storm 1.
  double storm = std::uniform_real_distribution<double>(0, 1)(random);
  for (int r = 0; r < routes; ++r) {
    auto id = static_cast<route_id>(r);
    const route_info& info = route_table[r];
    // Counts successes in a row up to three, so a route gets three bursts in about 2 % of cases at
    // storm 0 and 34 % at storm 1.
    int bursts = 0;
    while (bursts < 3 && chance(random, 0.25 + 0.45 * storm)) ++bursts;
    for (int b = 0; b < bursts; ++b) {
      // Offset 0 and length 1 only hold the places until the draws below, and image stays -1
      // except on the image host. The kind comes from the route's own list, so no route gets a
      // failure it cannot show.
      burst f{id, -1, 0,
              info.allowed[static_cast<size_t>(
                  uniform(random, 0, static_cast<int>(info.allowed.size()) - 1))],
              1};
      // One burst in five reaches the budget, the rest stay at a third of it or less. A budget of
      // 20 gives 20 to 22 or 1 to 6, a budget of 5 gives 5 to 7 or just 1.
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
      // The offset ranges follow how many requests a route may see. With 60 pictures a photo burst
      // starts at request 0 to 65 and a model burst at 0 to 9; a burst that starts past the last
      // request sent hits nothing.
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
        // The offset here counts requests for the one picture drawn, so it stays small.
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
    // Seven equally likely values for six kinds of kill: 5 and 6 both reach the default, which
    // makes a kill during the photo uploads twice as likely as any other.
    switch (uniform(random, 0, 6)) {
      // The value routes means no route at all, so nth is unused and the delay counts from the
      // start of the run.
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

scenario draw_network(uint64_t seed) {
  // Mixing in a constant gives this campaign other numbers than draw gets from the same seed. The
  // scenario still records the plain seed, which is what must be passed in to draw it again.
  std::mt19937_64 random(seed ^ 0x6e6574776f726bULL);
  scenario s;
  s.seed = seed;
  s.network = true;
  int count = uniform(random, 5, 30);
  for (int i = 0; i < count; ++i) {
    double log_size = std::uniform_real_distribution<double>(std::log(3000.0),
                                                             std::log(600e3))(random);
    s.pictures.push_back({static_cast<int>(std::exp(log_size)), chance(random, 0.2)});
  }
  // Slower links than in draw: a 600,000 byte picture takes about 0.6 s at the lowest rate, which
  // leaves time for a fault to strike in mid-transfer.
  s.osc_rate = std::uniform_real_distribution<double>(1e6, 10e6)(random);
  s.host_rate = std::uniform_real_distribution<double>(1e6, 10e6)(random);
  // Each party in turn, from one the seed picks; a run now and then
  // without a fault.
  int first = uniform(random, 0, parties - 1);
  // The party depends on the run number alone, so a run left without a fault does not shift the
  // turns. Starting from party 2 of 4, the six runs take 2, 3, 0, 1, 2, 3.
  for (int run = 0; run < fault_runs; ++run) {
    if (chance(random, 0.15)) continue;
    auto party = static_cast<party_id>((first + run) % parties);
    // Somewhere among the party's requests of a whole copy.
    int requests = party == backend_party      ? 30
                   : party == mapillary_party  ? 1 + count / 10
                   : party == image_host_party ? count - 1
                                               : count + 1;
    // Initialisers in braces are evaluated left to right, which keeps these draws in order; as
    // function arguments their order would be unspecified.
    net_fault f{run + 1,
                party,
                static_cast<net_kind>(uniform(random, 0, net_kinds - 1)),
                uniform(random, 0, requests),
                uniform(random, 0, 300),
                0};
    switch (f.what) {
      // Within and beyond the retry budgets, which the test build's time
      // limits (a second or more) and pauses (a hundredth) spend in about
      // 5 to 30 s.
      case blackhole:
        f.length_ms = uniform(random, 1000, 30000);
        break;
      case resets:
        f.length_ms = uniform(random, 100, 8000);
        break;
      case partition:
        f.length_ms = uniform(random, 1000, 40000);
        break;
      default:
        f.length_ms = uniform(random, 2000, 30000);
        f.percent = uniform(random, 5, 20);
        break;
    }
    s.net_faults.push_back(f);
  }
  return s;
}

// Reads like "loss of 12 % on the backend's path, from 40 ms after its 5th request for 9000 ms".
std::string describe(const net_fault& f) {
  std::ostringstream out;
  out << net_kind_names[f.what];
  if (f.what == loss) out << " of " << f.percent << " %";
  out << " on the " << party_names[f.party] << "'s path, from " << f.start_ms << " ms after its "
      << f.nth << (f.nth == 1 ? "st" : "th") << " request for " << f.length_ms << " ms";
  return out.str();
}

fault make_fault(const burst& b, const std::string& image_bytes) {
  fault f;
  switch (b.what) {
    case dropped:
      // The body is set first and the mishap changed afterwards, since reply builds a whole fault.
      // The client gets at most the first half of the picture.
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
      // The parity of the offset picks the status, 500 for offset 4 and 502 for offset 3, so no
      // generator is needed and a burst yields the same fault each time.
      f = openstreetcam::outage(b.offset % 2 == 0 ? 500 : 502);
      if (b.route == listing || b.route == model)
        f = fault::reply(503, "{\"message\":\"Internal server error.\"}", "application/json");
      break;
    case truncated:
      f = fault::truncated();
      break;
    case malformed:
      // All of these carry status 200, so only the body can give the failure away.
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
  // Set last because the cases above assign a new fault as a whole and would wipe an earlier
  // value.
  f.kind = kind_names[b.what];
  return f;
}

// Five 5xx from offset 3 on the listing route read "mapillary listing: requests 3 to 7, 5 x 5xx,
// beyond the budget". A length equal to the budget already counts as beyond, which matches the
// longer range in draw.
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
  // Tested first because routes is one past the last row of route_table and must not index it.
  if (k.route == routes) out << k.delay_ms << " ms after the start";
  else out << k.delay_ms << " ms after request " << k.nth << " of " << route_table[k.route].name;
  return out.str();
}

}  // namespace chaos
