// The four stand-in services and a scratch directory to run the worker in,
// with the worker's options aimed at them: what the tests that run the
// worker binary against the services share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/backend.hpp"
#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"

namespace support {

// What a copy checked complete must also show.
struct copy_check {
  bool sent_once = true;      // see stand_ins::expect_photos
  bool only_sequence = true;  // the destination holds no other sequence
};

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

  // The photo of images[i]: its path at the image host, the bytes served.
  std::string image_path(int i) const {
    return standin::path_of(api.address_of(images[static_cast<size_t>(i)]));
  }
  std::string bytes_of(int i) const { return host.expected(image_path(i)); }

  // s holds the photos of images from first on, each once at its index,
  // byte for byte, and was closed once.
  // sent_once: no photo was sent twice either (a run killed or cut off
  // mid-upload may send one again).
  void expect_photos(const standin::stored_sequence& s, size_t first = 0,
                     bool sent_once = true) const {
    EXPECT_EQ(s.closings, 1);
    ASSERT_EQ(s.photos.size(), images.size() - first);
    for (size_t i = first; i < images.size(); ++i) {
      SCOPED_TRACE(i);
      int index = static_cast<int>(i);
      ASSERT_EQ(s.photos.count(index), 1u);
      EXPECT_EQ(s.photos.at(index).digest, standin::digest_of(bytes_of(index)));
      if (sent_once) {
        EXPECT_EQ(s.photos.at(index).uploads, 1);
      }
    }
  }

  // The last report is a finished success with every photo uploaded, and
  // the sequence it names holds them all (see expect_photos).
  void expect_complete_copy(copy_check check = {}) const {
    auto reports = backend.reports();
    ASSERT_FALSE(reports.empty());
    const auto& last = reports.back();
    EXPECT_EQ(last.finished, 1);
    EXPECT_EQ(last.success, 1);
    EXPECT_EQ(last.progress.value("images_uploaded", -1), static_cast<int>(images.size()));
    if (check.only_sequence) {
      EXPECT_EQ(osc.sequences().size(), 1u);
    }
    auto s = osc.sequence(last.progress.value("osc_sequence_id", ""));
    ASSERT_TRUE(s.has_value());
    expect_photos(*s, 0, check.sent_once);
  }

  scratch_dir dir;
  standin::backend backend;
  standin::image_host host;
  standin::mapillary api;
  standin::openstreetcam osc;
  // The source sequence's images, as the fixture lists them at the api.
  std::vector<standin::image> images;
  // Where the worker reaches Mapillary and OpenStreetCam instead of the
  // stand-ins themselves (a TLS front, an address of another scheme);
  // empty: the stand-ins.
  std::string mapillary_base;
  std::string openstreetcam_base;
};

}  // namespace support
