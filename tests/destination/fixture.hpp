// A hand-made image table and an OpenStreetCam stand-in for the tests of
// the destination side.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/handover.hpp"
#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace fixture {

// A small JPEG-looking file that differs per index and holds NUL bytes.
inline std::string photo_bytes(int index) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  for (int i = 0; i < 700 + 37 * index; ++i) bytes += static_cast<char>((i * (index + 3)) % 256);
  bytes += "\xFF\xD9";
  return bytes;
}

// n listed and resolved entries, 4000 by 3000 pixels, none downloaded yet.
inline void make_resolved_table(quorvel::run_state& run, int n) {
  support::make_table(run, standin::make_images(n, 17));
  for (int i = 0; i < n; ++i) {
    quorvel::image_entry& e = run.images[i];
    e.width = 4000;
    e.height = 3000;
    std::snprintf(e.captured_at, sizeof e.captured_at, "2019-07-21 14:%02i:25", i % 60);
  }
}

// Fills entry index as the download worker would and publishes it.
inline void deliver(quorvel::run_state& run, int index) {
  run.images[index].data = photo_bytes(index);
  quorvel::publish_image(run, index);
}

class Destination : public testing::Test {
 protected:
  void SetUp() override {
    support::init_library();
    quorvel::aim_openstreetcam_api(osc.base());
    fresh_run();
  }

  // A run as a new start makes it, with its request.
  void fresh_run() {
    run_ = std::make_unique<quorvel::run_state>();
    run().request.openstreetcam_key = "osc-token";
    run().request.mapillary_sequence = "LMlIPUNhaj24h_q9v4ArNw";
  }
  quorvel::run_state& run() { return *run_; }

  std::unique_ptr<quorvel::run_state> run_;

  standin::openstreetcam osc;
  support::log_capture capture;
};

}  // namespace fixture
