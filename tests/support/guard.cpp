/*
 * Builds the abstract Unix socket address that belongs to a directory and task, and runs a child
 * process that occupies such an address until it is killed.
 */
#include "support/guard.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>

namespace support {

sockaddr_un guard_address(const std::string& dir, const std::string& task) {
  struct stat here {};
  stat(dir.c_str(), &here);
  // Device and inode, not the path, so two paths to one directory give the same name.
  std::string name = "quorvel/" + (std::ostringstream() << std::hex << here.st_dev).str() + ":" +
                     (std::ostringstream() << std::hex << here.st_ino).str() + "/=" + task;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte stays zero, which puts the name in Linux's abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return address;
}

socklen_t guard_length(const sockaddr_un& address) {
  // Every byte within the length counts in an abstract name, so the trailing zeros must stay out.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                std::strlen(address.sun_path + 1));
}

guard_squatter::guard_squatter(const sockaddr_un& address, bool listening) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Group first: after setuid the child could no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), guard_length(address)) != 0) _exit(3);
    if (listening && listen(fd, 1) != 0) _exit(4);
    if (write(ready[1], "", 1) != 1) _exit(5);
    for (;;) pause();
  }
  // With this end closed, a child that exits early makes the read return 0, not block.
  close(ready[1]);
  char byte;
  holding_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

void guard_squatter::end() {
  // Once reaped, the child has released the name.
  if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace support
