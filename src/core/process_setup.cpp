#include "core/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.hpp"
#include "core/output_sink.hpp"

namespace quorvel {

void prepare_process() {
  signal(SIGPIPE, SIG_IGN);
  // open() takes the lowest free descriptor: the loop fills the closed
  // standard ones in order and stops at the first that was open.
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > 2) {
      close(fd);
      break;
    }
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  choose_output_way();
  take_utc_offset();
}

}  // namespace quorvel
