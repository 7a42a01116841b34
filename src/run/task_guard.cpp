// The guard is a Unix socket bound to an abstract name (one that lives in
// no file system): "quorvel/<device>:<inode>/=<task id>", the device and
// inode those of the working directory, so that it holds however log/ is
// (missing, read-only, full) and whatever path the directory is reached
// by. A task id too long for the name is cut and followed by a hash of the
// whole id: "/#<start>#<hash>". Abstract names belong to a network
// namespace: the guard covers every start on one host that shares it.
#include "run/task_guard.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/util.hpp"

namespace quorvel {

namespace {

// FNV-1a, 64 bits.
uint64_t hash_of(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The guard's name, without the leading zero byte of an abstract address;
// empty when the working directory cannot be looked at.
std::string guard_name(const std::string& task_id) {
  struct stat here {};
  if (stat(".", &here) != 0) return {};
  std::string name = format_text("quorvel/%llx:%llx/", static_cast<unsigned long long>(here.st_dev),
                                 static_cast<unsigned long long>(here.st_ino));
  constexpr size_t room = sizeof(sockaddr_un::sun_path) - 1;
  if (name.size() + 1 + task_id.size() <= room) return name + "=" + task_id;
  std::string hash = format_text("#%016llx", static_cast<unsigned long long>(hash_of(task_id)));
  return name + "#" + task_id.substr(0, room - name.size() - 1 - hash.size()) + hash;
}

// Held to the end of the process; the kernel closes it then.
int guard_socket = -1;

}  // namespace

bool guard_task(const std::string& task_id) {
  std::string name = guard_name(task_id);
  int error = errno;
  if (!name.empty()) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        guard_socket = fd;
        return true;
      }
      error = errno;
      close(fd);
      if (error == EADDRINUSE) {
        std::printf("Task %s is already running in this working directory, can't continue\r\n",
                    printable(task_id).c_str());
        return false;
      }
    } else {
      error = errno;
    }
  }
  std::printf("Can't guard task %s against a second start: %s, can't continue\r\n",
              printable(task_id).c_str(), std::strerror(error));
  return false;
}

}  // namespace quorvel
