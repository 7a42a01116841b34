// The worker binary as the tests run it: the same library and entry point
// as quorvel, but its endpoints and pauses come from the environment, so a
// test can aim it at stand-ins and count its pauses without waiting them.
// It changes the worker only through the hooks of core/test_hooks.hpp.
//   QUORVEL_TEST_BACKEND, QUORVEL_TEST_MAPILLARY, QUORVEL_TEST_OPENSTREETCAM
//   QUORVEL_TEST_PAUSE_DIVISOR  pauses are divided by it (default 100)
//   QUORVEL_TEST_TIME_DIVISOR   the handles' time limits are divided by it
//   QUORVEL_TEST_CA_FILE        PEM file of the only authorities trusted over
//                               TLS (default: the system's store)
//   QUORVEL_TEST_FAIL           "point:n,...": the nth pass (from 1) through each
//                               named failure point fails, as an allocation, a
//                               handle or a thread that cannot be had; each is
//                               written to standard error as "[fail] point n"
//   QUORVEL_TEST_HOLD_PAUSE     "<ms>" or "<ms>:<n>": the first (the nth)
//                               pause of that length lasts until a stop
//                               signal has come or a file named "release" is
//                               in the working directory; "[held] " and the
//                               text as given, on standard error, tell that
//                               it has begun
//   QUORVEL_TEST_HOLD_ENDED_LOOK  set: the supervisor's first look at the
//                               workers once the upload worker has ended
//                               waits until a stop signal has come (at most
//                               30 s); "[held] look" on standard error tells
//                               that it has begun
//   QUORVEL_TEST_HOLD_LAST_LOOK  set: the upload worker's first look at the
//                               last entry while it is not yet published
//                               waits, between its read of the download
//                               worker's flag and its read of the entry's,
//                               until the download worker has ended (at most
//                               30 s); "[held] last look" on standard error
//                               tells that it has begun
//   QUORVEL_TEST_AWAIT_UPLOADS  set: every pause of 1 s lasts until the upload
//                               worker has ended or a stop signal has come,
//                               so the wait for it after a failed download
//                               never runs out before it
//   QUORVEL_TEST_LATE_DOWNLOAD_END  set: the download worker clears its flag
//                               only once the main thread has begun to end
//                               the workers, which waits for that flag: the
//                               worker ends late, as on a loaded machine
//   QUORVEL_TEST_LATE_UPLOAD_END  set: the upload worker clears its flag
//                               only once the download worker has cleared
//                               its own (at most 30 s): the download worker
//                               ends first
//   QUORVEL_TEST_HOLD_START     set: the start, its stop signals taken, waits
//                               before the log file is made until a stop
//                               signal has come or a file named "release" is
//                               in the working directory (at most 30 s);
//                               "[held] start" on standard error tells that
//                               it has begun
//   QUORVEL_TEST_WOKEN_LOOKS    set: every pause of 250 ms lasts an hour unless
//                               it is woken, so a run ends only if each look
//                               ends when what it waits for happens
//   QUORVEL_TEST_HOLD_WORKERS_END  set: the main thread, once it has
//                               begun to end the run, makes a file named
//                               "held-workers-end" in the working directory
//                               and waits, before it tells the workers to
//                               end, until a file named "release" is there
//                               (at most 30 s)
//   QUORVEL_TEST_STOP_CLOCK     "still": the clock that tells a stop signal
//                               sent twice from a second stop never moves, so
//                               the same signal again is the same stop;
//                               "leaping": each of its readings is an hour
//                               after the last, so it never is
//   QUORVEL_TEST_LOG_RACE       a text: a start that finds no log file has it
//                               created with that text right after its
//                               existence test, as a start of the same task at
//                               the same moment would
// Every pause is written to standard error as "[pause] <ms>". A worker's
// thread still there when the process exits ends it with status 124 and
// "[unjoined] <thread name>" on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/failure_points.hpp"
#include "core/handover.hpp"
#include "core/pause.hpp"
#include "core/process_setup.hpp"
#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "http/handles.hpp"
#include "run/supervisor.hpp"
#include "run/workers.hpp"

