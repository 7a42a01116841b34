// The fleet row: many workers at once on one host against the sandbox, each
// copying its sequence into its own destination sequence, as a long
// rehearsal does; what each worker costs, and what the sandbox holds after.
#pragma once

#include <cstddef>
#include <vector>

#include "options.hpp"

namespace bench {

struct fleet_row {
  int round = 0;
  int workers = 0;
  double span = 0;  // the first launch to the last exit
  long rss_max_kib = 0, rss_mean_kib = 0;
  long threads = 0, descriptors = 0;  // the most of one worker at once
  double cpu = 0;                     // all workers, whole processes
  double megabytes = 0;               // photo bytes copied, all workers
  size_t closed = 0;                  // destination sequences complete and closed once
  long sandbox_growth_kib = 0;        // the sandbox's resident memory over the round
  size_t threads_each = 0;            // each service's answering threads
};

// Rounds of workers one after another against one sandbox.
std::vector<fleet_row> measure_fleet(const options& opt);

void print_fleet(const options& opt, const std::vector<fleet_row>& rows);

}  // namespace bench
