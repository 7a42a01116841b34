// Every fixed pause of the system goes through here, so that the test
// build can shorten and count them; the shipped binary waits the stated
// times.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel {

// Waits duration, or what the test build's replacement does instead
// (core/test_hooks.hpp).
void pause_for(std::chrono::milliseconds duration);

// A pause that ends early once woken() holds: it is checked at the start
// and after every wake_pauses(), which whoever changes what it tests calls
// after the change. A polling loop thus sees a worker end at once rather
// than at its next look.
void pause_for(std::chrono::milliseconds duration, const std::function<bool()>& woken);
void wake_pauses();
// How a replacement waits: time, or less when the pause it stands for is
// woken.
void sleep_in_pause(std::chrono::microseconds time);

}  // namespace quorvel
