// What every row shares: the tests' four stand-ins with the images of one
// sequence, the worker's copy against them, a command's output, the
// timeline of what the stand-ins saw.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"
#include "sampler.hpp"
#include "standins/tls_front.hpp"
#include "support/stand_ins.hpp"

namespace bench {

constexpr const char* sequence_key = "BenchSequenceKey000001";
constexpr const char* osc_token = "osc-token";

// The four stand-ins of one run, the source holding n images of size bytes.
struct services : support::stand_ins {
  std::vector<standin::image> images;

  services(int n, size_t size);

  // Puts nginx with TLS in front of Mapillary, the image host and
  // OpenStreetCam; lumicart stays plain HTTP.
  void put_behind_tls();
  std::string osc_base() const {
    return openstreetcam_base.empty() ? osc.base() : openstreetcam_base;
  }
  std::string ca_file() const { return front ? front->ca_file() : ""; }

  // The worker's environment: aimed at the stand-ins (or the front), with
  // real pauses, for the 250 ms polls are part of what is measured.
  std::vector<std::string> environment() const;

  std::unique_ptr<standin::tls_front> front;  // last: stops before the stand-ins
};

// The worker's environment aimed at these stand-ins (or at the bases set
// in them), with real pauses.
std::vector<std::string> environment_of(const support::stand_ins& s);

std::vector<std::string> worker_args(const std::string& task);

worker_run copy_with_worker(const options& opt, services& s, const std::string& task);

// The final report says whether every image arrived.
bool reported_success(const standin::backend& lumicart);

// The peak of one worker whose images are tiny.
long base_rss(const options& opt);

// Runs a command without a shell and returns its standard output.
std::string capture(const std::vector<std::string>& command);

// Every request that reached the stand-ins, by arrival, for a look at how
// the two sides overlapped.
void write_timeline(const fs::path& file, clock_type::time_point origin,
                    const std::vector<std::pair<std::string, const standin::service*>>& parties);

}  // namespace bench