namespace {

long divisor = 100;
// The run that the first held step named; a pause comes only after it.
std::atomic<const quorvel::run_state*> seen_run{nullptr};
long held_pause = -1;
long held_nth = 1;
std::string held_text;
std::atomic<long> held_length_passes{0};
bool hold_ended_look = false;
bool hold_last_look = false;
bool await_uploads = false;
bool woken_looks = false;
std::atomic<bool> pause_held{false};

void short_pause(std::chrono::milliseconds duration) {
  std::fprintf(stderr, "[pause] %lld\n", static_cast<long long>(duration.count()));
  if (duration.count() == held_pause && ++held_length_passes == held_nth &&
      !pause_held.exchange(true)) {
    std::fprintf(stderr, "[held] %s\n", held_text.c_str());
    struct stat released {};
    while (quorvel::stop_signal.load() == 0 && stat("release", &released) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  if (woken_looks && duration == std::chrono::milliseconds(250)) {
    quorvel::sleep_in_pause(std::chrono::hours(1));
    return;
  }
  if (await_uploads && duration == std::chrono::seconds(1)) {
    const quorvel::run_state* run = seen_run.load();
    while (quorvel::stop_signal.load() == 0 && run != nullptr &&
           run->thread_ul_running.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  quorvel::sleep_in_pause(std::chrono::microseconds(duration.count() * 1000 / divisor));
}

using quorvel::failure_point;

constexpr size_t point_count = quorvel::failure_point_count;
std::array<long, point_count> failing_pass{};  // 0: never
std::array<std::atomic<long>, point_count> passes{};

bool chosen_failure(failure_point point) {
  auto at = static_cast<size_t>(point);
  long pass = ++passes[at];
  if (pass != failing_pass[at]) return false;
  std::fprintf(stderr, "[fail] %s %ld\n", quorvel::failure_point_name(point), pass);
  return true;
}

// "reply:2,upload_form:1"
void choose_failures(const char* list) {
  std::string text(list);
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find(',', from);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(from, end - from);
    size_t colon = item.find(':');
    std::string name = item.substr(0, colon);
    long nth = colon == std::string::npos ? 1 : std::atol(item.c_str() + colon + 1);
    bool known = false;
    for (size_t i = 0; i < point_count; ++i)
      if (name == quorvel::failure_point_name(static_cast<failure_point>(i))) {
        failing_pass[i] = nth;
        known = true;
      }
    if (!known) {
      std::fprintf(stderr, "unknown failure point %s\n", name.c_str());
      std::exit(125);
    }
    from = end + 1;
  }
  quorvel::set_failure_chooser(chosen_failure);
}

// Readings of the stop clock, safe in a signal handler.
long long still_clock() { return 0; }
std::atomic<long long> leaps{0};
long long leaping_clock() { return leaps.fetch_add(3600 * 1000) + 3600 * 1000; }

const char* log_race_text = nullptr;

// Each side waits at most 30 s, so that a build that never reaches the
// other step still ends.
bool late_download_end = false;
bool late_upload_end = false;
bool hold_start = false;
bool hold_workers_end = false;
std::atomic<bool> workers_ending{false};

void wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A worker's thread that is still there once every worker should be
// joined: exit() would run the clean-ups beside it.
void refuse_unjoined_workers() {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("quorvel-", 0) != 0) continue;
    std::fprintf(stderr, "[unjoined] %s\n", name.c_str());
    std::_Exit(124);
  }
}

// A start that found no log file: another start of the same task makes it
// at that moment.
void make_log_file_elsewhere(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, log_race_text, std::strlen(log_race_text));
  (void)written;
  close(fd);
}

// The upload worker looks at the last entry of run, which is not yet
// published.
bool last_entry_awaited(const quorvel::run_state& run) {
  int32_t last = run.progress_images_discovered.load() - 1;
  return last >= 0 && quorvel::upload_position(run) == last && !quorvel::image_published(run, last);
}

void hold_step(quorvel::held_step step, const quorvel::run_state* run, const char* path) {
  using quorvel::held_step;
  if (run != nullptr) seen_run.store(run);
  if (step == held_step::log_file_absent && log_race_text != nullptr && path != nullptr) {
    make_log_file_elsewhere(path);
  } else if (step == held_step::log_file && hold_start) {
    std::fprintf(stderr, "[held] start\n");
    struct stat released {};
    wait_until([&] { return quorvel::stop_signal.load() != 0 || stat("release", &released) == 0; });
  } else if (step == held_step::download_worker_end && late_download_end) {
    wait_until([] { return workers_ending.load(); });
  } else if (step == held_step::upload_worker_end && late_upload_end) {
    wait_until([run] { return !run->thread_dl_running.load(std::memory_order_acquire); });
  } else if (step == held_step::workers_end && hold_workers_end) {
    std::ofstream marker("held-workers-end");
    struct stat released {};
    wait_until([&] { return stat("release", &released) == 0; });
  } else if (step == held_step::workers_end && late_download_end) {
    workers_ending.store(true);
    wait_until([run] { return !run->thread_dl_running.load(std::memory_order_acquire); });
  } else if (step == held_step::supervisor_look && hold_ended_look &&
             !run->thread_ul_running.load(std::memory_order_acquire)) {
    hold_ended_look = false;
    std::fprintf(stderr, "[held] look\n");
    wait_until([] { return quorvel::stop_signal.load() != 0; });
  } else if (step == held_step::upload_look && hold_last_look && last_entry_awaited(*run)) {
    hold_last_look = false;
    std::fprintf(stderr, "[held] last look\n");
    wait_until([run] { return !run->thread_dl_running.load(std::memory_order_acquire); });
  } else if (step == held_step::process_exit) {
    refuse_unjoined_workers();
  }
}
}  // namespace

