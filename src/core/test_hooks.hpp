// Every hook of the test build, in one room. The test build (the tests'
// library fixtures and quorvel_testable) sets them; the shipped binary
// calls none of the setters below, so that it waits the stated pauses,
// fails nowhere on purpose, holds no step, keeps its time limits and the
// system's store of authorities, and talks to the endpoints fixed when it
// was built. The library only reads them where they apply (pause_for,
// fails_here, hold_at, the handle profiles, the endpoints' accessors);
// unset, each reads as the shipped behaviour.
//
// A setter that points to what it publishes stores with release and is
// loaded with acquire; the time-limit divisor is a plain figure: relaxed.
// The endpoints are aimed before any worker starts, like the rest of what
// the supervisor alone writes then.
#pragma once

#include <chrono>
#include <string>

#include "core/failure_points.hpp"

namespace quorvel {

// Pauses: a replacement for every fixed pause of core/pause.hpp, which
// waits through sleep_in_pause; null for the stated times.
using pause_function = void (*)(std::chrono::milliseconds);
void set_pause_function(pause_function replacement);
pause_function installed_pause_function();

// The clock that tells a stop signal sent twice from a second stop, in
// milliseconds. It is read in the signal handler, so a replacement must be
// safe there; null for the monotonic clock.
using stop_clock_function = long long (*)();
void set_stop_clock(stop_clock_function clock);
stop_clock_function installed_stop_clock();

// Failures: decides for each pass through a point whether it fails; null
// for none.
using failure_chooser = bool (*)(failure_point);
void set_failure_chooser(failure_chooser chooser);
failure_chooser installed_failure_chooser();

// Held steps: what the test build does at each step; null for nothing.
// run is the run the step belongs to, null where hold_at names none; path
// is the log file's name at held_step::log_file_absent, null at the others.
using step_holder = void (*)(held_step step, const run_state* run, const char* path);
void set_step_holder(step_holder holder);
step_holder installed_step_holder();

// Divides the handle profiles' time limits, down to one second at the
// least, so that tests of the whole binary meet a stalled server in
// seconds; 1 unless set.
void set_time_limit_divisor(long divisor);
long time_limit_divisor();

// Makes every later handle trust only the authorities in the file at path
// (PEM) instead of the system's store, with the usual certificate and
// host-name checks; for tests over TLS. Null unless set.
void set_ca_file(const std::string& path);
const char* trusted_ca_file();

// Aims an endpoint (scheme://host[:port]) at a stand-in instead of what
// the build fixed; the coordinating service's worker path is added to its
// address. An empty address aims it back.
void aim_mapillary_api(const std::string& base);
void aim_openstreetcam_api(const std::string& base);
void aim_backend(const std::string& base);
// The aimed address, or null when the endpoint is as built; read by the
// accessors of core/state.hpp.
const std::string* aimed_mapillary_api();
const std::string* aimed_openstreetcam_api();
const std::string* aimed_backend_url();

}  // namespace quorvel
