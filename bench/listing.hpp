// The listing rows: the peak memory of a worker whose listing names as
// many images as it takes, against one of a single image and one a single
// image past the ceiling.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace bench {

struct listing_row {
  std::string name;
  int images = 0;
  size_t reply_bytes = 0;
  long max_rss_kib = 0;
  bool parsed = false;  // the worker logged "[sequence] Parsed"
};

std::vector<listing_row> measure_listings(const options& opt);

void print_listings(const std::vector<listing_row>& rows);

}  // namespace bench
