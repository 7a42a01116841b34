#include "http/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "core/state.hpp"
#include "http/request.hpp"

namespace quorvel {

namespace {

address_range range_of_v4(uint32_t host_order) {
  auto in = [&](uint32_t network, int bits) {
    return (host_order >> (32 - bits)) == (network >> (32 - bits));
  };
  if (in(0x00000000, 8)) return address_range::unspecified;
  if (in(0x7F000000, 8)) return address_range::loopback;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16))
    return address_range::private_use;
  if (in(0xA9FE0000, 16)) return address_range::link_local;
  if (in(0xE0000000, 4)) return address_range::multicast;
  return address_range::open;
}

address_range range_of_v6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, sizeof mapped) == 0)
    return range_of_v4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                       static_cast<uint32_t>(b[14]) << 8 | b[15]);
  static const uint8_t zeros[15] = {};
  if (std::memcmp(b, zeros, sizeof zeros) == 0) {
    if (b[15] == 0) return address_range::unspecified;
    if (b[15] == 1) return address_range::loopback;
  }
  if (b[0] == 0xFF) return address_range::multicast;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return address_range::link_local;
  if ((b[0] & 0xFE) == 0xFC) return address_range::private_use;
  return address_range::open;
}

std::optional<address_range> range_of_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return range_of_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return range_of_v6(v6);
  if (host == "localhost") return address_range::loopback;
  return std::nullopt;
}

std::string numeric_text(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "of family " + std::to_string(address->sa_family);
  return text;
}

curl_socket_t open_guarded(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* handle = static_cast<http_handle*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    address_range range = range_of(&address->addr, address->addrlen);
    own_ranges own = ranges_of_endpoints({mapillary_api_base(), openstreetcam_api_base()});
    if (!reachable(range, own)) {
      handle->refused = numeric_text(&address->addr, address->addrlen) + " refused before " +
                        "connecting: " + range_name(range);
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

}  // namespace

address_range range_of(const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return range_of_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return range_of_v6(v6.sin6_addr);
  }
  return address_range::unspecified;  // no family that a download may use
}

const char* range_name(address_range range) {
  switch (range) {
    case address_range::open:
      return "public";
    case address_range::loopback:
      return "loopback";
    case address_range::private_use:
      return "private";
    case address_range::link_local:
      return "link-local";
    case address_range::unspecified:
      return "unspecified";
    case address_range::multicast:
      return "multicast";
  }
  return "unknown";
}

own_ranges ranges_of_endpoints(const std::vector<std::string>& bases) {
  own_ranges own;
  for (const std::string& base : bases) {
    std::optional<peer> to = peer_of_address(base.c_str());
    std::optional<address_range> range = to ? range_of_host(to->host) : std::nullopt;
    if (range == address_range::loopback) own.loopback = true;
    if (range == address_range::private_use) own.private_use = true;
  }
  return own;
}

bool reachable(address_range range, own_ranges own) {
  switch (range) {
    case address_range::open:
      return true;
    case address_range::loopback:
      return own.loopback;
    case address_range::private_use:
      return own.private_use;
    case address_range::link_local:
    case address_range::unspecified:
    case address_range::multicast:
      return false;
  }
  return false;
}

void guard_addresses(http_handle* handle) {
  CURL* easy = easy_of(handle);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_guarded);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, handle);
}

}  // namespace quorvel
