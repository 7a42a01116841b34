// The capacity rows. Each row starts its workers at once, each copying its
// own sequence to its own destination sequence, against stand-ins that take
// a server time for each photo and each file and sit behind one link, a
// bottleneck for each direction shared by every connection of every worker.
#pragma once

#include <cstddef>
#include <vector>

#include "options.hpp"

namespace bench {

// What one worker can reach when it pays each photo's server time and its
// transfer at the whole link's rate, one request at a time on each side of
// its two-stage pipeline: a download takes d, an upload u, and n images
// take max(n d + u, d + n u).
struct one_at_a_time {
  double download = 0, upload = 0;  // seconds per image
  double time = 0;                  // seconds for the images of one worker
  double rate = 0;                  // bytes per second
};

one_at_a_time one_at_a_time_bound(const options& opt);

// Photo bytes can cross no faster than the slower direction of the link.
double link_bound(const options& opt);

struct capacity_row {
  int workers = 0;
  double span = 0;                         // first link request of any worker to the last closing
  double aggregate = 0;                    // bytes per second, all workers
  double worker_min = 0, worker_mean = 0;  // each worker's own rate, bytes per second
  double ratio_min = 0, ratio_mean = 0;    // each worker's time against the bound's
  long rss_max_kib = 0, rss_mean_kib = 0;
  double cpu = 0;                     // all workers, whole processes
  size_t connections = 0;             // most kept open at once on one service
  long threads = 0, descriptors = 0;  // the most of one worker at once
};

capacity_row measure_capacity(const options& opt, int n_workers);

// The peak of one worker whose images are tiny, all else as in the rows.
long capacity_base_rss(const options& opt);

void print_capacity(const options& opt, const std::vector<capacity_row>& rows, long base_kib);

}  // namespace bench
