// A port of 127.0.0.1 that the system picked, held by a bound socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

// Without listening, every connection to the port is refused, and no other
// process can take the port while the socket stays open.
struct loopback_port {
  int fd = -1;
  int port = 0;
};

inline loopback_port bind_loopback(bool listening) {
  loopback_port bound;
  bound.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bound.fd < 0 || bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(bound.fd, 8) != 0) ||
      getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (bound.fd >= 0) close(bound.fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

}  // namespace support
