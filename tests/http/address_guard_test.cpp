/*
 * Checks how a socket address is sorted into a range and whether that range may be reached, given
 * the endpoints a build talks to. Each row of one table is turned from text into a socket address,
 * classified, and then tested against three sets of endpoints: names only, loopback, and a private
 * network. Two last checks cover endpoints given as host names.
 */
#include "http/address_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using quorvel::address_range;

// A socket address of text, IPv4 or IPv6, as libcurl hands it over.
sockaddr_storage address_of(const std::string& text, socklen_t& length) {
  // Starts zeroed, so the fields not set below, such as the port, are zero.
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // The length is that of the family's own structure, not of the larger storage.
    length = sizeof *v4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  }
  return storage;
}

// Loopback and private ranges are open only where the build's own
// endpoints lie; the others never.
TEST(AddressGuard, RangesAndWhatTheEndpointsOpen) {
  const std::vector<std::string> built = {"https://a.mapillary.com",
                                          "https://api.openstreetcam.org"};
  const std::vector<std::string> on_loopback = {"http://127.0.0.1:8080", "http://[::1]:9000"};
  // A public name beside a private address: the one private endpoint is enough to open private
  // use, while loopback stays shut.
  const std::vector<std::string> on_a_lan = {"https://a.mapillary.com", "http://10.1.2.3:8000"};
  struct row {
    std::string address;
    address_range range;
    bool built, loopback, lan;  // reachable with each set of endpoints
  } rows[] = {
      // clang-format off
      {"93.184.216.34", address_range::open, true, true, true},
      {"2606:2800:220:1::", address_range::open, true, true, true},
      {"172.32.0.1", address_range::open, true, true, true},
      {"127.0.0.1", address_range::loopback, false, true, false},
      {"127.255.0.9", address_range::loopback, false, true, false},
      {"::1", address_range::loopback, false, true, false},
      {"::ffff:127.0.0.1", address_range::loopback, false, true, false},
      {"10.0.0.8", address_range::private_use, false, false, true},
      {"172.16.0.1", address_range::private_use, false, false, true},
      {"172.31.255.255", address_range::private_use, false, false, true},
      {"192.168.0.1", address_range::private_use, false, false, true},
      {"fc00::1", address_range::private_use, false, false, true},
      {"fdff::1", address_range::private_use, false, false, true},
      {"::ffff:192.168.0.1", address_range::private_use, false, false, true},
      {"169.254.169.254", address_range::link_local, false, false, false},
      {"::ffff:169.254.169.254", address_range::link_local, false, false, false},
      {"fe80::1", address_range::link_local, false, false, false},
      {"febf::1", address_range::link_local, false, false, false},
      {"0.0.0.0", address_range::unspecified, false, false, false},
      {"0.1.2.3", address_range::unspecified, false, false, false},
      {"::", address_range::unspecified, false, false, false},
      {"::ffff:0.0.0.0", address_range::unspecified, false, false, false},
      {"224.0.0.1", address_range::multicast, false, false, false},
      {"239.255.255.250", address_range::multicast, false, false, false},
      {"ff02::1", address_range::multicast, false, false, false},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.address);
    socklen_t length = 0;
    sockaddr_storage storage = address_of(r.address, length);
    address_range range = quorvel::range_of(reinterpret_cast<sockaddr*>(&storage), length);
    EXPECT_EQ(range, r.range);
    EXPECT_EQ(quorvel::reachable(range, quorvel::ranges_of_endpoints(built)), r.built);
    EXPECT_EQ(quorvel::reachable(range, quorvel::ranges_of_endpoints(on_loopback)), r.loopback);
    EXPECT_EQ(quorvel::reachable(range, quorvel::ranges_of_endpoints(on_a_lan)), r.lan);
  }
  // A name is taken at its word only for localhost: any other is not
  // resolved to open a range.
  EXPECT_TRUE(quorvel::ranges_of_endpoints({"http://localhost:8080"}).loopback);
  EXPECT_FALSE(quorvel::ranges_of_endpoints({"http://intranet.example:8080"}).private_use);
}

}  // namespace
