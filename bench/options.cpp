// The benchmark's command line.
#include "options.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "standins/service.hpp"

namespace bench {

// Starts from the defaults in the struct and lets each option overwrite its field, so a repeated
// option keeps its last value. Ranges are checked after the loop, which makes the order of options
// irrelevant. Bad input leaves as an exception, from here or from the std::sto* conversions, and
// main reports it.
options parse(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i onto it, so that the loop does not read it as an option:
    // with "--images 10" at i = 1, i becomes 2 and the loop goes on at 3.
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
    else if (a == "--workers") {
      // The given list replaces the default counts instead of extending them.
      opt.workers.clear();
      std::istringstream list(value());
      // An empty piece, as in "1,,2", makes std::stoi throw; a trailing comma adds nothing.
      for (std::string w; std::getline(list, w, ',');) opt.workers.push_back(std::stoi(w));
    } else if (a == "--capacity-images") opt.capacity_images = std::stoi(value());
    else if (a == "--capacity-size") opt.capacity_size = std::stoul(value());
    else if (a == "--link-up") opt.link_up = std::stod(value()) * 1e6;
    else if (a == "--link-down") opt.link_down = std::stod(value()) * 1e6;
    else if (a == "--photo-time") opt.photo_time = std::chrono::milliseconds(std::stoi(value()));
    else if (a == "--file-time") opt.file_time = std::chrono::milliseconds(std::stoi(value()));
    else if (a == "--delay-images") {
      // Unlike the worker counts these lengths are not sorted later, so the delay rows run in the
      // order given.
      opt.delay_images.clear();
      std::istringstream list(value());
      for (std::string n; std::getline(list, n, ',');) opt.delay_images.push_back(std::stoi(n));
    } else if (a == "--delay-size") opt.delay_size = std::stoul(value());
    else if (a == "--delay-up") opt.delay_up = std::stod(value()) * 1e3;
    else if (a == "--delay-down") opt.delay_down = std::stod(value()) * 1e3;
    else if (a == "--fleet-workers") opt.fleet_workers = std::stoi(value());
    else if (a == "--fleet-images") opt.fleet_images = std::stoi(value());
    else if (a == "--fleet-rounds") opt.fleet_rounds = std::stoi(value());
    else if (a == "--fleet-size") opt.fleet_size = std::stoul(value());
    else throw std::runtime_error("unknown option " + a);
  }
#ifdef QUORVEL_TESTABLE_BINARY
  // The built-in path only fills a gap: --binary on the command line wins.
  if (opt.binary.empty()) opt.binary = QUORVEL_TESTABLE_BINARY;
#endif
  if (opt.binary.empty()) throw std::runtime_error("--binary is required");
  if (opt.fleet_workers < 1 || opt.fleet_workers > 4096 || opt.fleet_images < 1 ||
      opt.fleet_rounds < 1 || opt.fleet_size < 5)
    throw std::runtime_error("the fleet row takes 1 to 4096 workers and images of 5 bytes or more");
  if (opt.images < 1 || opt.size < 5 || opt.capacity_images < 1 || opt.capacity_size < 5)
    throw std::runtime_error("need at least 1 image of 5 bytes");
  if (opt.link_up <= 0 || opt.link_down <= 0) throw std::runtime_error("the link needs a rate");
  // Once sorted, the first and last counts bound all the others, so the check below needs only
  // those two: "8,2,4" becomes 2, 4, 8. The capacity rows also run in this ascending order.
  std::sort(opt.workers.begin(), opt.workers.end());
  // Each worker keeps one connection to each stand-in, each connection one
  // of its threads; with more, the figures would measure the stand-in.
  if (opt.workers.empty() || opt.workers.front() < 1 ||
      opt.workers.back() > static_cast<int>(standin::service::threads / 2))
    throw std::runtime_error("--workers takes 1 to " +
                             std::to_string(standin::service::threads / 2) + " workers a row");
  // Both paths are fixed against the current directory here, so they mean the same from wherever
  // they are used later. A bare program name is therefore taken as a file in this directory and
  // not searched for in PATH.
  opt.binary = fs::absolute(opt.binary).string();
  opt.out = fs::absolute(opt.out);
  return opt;
}

}  // namespace bench
