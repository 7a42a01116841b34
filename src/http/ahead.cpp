/*
 * Starts a non-blocking TCP connect and later slips the socket into libcurl through two callbacks.
 * connect_ahead resolves and connects; give_ahead stores the result in the handle and registers
 * the callbacks. When libcurl wants a socket, open_socket offers the waiting one once, and
 * socket_options then reports it as already connected. Both share the ahead_connection, where fd
 * is still ours to close and handed marks a descriptor that libcurl has taken over.
 */
#include "http/ahead.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "http/request.hpp"

namespace quorvel {

namespace {

// True once the handshake is done; never waits.
bool handshake_done(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP)) != 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // Writable alone does not prove success: a failed connect leaves its error in SO_ERROR.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* ahead = static_cast<ahead_connection*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN && ahead->fd >= 0 && address->addrlen == ahead->peer_length &&
      std::memcmp(&address->addr, &ahead->peer, ahead->peer_length) == 0) {
    int fd = ahead->fd;
    // Cleared before the check, so the socket is offered once and the destructor cannot close it a
    // second time.
    ahead->fd = -1;
    if (handshake_done(fd)) {
      ahead->handed = fd;
      return fd;
    }
    close(fd);  // still connecting, or refused: libcurl connects anew
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Takes the place of the profile's own callback: the handles given a
// connection ahead are those of the copy's parties, whose sockets all
// limit their unsent bytes.
int socket_options(void* data, curl_socket_t fd, curlsocktype purpose) {
  auto* ahead = static_cast<ahead_connection*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) limit_unsent_bytes(fd);
  if (fd != ahead->handed) return CURL_SOCKOPT_OK;
  // Descriptor numbers are reused; a stale value would make a later, unconnected socket pass as
  // connected.
  ahead->handed = -1;
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

ahead_connection::~ahead_connection() {
  if (fd >= 0) close(fd);
}

std::unique_ptr<ahead_connection> connect_ahead(const std::string& url) {
  std::optional<peer> to = peer_of_address(url.c_str());
  if (!to) return nullptr;
  // libcurl takes an IPv6 address without its brackets.
  std::string name = to->host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Name resolution does block here; only the connect below runs in the background.
  if (getaddrinfo(name.c_str(), to->port.c_str(), &hints, &found) != 0 || found == nullptr)
    return nullptr;
  auto ahead = std::make_unique<ahead_connection>();
  const addrinfo& first = *found;
  ahead->fd = socket(first.ai_family, first.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     first.ai_protocol);
  // An address too large for peer leaves peer_length at 0, which the next check rejects.
  if (ahead->fd >= 0 && first.ai_addrlen <= sizeof ahead->peer) {
    std::memcpy(&ahead->peer, first.ai_addr, first.ai_addrlen);
    ahead->peer_length = first.ai_addrlen;
  }
  freeaddrinfo(found);
  // EINPROGRESS is the usual result of a non-blocking connect. On failure the destructor of ahead
  // closes the socket.
  if (ahead->fd < 0 || ahead->peer_length == 0 ||
      (connect(ahead->fd, reinterpret_cast<sockaddr*>(&ahead->peer), ahead->peer_length) != 0 &&
       errno != EINPROGRESS))
    return nullptr;
  return ahead;
}

void give_ahead(http_handle* handle, std::unique_ptr<ahead_connection> ahead) {
  if (handle == nullptr || handle->easy == nullptr || ahead == nullptr) return;
  handle->ahead = std::move(ahead);
  CURL* easy = handle->easy.get();
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handle->ahead.get());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_options);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, handle->ahead.get());
}

}  // namespace quorvel
