// A hardware watchpoint that calls a function on the thread that wrote to
// a watched address, right after the write and before that thread goes
// on. For the rules between two stores in a row of one thread (a count
// raised before a flag, a buffer freed before a count), which no other
// thread could ever see apart by looking.
#pragma once

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifndef TRAP_PERF
#define TRAP_PERF 6  // a perf event with sigtrap set, as the kernel names it
#endif

namespace support {

class write_watch {
 public:
  // Watches length bytes (1, 2, 4 or 8, aligned) at address in this thread
  // and in the threads it starts from now on; on_write runs in a signal
  // handler, so it may only read and store plain values.
  write_watch(const void* address, size_t length, void (*on_write)()) {
    if (watched_ != nullptr) return;  // one at a time
    struct sigaction trap {};
    trap.sa_sigaction = &write_watch::on_trap;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    if (sigaction(SIGTRAP, &trap, &previous_) != 0) return;
    on_write_ = on_write;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = HW_BREAKPOINT_W;
    attr.bp_addr = reinterpret_cast<uintptr_t>(address);
    attr.bp_len = length;
    attr.sample_period = 1;
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    attr.inherit = 1;
    attr.inherit_thread = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
      sigaction(SIGTRAP, &previous_, nullptr);
      return;
    }
    watched_ = this;
  }
  ~write_watch() {
    if (watched_ != this) return;
    close(fd_);
    sigaction(SIGTRAP, &previous_, nullptr);
    watched_ = nullptr;
  }
  write_watch(const write_watch&) = delete;
  write_watch& operator=(const write_watch&) = delete;

  // False where the system gives no hardware watchpoint to this process.
  bool armed() const { return watched_ == this; }

 private:
  static void on_trap(int, siginfo_t* info, void*) {
    if (info->si_code == TRAP_PERF && on_write_ != nullptr) on_write_();
  }

  static inline write_watch* watched_ = nullptr;
  static inline void (*on_write_)() = nullptr;
  int fd_ = -1;
  struct sigaction previous_ {};
};

}  // namespace support
