#include "support/library.hpp"

#include <unistd.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/pause.hpp"
#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "support/process.hpp"

namespace support {

namespace {

// Every test, and every worker process it starts, runs thirteen and a half
// hours east of UTC, so that a local time taken for UTC, or UTC for local
// time, shows in hours, minutes and dates. Set before main, before any
// thread exists.
[[maybe_unused]] const bool far_from_utc = [] {
  // POSIX counts offsets west of UTC as positive, hence the minus sign: noon UTC is 01:30 the next
  // day here.
  setenv("TZ", "<+1330>-13:30", 1);
  tzset();
  return true;
}();

std::mutex pauses_mutex;
std::vector<long> taken;

void counted_pause(std::chrono::milliseconds duration) {
  {
    std::lock_guard<std::mutex> lock(pauses_mutex);
    taken.push_back(static_cast<long>(duration.count()));
  }
  // Sleeps a hundredth of the time asked, 50 ms for 5000, and outside the lock, so that other
  // threads can record or query pauses meanwhile.
  quorvel::sleep_in_pause(std::chrono::microseconds(duration.count() * 10));
}

}  // namespace

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    quorvel::set_pause_function(counted_pause);
  });
}

std::vector<long> pauses_taken() {
  std::lock_guard<std::mutex> lock(pauses_mutex);
  return taken;
}

int pauses_of(long ms) {
  std::lock_guard<std::mutex> lock(pauses_mutex);
  int n = 0;
  for (long t : taken) n += t == ms;
  return n;
}

void clear_pauses() {
  std::lock_guard<std::mutex> lock(pauses_mutex);
  taken.clear();
}

log_capture::log_capture() {
  char pattern[] = "/tmp/quorvel-log-XXXXXX";
  int fd = mkstemp(pattern);
  path_ = pattern;
  quorvel::logfile = fdopen(fd, "w");
}

log_capture::~log_capture() {
  // Held across both steps, so that a thread holding this mutex cannot find logfile closed but not
  // yet null.
  std::lock_guard<std::mutex> lock(quorvel::printf_mutex);
  std::fclose(quorvel::logfile);
  quorvel::logfile = nullptr;
  unlink(path_.c_str());
}

std::string log_capture::text() const { return read_file(path_); }

void make_table(quorvel::run_state& run, const std::vector<standin::image>& list) {
  auto n = static_cast<int32_t>(list.size());
  run.progress_images_discovered = n;
  run.images = std::make_unique<quorvel::image_entry[]>(list.size());
  for (int32_t i = 0; i < n; ++i) {
    quorvel::image_entry& entry = run.images[i];
    list[i].key.copy(entry.key, sizeof entry.key - 1);
    list[i].cas.copy(entry.cas, sizeof entry.cas - 1);
    list[i].lon.copy(entry.lon, sizeof entry.lon - 1);
    list[i].lat.copy(entry.lat, sizeof entry.lat - 1);
  }
}

}  // namespace support
