// The guard is a Unix socket bound to an abstract name (one that lives in
// no file system): "quorvel/<device>:<inode>/=<task id>", the device and
// inode those of the working directory, so that it holds however log/ is
// (missing, read-only, full) and whatever path the directory is reached
// by. A task id too long for the name is cut and followed by a hash of the
// whole id: "/#<start>#<hash>". Abstract names belong to a network
// namespace: the guard covers every start on one host that shares it.
//
// Any local user can bind an abstract name, so a holder counts as a start
// of the task only when it listens under this process's own user; a name
// taken by anyone else leaves the guard to a lock (flock) on
// log/quorvel_<task id>.lock, a file that only the task's own user can
// make there. A start that binds the name takes that lock too when the
// file exists, so that it finds a start that runs under the lock.
#include "run/task_guard.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/failure_points.hpp"
#include "core/output_sink.hpp"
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

struct abstract_address {
  sockaddr_un address{};
  socklen_t length = 0;
};

abstract_address address_of(const std::string& name) {
  abstract_address a;
  a.address.sun_family = AF_UNIX;
  std::memcpy(a.address.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Held to the end of the process; the kernel closes them then.
int guard_socket = -1;
int guard_lock = -1;

enum class listener { none, user, other, unknown };

// Who listens on the name, from the kernel's socket diagnostics: asking
// them connects to nothing. A connection to the holder would stay in its
// backlog, accepted never and kept even once closed, and a full backlog
// refuses every later one, so that a holder asked too often would no
// longer be found. Unknown where they cannot be asked (no netlink socket
// allowed, a kernel before 5.3 that gives no user).
listener listener_of(const std::string& name, uid_t user) {
  if (fails_here(failure_point::guard_diagnostics)) return listener::unknown;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return listener::unknown;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << TCP_LISTEN;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    close(fd);
    return listener::unknown;
  }
  // An abstract name is told with its leading zero byte.
  std::string wanted = std::string(1, '\0') + name;
  listener found = listener::none;
  bool done = false;
  alignas(nlmsghdr) char buffer[32768];
  while (!done) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      found = listener::unknown;
      break;
    }
    size_t at = 0, end = static_cast<size_t>(got);
    while (!done && end - at >= sizeof(nlmsghdr)) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > end - at) break;
      at += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_DONE) done = true;
      if (header->nlmsg_type == NLMSG_ERROR) {
        found = listener::unknown;
        done = true;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        continue;
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      bool named = false;
      std::optional<uid_t> holder;
      for (const auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, left);
           a = RTA_NEXT(a, left)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        if (a->rta_type == UNIX_DIAG_NAME)
          named = RTA_PAYLOAD(a) == wanted.size() &&
                  wanted.compare(0, wanted.size(), data, wanted.size()) == 0;
        if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid_t)) {
          uid_t u;
          std::memcpy(&u, data, sizeof u);
          holder = u;
        }
      }
      if (named && found == listener::none)
        found = !holder ? listener::unknown : *holder == user ? listener::user : listener::other;
    }
  }
  close(fd);
  return found;
}

// True when the name's holder listens under that user. A holder that does
// not listen tells nothing of its user and is not taken for a start of the
// task; where the kernel cannot be asked, the holder is, at the cost of a
// place in its backlog, and one that cannot be reached at once is not
// taken for a start either.
bool held_by_user(const std::string& name, uid_t user) {
  switch (listener_of(name, user)) {
    case listener::user:
      return true;
    case listener::none:
    case listener::other:
      return false;
    case listener::unknown:
      break;
  }
  abstract_address a = address_of(name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool own = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
    ucred holder{};
    socklen_t size = sizeof holder;
    own = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 && holder.uid == user;
  }
  close(fd);
  return own;
}

enum class lock_outcome { held, taken, absent, failed };

// The lock on log/quorvel_<task id>.lock. Only the start that falls back
// on it makes the file and needs it; a start that holds the name looks
// only for a start that holds the lock. A name too long for the file
// system is left to the log file, which refuses the task id.
lock_outcome take_lock(const std::string& task_id, bool create, int& error) {
  std::string name = "log/quorvel_" + task_id + ".lock";
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = open(name.c_str(), flags, 0600);
  if (fd < 0) {
    error = errno;
    return !create || error == ENAMETOOLONG ? lock_outcome::absent : lock_outcome::failed;
  }
  struct stat file {};
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    close(fd);
    error = EINVAL;
    return create ? lock_outcome::failed : lock_outcome::absent;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return lock_outcome::taken;
    return create ? lock_outcome::failed : lock_outcome::absent;
  }
  guard_lock = fd;
  return lock_outcome::held;
}

bool refuse_running(const std::string& task_id) {
  print_plain(
      priority::err,
      format_text("Task %s is already running in this working directory, can't continue\r\n",
                  printable(task_id).c_str()));
  return false;
}

bool refuse_unguarded(const std::string& task_id, const char* reason) {
  print_plain(priority::err,
              format_text("Can't guard task %s against a second start: %s, can't continue\r\n",
                          printable(task_id).c_str(), reason));
  return false;
}

}  // namespace

bool guard_task(const std::string& task_id) {
  std::string name = guard_name(task_id);
  if (name.empty()) return refuse_unguarded(task_id, std::strerror(errno));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse_unguarded(task_id, std::strerror(errno));
  abstract_address a = address_of(name);
  int error = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
    // Listening lets a second start read whose the name is; nothing is
    // ever accepted.
    if (listen(fd, SOMAXCONN) != 0) {
      error = errno;
      close(fd);
      return refuse_unguarded(task_id, std::strerror(error));
    }
    guard_socket = fd;
    if (take_lock(task_id, false, error) == lock_outcome::taken) return refuse_running(task_id);
    return true;
  }
  error = errno;
  close(fd);
  if (error != EADDRINUSE) return refuse_unguarded(task_id, std::strerror(error));
  if (held_by_user(name, geteuid())) return refuse_running(task_id);
  switch (take_lock(task_id, true, error)) {
    case lock_outcome::held:
    case lock_outcome::absent:
      return true;
    case lock_outcome::taken:
      return refuse_running(task_id);
    case lock_outcome::failed:
      break;
  }
  std::string reason = format_text("its name is held by another user, and log/quorvel_%s.lock: %s",
                                   printable(task_id).c_str(), std::strerror(error));
  return refuse_unguarded(task_id, reason.c_str());
}

std::optional<bool> task_guard_held(const std::string& task_id, uid_t user) {
  std::string name = guard_name(task_id);
  if (name.empty()) return std::nullopt;
  if (held_by_user(name, user)) return true;
  // A start that found the name taken by someone else holds the lock
  // instead; /proc/locks tells it without taking it ("1: FLOCK ADVISORY
  // WRITE 1234 08:02:131 0 EOF": the file's device, in hexadecimal, and
  // inode).
  struct stat lock {};
  std::string lock_name = "log/quorvel_" + task_id + ".lock";
  if (stat(lock_name.c_str(), &lock) != 0) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string wanted = format_text(" %02x:%02x:%llu ", major(lock.st_dev), minor(lock.st_dev),
                                   static_cast<unsigned long long>(lock.st_ino)),
              line;
  bool held = false;
  while (!held && std::getline(locks, line))
    held = line.find(" FLOCK ") != std::string::npos && line.find(wanted) != std::string::npos;
  if (locks.bad()) return std::nullopt;
  return held;
}

}  // namespace quorvel
