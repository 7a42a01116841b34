// What a finished copy must leave at the destination, for the tests that
// run the worker binary against the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"

namespace support {

// The photos of images from first on, each stored once at its index, byte
// for byte as the image host served it, in a sequence closed once.
inline void expect_photos_once(const standin::stored_sequence& s,
                               const std::vector<standin::image>& images,
                               const standin::mapillary& api, const standin::image_host& host,
                               size_t first = 0) {
  EXPECT_EQ(s.closings, 1);
  ASSERT_EQ(s.photos.size(), images.size() - first);
  for (size_t i = first; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    int index = static_cast<int>(i);
    ASSERT_EQ(s.photos.count(index), 1u);
    EXPECT_EQ(s.photos.at(index).digest,
              standin::digest_of(host.expected(standin::path_of(api.address_of(images[i])))));
    EXPECT_EQ(s.photos.at(index).uploads, 1);
  }
}

// The destination holds one sequence, with every photo once.
inline void expect_one_complete_sequence(const standin::openstreetcam& osc,
                                         const std::vector<standin::image>& images,
                                         const standin::mapillary& api,
                                         const standin::image_host& host) {
  auto sequences = osc.sequences();
  ASSERT_EQ(sequences.size(), 1u);
  expect_photos_once(sequences[0], images, api, host);
}

}  // namespace support