int main(int argc, char** argv) {
  quorvel::prepare_process();
  if (const char* v = std::getenv("QUORVEL_TEST_BACKEND")) quorvel::aim_backend(v);
  if (const char* v = std::getenv("QUORVEL_TEST_MAPILLARY")) quorvel::aim_mapillary_api(v);
  if (const char* v = std::getenv("QUORVEL_TEST_OPENSTREETCAM")) quorvel::aim_openstreetcam_api(v);
  if (const char* v = std::getenv("QUORVEL_TEST_PAUSE_DIVISOR")) divisor = std::atol(v);
  if (divisor <= 0) divisor = 1;
  quorvel::set_pause_function(short_pause);
  if (const char* v = std::getenv("QUORVEL_TEST_STOP_CLOCK")) {
    if (std::strcmp(v, "still") == 0) quorvel::set_stop_clock(still_clock);
    if (std::strcmp(v, "leaping") == 0) quorvel::set_stop_clock(leaping_clock);
  }
  if (const char* v = std::getenv("QUORVEL_TEST_TIME_DIVISOR"))
    quorvel::set_time_limit_divisor(std::atol(v));
  if (const char* v = std::getenv("QUORVEL_TEST_CA_FILE"); v != nullptr && *v != '\0')
    quorvel::set_ca_file(v);
  if (const char* v = std::getenv("QUORVEL_TEST_FAIL"); v != nullptr && *v != '\0')
    choose_failures(v);
  if (const char* v = std::getenv("QUORVEL_TEST_HOLD_PAUSE")) {
    held_text = v;
    held_pause = std::atol(v);
    if (const char* nth = std::strchr(v, ':')) held_nth = std::atol(nth + 1);
  }
  hold_ended_look = std::getenv("QUORVEL_TEST_HOLD_ENDED_LOOK") != nullptr;
  hold_last_look = std::getenv("QUORVEL_TEST_HOLD_LAST_LOOK") != nullptr;
  await_uploads = std::getenv("QUORVEL_TEST_AWAIT_UPLOADS") != nullptr;
  woken_looks = std::getenv("QUORVEL_TEST_WOKEN_LOOKS") != nullptr;
  log_race_text = std::getenv("QUORVEL_TEST_LOG_RACE");
  late_download_end = std::getenv("QUORVEL_TEST_LATE_DOWNLOAD_END") != nullptr;
  late_upload_end = std::getenv("QUORVEL_TEST_LATE_UPLOAD_END") != nullptr;
  hold_start = std::getenv("QUORVEL_TEST_HOLD_START") != nullptr;
  hold_workers_end = std::getenv("QUORVEL_TEST_HOLD_WORKERS_END") != nullptr;
  quorvel::set_step_holder(hold_step);
  quorvel::end_process(quorvel::run_worker(argc, argv));
}
