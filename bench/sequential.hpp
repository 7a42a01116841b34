// The sequential baseline: the same images copied one at a time with the
// curl command, and the pipeline's bound from transfer times.
#pragma once

#include <string>
#include <vector>

#include "options.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"

namespace bench {

struct sequential_copy {
  std::vector<double> downloads, uploads;  // curl's time_total of each transfer
  double wall = 0;                         // the whole loop, curl's start-up included
};

// Each image downloaded with curl into a file, then uploaded from it.
sequential_copy copy_with_curl(const std::vector<standin::image>& images,
                               const standin::mapillary& api, standin::openstreetcam& osc,
                               const std::string& osc_base, const std::string& ca_file,
                               const fs::path& dir);

// The transfer times that the worker logged, in order:
// "[dl] 3/40, 1500000 bytes in 0.074s ...".
std::vector<double> logged_times(const fs::path& log, const std::string& tag);

// The shortest time in which a two-stage pipeline can move these images:
// either side's transfers back to back, plus the other side's first or last.
double pipeline_bound(const std::vector<double>& downloads, const std::vector<double>& uploads);

double sum(const std::vector<double>& v);

}  // namespace bench
