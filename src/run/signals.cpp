#include "run/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <ctime>

#include "core/log.hpp"
#include "core/state.hpp"
#include "core/test_hooks.hpp"

namespace quorvel {

namespace {

// The signals that stop a run gracefully.
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// When the first stop signal came, by the stop clock; unset until then.
constexpr long long unset = LLONG_MIN;
std::atomic<long long> first_stop_at{unset};
// GNU timeout sends its signal to the worker and again to the worker's
// process group, and a shell's kill may meet a supervisor's: the same
// signal again within this time is the same stop.
constexpr long long same_stop_ms = 1000;

long long stop_clock_ms() {
  stop_clock_function replacement = installed_stop_clock();
  if (replacement != nullptr) return replacement();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The first stop signal only asks for a stop, which the main thread reads
// between its requests and pauses, and which aborts its request in flight.
// A second one ends the process at once, by that signal, so that a parent
// sees a killed process and not the status of a graceful stop. Only calls
// that are safe in a handler, whichever thread the signal interrupts.
void on_stop_signal(int signal) {
  long long now = stop_clock_ms();
  int first = 0;
  if (stop_signal.compare_exchange_strong(first, signal, std::memory_order_relaxed)) {
    first_stop_at.store(now, std::memory_order_relaxed);
    return;
  }
  // Unset: the first is being taken on another thread at this moment.
  long long first_at = first_stop_at.load(std::memory_order_relaxed);
  if (signal == first && (first_at == unset || now - first_at < same_stop_ms)) return;
  // "[main_loop] Second signal 15, ending at once", put together by hand:
  // nothing that formats is safe here.
  char message[64];
  size_t length = 0;
  auto put = [&](const char* text) {
    while (*text != '\0') message[length++] = *text++;
  };
  put("[main_loop] Second signal ");
  char digits[4] = {};
  int value = signal % 1000, width = value >= 100 ? 3 : value >= 10 ? 2 : 1;
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  put(digits);
  put(", ending at once\r\n");
  message[length] = '\0';
  log_from_signal_handler(message, priority::warning);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

void take_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : stop_signals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int signal : stop_signals) {
    // A signal that the parent ignores stays ignored: a hang-up under
    // nohup, an interrupt for a shell's background job.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

bool stop_requested() { return stop_signal.load(std::memory_order_relaxed) != 0; }

}  // namespace quorvel
