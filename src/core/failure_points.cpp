#include "core/failure_points.hpp"

#include <atomic>

namespace quorvel {

namespace {
std::atomic<failure_chooser> chooser_in_use{nullptr};
std::atomic<step_holder> holder_in_use{nullptr};
}

void set_failure_chooser(failure_chooser chooser) {
  chooser_in_use.store(chooser, std::memory_order_release);
}

bool fails_here(failure_point point) {
  failure_chooser chooser = chooser_in_use.load(std::memory_order_acquire);
  return chooser != nullptr && chooser(point);
}

void set_step_holder(step_holder holder) {
  holder_in_use.store(holder, std::memory_order_release);
}

void hold_at(held_step step) {
  step_holder holder = holder_in_use.load(std::memory_order_acquire);
  if (holder != nullptr) holder(step);
}

}  // namespace quorvel
