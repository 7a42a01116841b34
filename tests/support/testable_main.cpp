// The worker binary as the tests run it: the same library and entry point
// as quorvel, but its endpoints and pauses come from the environment, so a
// test can aim it at stand-ins and count its pauses without waiting them.
//   QUORVEL_TEST_BACKEND, QUORVEL_TEST_MAPILLARY, QUORVEL_TEST_OPENSTREETCAM
//   QUORVEL_TEST_PAUSE_DIVISOR  pauses are divided by it (default 100)
//   QUORVEL_TEST_TIME_DIVISOR   the handles' time limits are divided by it
//   QUORVEL_TEST_CA_FILE        PEM file of the only authorities trusted over
//                               TLS (default: the system's store)
// Every pause is written to standard error as "[pause] <ms>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "core/state.hpp"
#include "core/supervisor.hpp"
#include "http/handles.hpp"

namespace {

long divisor = 100;

void short_pause(std::chrono::milliseconds duration) {
  std::fprintf(stderr, "[pause] %lld\n", static_cast<long long>(duration.count()));
  std::this_thread::sleep_for(std::chrono::microseconds(duration.count() * 1000 / divisor));
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::prepare_process();
  if (const char* v = std::getenv("QUORVEL_TEST_BACKEND"))
    quorvel::backend_url = std::string(v) + "/lumicart/workers_backend.php?task=quorvel";
  if (const char* v = std::getenv("QUORVEL_TEST_MAPILLARY")) quorvel::mapillary_api_base = v;
  if (const char* v = std::getenv("QUORVEL_TEST_OPENSTREETCAM"))
    quorvel::openstreetcam_api_base = v;
  if (const char* v = std::getenv("QUORVEL_TEST_PAUSE_DIVISOR")) divisor = std::atol(v);
  if (divisor <= 0) divisor = 1;
  quorvel::set_pause_function(short_pause);
  if (const char* v = std::getenv("QUORVEL_TEST_TIME_DIVISOR"))
    quorvel::set_time_limit_divisor(std::atol(v));
  if (const char* v = std::getenv("QUORVEL_TEST_CA_FILE"); v != nullptr && *v != '\0')
    quorvel::set_ca_file(v);
  quorvel::end_process(quorvel::run_worker(argc, argv));
}
