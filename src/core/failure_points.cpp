/*
 * Both routines look up the installed test hook afresh at each call; without one, nothing fails
 * and no thread is held.
 */
#include "core/failure_points.hpp"

#include "core/test_hooks.hpp"

namespace quorvel {

bool fails_here(failure_point point) {
  failure_chooser chooser = installed_failure_chooser();
  return chooser != nullptr && chooser(point);
}

void hold_at(held_step step, const run_state* run, const char* path) {
  step_holder holder = installed_step_holder();
  if (holder != nullptr) holder(step, run, path);
}

}  // namespace quorvel
