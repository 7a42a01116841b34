// The regimes: one worker copying through stand-ins shaped for downloads
// and uploads, set against the pipeline's bound and the sequential copy.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "options.hpp"

namespace bench {

struct regime {
  std::string name;
  double download;   // bytes per second, image host to worker
  double upload;     // bytes per second, worker to OpenStreetCam
  bool tls = false;  // through nginx with TLS and HTTP/2, as in production
};

struct result {
  regime shape;
  int status = -1;
  double bound = 0, copy = 0, wall = 0, sequential = 0;
  double curl_bound = 0;
  double sum_downloads = 0, sum_uploads = 0;        // curl's
  double worker_downloads = 0, worker_uploads = 0;  // as the worker logged them
  double sequential_wall = 0;
  double cpu_copy = 0, cpu_total = 0;
  long max_rss_kib = 0;
  bool complete = false;
};

result measure(const options& opt, const regime& r);

void print_table(const options& opt, const std::vector<result>& results, long base_kib);

}  // namespace bench
