// Connections made ahead of their first request: the listing's while the
// first contact is answered, OpenStreetCam's while the first image
// downloads. Each is the one its requests then go over.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/library.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;

// The remote ports of the established TCP connections to a local port, as
// /proc/net/tcp lists them: "sl local rem st ..." with addresses as
// "HEXADDR:HEXPORT" and st 01 for an established one.
std::set<int> connected_to(int port) {
  std::set<int> remotes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "01") continue;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port)
        remotes.insert(std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16));
    }
  }
  return remotes;
}

std::set<int> ports_of(const std::vector<standin::request>& requests) {
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remote_port);
  return ports;
}

class ConnectAhead : public testing::Test, public support::stand_ins {
 protected:
  ConnectAhead() : stand_ins(4096) {}
};

TEST_F(ConnectAhead, ListingAndFirstUploadUseTheConnectionsMadeWhileWaiting) {
  images = standin::make_images(3, 9);
  api.add_sequence("SEQ", images);
  std::string first_file = standin::path_of(api.address_of(images[0]));
  backend.script(standin::backend::path, fault::held());
  host.script(first_file, fault::held());
  support::child c = support::spawn(worker_options(support::worker_arguments(), "100"));

  ASSERT_TRUE(backend.wait_held(standin::backend::path));
  std::set<int> mapillary_ahead = connected_to(api.port());
  EXPECT_EQ(api.requests().size(), 0u);
  backend.release(standin::backend::path);

  // The upload worker connects on its own thread, maybe only after the
  // first image was asked for: the connection is waited for, still
  // within the hold.
  ASSERT_TRUE(host.wait_held(first_file));
  EXPECT_TRUE(support::eventually([&] { return !connected_to(osc.port()).empty(); }));
  std::set<int> openstreetcam_ahead = connected_to(osc.port());
  EXPECT_EQ(osc.requests().size(), 0u);
  host.release(first_file);

  auto result = support::finish(c, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(backend.reports().back().success, 1);
  EXPECT_EQ(mapillary_ahead.size(), 1u);
  EXPECT_EQ(openstreetcam_ahead.size(), 1u);
  EXPECT_EQ(ports_of(api.requests()), mapillary_ahead);
  EXPECT_EQ(ports_of(osc.requests()), openstreetcam_ahead);
}

}  // namespace
