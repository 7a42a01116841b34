// The task guard's abstract name as a test must find it independently of
// the worker's own code, and a holder of it of another user, as any local
// user can be.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace support {

// The guard name of task in the working directory dir.
sockaddr_un guard_address(const std::string& dir, const std::string& task);
socklen_t guard_length(const sockaddr_un& address);

// A child of user and group 65534 that binds address (and listens on it
// when asked) until end() or its destruction, however the test ends.
class guard_squatter {
 public:
  guard_squatter(const sockaddr_un& address, bool listening);
  ~guard_squatter() { end(); }
  guard_squatter(const guard_squatter&) = delete;
  guard_squatter& operator=(const guard_squatter&) = delete;

  bool holding() const { return holding_; }
  void end();

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace support
