// The four stand-in services and a scratch directory to run the worker in,
// with the worker's options aimed at them: what the tests that run the
// worker binary against the services share.
#pragma once

#include <string>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"

namespace support {

class stand_ins {
 public:
  // The image host serves files of image_bytes bytes each.
  explicit stand_ins(size_t image_bytes) : host(image_bytes), api(host.base()) {}

  // The test build of the worker with these arguments, run in dir, aimed at
  // the stand-ins (or at the bases set below), its pauses divided by
  // pause_divisor and its time limits by time_divisor (empty: the
  // profiles' own limits).
  run_options worker_options(std::vector<std::string> args, const std::string& pause_divisor,
                             const std::string& time_divisor = "") const {
    run_options options;
    options.args = std::move(args);
    options.cwd = dir.path();
    options.env = worker_environment(backend.base(),
                                     mapillary_base.empty() ? api.base() : mapillary_base,
                                     openstreetcam_base.empty() ? osc.base() : openstreetcam_base,
                                     pause_divisor);
    if (!time_divisor.empty()) options.env["QUORVEL_TEST_TIME_DIVISOR"] = time_divisor;
    return options;
  }

  scratch_dir dir;
  standin::backend backend;
  standin::image_host host;
  standin::mapillary api;
  standin::openstreetcam osc;
  // Where the worker reaches Mapillary and OpenStreetCam instead of the
  // stand-ins themselves (a TLS front, an address of another scheme);
  // empty: the stand-ins.
  std::string mapillary_base;
  std::string openstreetcam_base;
};

}  // namespace support
