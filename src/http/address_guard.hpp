// Where an image address may lead. The image host is whatever a reply of
// the source names, so an address of the host's own network (its loopback,
// a private range, a cloud's metadata service at 169.254.169.254) would be
// fetched and its answer uploaded to a public service. The downloader
// refuses such addresses once the name is resolved and before it connects.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "http/handles.hpp"

namespace quorvel {

enum class address_range {
  open,         // anything else: the public network
  loopback,     // 127.0.0.0/8, ::1
  private_use,  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  link_local,   // 169.254.0.0/16, fe80::/10
  unspecified,  // 0.0.0.0/8, ::
  multicast,    // 224.0.0.0/4, ff00::/8
};

// The range of a socket address; an IPv4 address mapped into IPv6
// (::ffff:a.b.c.d) is taken as that IPv4 address, which is where the
// system connects it.
address_range range_of(const sockaddr* address, socklen_t length);
const char* range_name(address_range range);  // "link-local"

// Loopback and private ranges that the build's own endpoints lie in stay
// reachable: there a test build's or a sandbox's stand-ins listen. An
// endpoint counts by its literal address, or as loopback when it is
// "localhost"; any other name counts as the public network.
struct own_ranges {
  bool loopback = false;
  bool private_use = false;
};
own_ranges ranges_of_endpoints(const std::vector<std::string>& bases);

bool reachable(address_range range, own_ranges own);

// Makes handle refuse every address that reachable() refuses, with the
// ranges of the Mapillary and OpenStreetCam endpoints as its own; a refused
// one fails the transfer as one that could not connect, with the address
// and its range left in handle->refused.
void guard_addresses(http_handle* handle);

}  // namespace quorvel
