// Helpers for tests that call the library's functions in this process.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "standins/mapillary.hpp"

namespace support {

// curl initialised, pauses counted and shortened to almost nothing. Safe
// to call more than once.
void init_library();

// The pauses taken since the last clear, in milliseconds, in order.
std::vector<long> pauses_taken();
int pauses_of(long ms);
void clear_pauses();

// The image table of run as a listing of these images leaves it: key,
// angle and coordinates of each, nothing resolved or downloaded.
void make_table(quorvel::run_state& run, const std::vector<standin::image>& list);

// Points logfile at a scratch file for the lifetime of the object.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  std::string text() const;  // every line logged so far

 private:
  std::string path_;
};

// Waits until pred() holds or the timeout passes; returns pred(), which
// the caller must look at: a wait that ran out is a failure, not a go-ahead.
template <class Pred>
[[nodiscard]] bool eventually(Pred pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace support
