// The stand-ins' faults that act before they break a reply, which the chaos
// campaign relies on to tell what a service did from what the worker saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standins/backend.hpp"
#include "standins/digest.hpp"
#include "standins/openstreetcam.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

struct acted_case {
  std::string name;
  fault scripted;
  bool reply_arrives;  // else the connection breaks in the middle
  int status;          // what the client sees
  std::string body;
  int normal_status;  // what the service itself answered; 0: it never acted
};

TEST(StandinFaults, ActingFaultsRecordWhatTheServiceDid) {
  fault named = fault::lost_after_acting();
  named.kind = "lost";
  const acted_case cases[] = {
      // clang-format off
      {"lost after acting", named, false, 0, "", 200},
      {"truncated", fault::truncated(), true, 200, "O", 200},
      {"acted, then answered otherwise", fault::acted_then(503, "busy"), true, 503, "busy", 200},
      {"dropped before acting", fault::dropped(), false, 0, "", 0},
      {"refused before acting", fault::reply(500, "down"), true, 500, "down", 0},
      // clang-format on
  };
  for (const acted_case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::backend backend;
    backend.script(standin::backend::path, c.scripted);
    httplib::Client client("127.0.0.1", backend.port());
    auto reply = client.Post(std::string(standin::backend::path) + "?task=quorvel",
                             "task_id=T1&progress={}&finished=0&success=0",
                             "application/x-www-form-urlencoded");
    ASSERT_EQ(static_cast<bool>(reply), c.reply_arrives);
    if (reply) {
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
    }
    auto recorded = backend.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].normal_status, c.normal_status);
    EXPECT_EQ(recorded[0].fault_kind, c.scripted.kind);
    EXPECT_EQ(backend.reports().at(0).acknowledged, c.normal_status == 200);
  }
}

TEST(StandinFaults, PhotoDeliveredTwiceIsStoredOnceAndAnsweredAsDuplicate) {
  openstreetcam osc;
  std::string id = osc.add_sequence();
  osc.script(openstreetcam::photo_path, fault::delivered_twice());
  httplib::Client client("127.0.0.1", osc.port());
  httplib::MultipartFormDataItems form = {{"sequenceId", id, "", ""},
                                          {"sequenceIndex", "4", "", ""},
                                          {"coordinate", "1.5,2.5", "", ""},
                                          {"access_token", "osc-token", "", ""},
                                          {"photo", "\xFF\xD8\xFF\xD9", "k.jpg", "image/jpeg"}};
  auto reply = client.Post(openstreetcam::photo_path, form);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_NE(reply->body.find("You are not allowed to add a duplicate entry"), std::string::npos);
  auto s = osc.sequence(id);
  ASSERT_EQ(s->photos.size(), 1u);
  EXPECT_EQ(s->photos.at(4).uploads, 2);
  EXPECT_EQ(s->photos.at(4).digest, standin::digest_of("\xFF\xD8\xFF\xD9"));
  EXPECT_EQ(s->photos.at(4).size, 4u);
}

// A client that goes away in the middle of its body leaves nothing behind:
// no photo stored from half a file.
TEST(StandinFaults, BodyCutShortNeverReachesTheService) {
  openstreetcam osc;
  std::string id = osc.add_sequence();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(osc.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"sequenceId\"\r\n\r\n" + id +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"photo\"; "
                     "filename=\"k.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF";
  std::string head = std::string("POST ") + openstreetcam::photo_path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(body.size() + 100000) + "\r\n\r\n";
  std::string sent = head + body;
  ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  close(fd);
  // Once the service has read to the end of what was sent, nothing is
  // recorded.
  EXPECT_TRUE(osc.wait_quiet());
  EXPECT_EQ(osc.count(openstreetcam::photo_path), 0u);
  EXPECT_TRUE(osc.sequence(id)->photos.empty());
}

}  // namespace
