/*
 * Checks the rule that marks an image as a sphere and the byte limits of a run's text fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/state.hpp"

namespace {

// The width must be exactly twice a positive height: 800 is 2 x 400, while 0x0 and -800x-400 keep
// the ratio and are still refused.
TEST(State, SphericalRule) {
  quorvel::image_entry e{};
  struct {
    int32_t w, h;
    bool sphere;
  } rows[] = {{800, 400, true},  {800, 600, false}, {0, 0, false},
              {801, 400, false}, {0, -0, false},    {-800, -400, false}};
  for (auto r : rows) {
    e.width = r.w;
    e.height = r.h;
    EXPECT_EQ(quorvel::is_spherical(e), r.sphere) << r.w << "x" << r.h;
  }
}

// The texts are cut to their fields, never inside a UTF-8 character.
TEST(State, TextsAreCutToTheirFields) {
  quorvel::run_state run;
  run.set_last_error("Failed to " + std::string(2000, 'x'));
  EXPECT_EQ(run.copy_last_error().size(), 1023u);
  // 7 + 1014 bytes make 1021; the three-byte character would end at 1024, one past the limit of
  // 1023, so it goes whole.
  run.set_last_error("Failed " + std::string(1014, 'x') + "\xe2\x82\xac");
  EXPECT_EQ(run.copy_last_error(), "Failed " + std::string(1014, 'x'));
  run.clear_last_error();
  EXPECT_EQ(run.copy_last_error(), "");
  run.set_openstreetcam_sequence_id(std::string(40, '7'));
  EXPECT_EQ(run.copy_openstreetcam_sequence_id(), std::string(31, '7'));
}

}  // namespace
