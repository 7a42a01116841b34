// Whole runs of the worker binary over TLS, as in production: nginx in front
// of the Mapillary API, the image host and OpenStreetCam, offering HTTP/2;
// the coordinating service stays plain HTTP. The worker trusts only the
// throwaway authority of the front.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "standins/backend.hpp"
#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "standins/tls_front.hpp"
#include "support/curl_cause.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::certificate;

const std::string sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
// Each value doubles as an index into the list of sites that start_front gives the front, so the
// two orders must agree. front->base(image_site), for example, asks for the second entry, the one
// with the port of host.
enum party : size_t { mapillary_site, image_site, openstreetcam_site };

using support::count_messages;
using support::messages;

class Tls : public testing::Test, public support::stand_ins {
 protected:
  Tls() : stand_ins(96 * 1024) {}
  // The front must be up before its base can become the image base, which makes the photo
  // addresses lead to the front and not straight to the image host. The sequence is registered
  // here with images as they are at this moment, so a test that alters images does so before this
  // call.
  void start_front(certificate mapillary_certificate = certificate::loopback) {
    // Only the Mapillary site takes the certificate of the caller; the other two keep the default
    // of their type.
    front = std::make_unique<standin::tls_front>(std::vector<standin::site>{
        {api.port(), mapillary_certificate}, {host.port()}, {osc.port()}});
    api.set_image_base(front->base(image_site));
    api.add_sequence(sequence_key, images);
  }

  // Needs start_front first, as it dereferences front. The log is read only once the child has
  // ended, so the tests see all its messages.
  support::outcome run() {
    mapillary_base = front->base(mapillary_site);
    openstreetcam_base = front->base(openstreetcam_site);
    support::run_options options = worker_options(support::worker_arguments("T7", {}, sequence_key),
                                                  "1000");
    options.env["QUORVEL_TEST_CA_FILE"] = front->ca_file();
    auto result = support::run(options);
    log = messages(dir.read("log/quorvel_T7.log"));
    return result;
  }

  std::vector<standin::image> images = standin::make_images(14, 59);
  std::vector<std::string> log;
  std::unique_ptr<standin::tls_front> front;  // last: stops before the stand-ins
};

TEST_F(Tls, WholeCopyWithPanoramasOverHttp2) {
  // 5376 by 2688 is a ratio of 2:1, and the checks below expect photos 0 and 9 to be stored as
  // panoramas.
  for (size_t i : {0u, 9u}) {
    images[i].width = 5376;
    images[i].height = 2688;
  }
  start_front();
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.out;

  auto sequences = osc.sequences();
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0].projection, "SPHERE");
  EXPECT_EQ(sequences[0].closings, 1);
  ASSERT_EQ(sequences[0].photos.size(), images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("photo " + std::to_string(i));
    // at() throws when an index is absent, so 14 photos under wrong numbers fail here even though
    // the size check passed.
    const standin::stored_photo& p = sequences[0].photos.at(static_cast<int>(i));
    EXPECT_EQ(p.uploads, 1);
    EXPECT_EQ(p.digest,
              standin::digest_of(host.expected(standin::path_of(api.address_of(images[i])))));
    bool panorama = i == 0 || i == 9;
    // An ordinary photo must carry no projection at all, which an empty string would not satisfy.
    EXPECT_EQ(p.projection, panorama ? std::optional<std::string>("SPHERE") : std::nullopt);
  }
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().finished, 1);
  EXPECT_EQ(reports.back().success, 1);
  EXPECT_EQ(reports.back().progress["images_uploaded"], 14);

  // Every request of each party went through the front on one connection.
  front->stop();
  // The front gives each party its own port, which is what tells their lines apart in the one
  // access log.
  std::map<int, std::vector<standin::access_line>> by_port;
  for (const auto& line : front->access_log()) by_port[line.port].push_back(line);
  std::pair<party, const standin::service*> parties[] = {{mapillary_site, &api},
                                                         {image_site, &host},
                                                         {openstreetcam_site, &osc}};
  for (const auto& [site, service] : parties) {
    SCOPED_TRACE("site " + std::to_string(site));
    const auto& lines = by_port[front->port(site)];
    // A request that went past the front would be counted by the service but have no line here, so
    // equal counts show that none did.
    EXPECT_EQ(lines.size(), service->requests().size());
    std::set<std::string> protocols, versions;
    std::set<long> connections;
    for (const auto& line : lines) {
      protocols.insert(line.protocol);
      versions.insert(line.tls);
      connections.insert(line.connection);
    }
    EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
    for (const auto& v : versions) EXPECT_TRUE(v == "TLSv1.2" || v == "TLSv1.3") << v;
    // The set holds connection numbers, so a single reconnection during the run would make it two.
    EXPECT_EQ(connections.size(), 1u);
  }
  // One request for each of the 14 photos: no photo was fetched again.
  EXPECT_EQ(by_port[front->port(image_site)].size(), images.size());
}

// Certificates the worker must refuse on the Mapillary port: the listing
// fails like any transfer failure, and nothing reaches the service, so the
// bearer token never leaves the worker.
struct refusal {
  std::string name;
  certificate presented;
  std::string cause;  // a core of libcurl's text in the log, kept by its versions
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public Tls, public testing::WithParamInterface<refusal> {};

TEST_P(Refused, ListingFailsAndNoRequestPassesTheFront) {
  start_front(GetParam().presented);
  auto result = run();
  EXPECT_EQ(result.status, 1);
  // Five attempts have four gaps between them, so the refusal is logged five times and the retry
  // message four.
  EXPECT_EQ(count_messages(log, support::curl_returned("[sequence]", GetParam().cause)), 5)
      << result.out;
  EXPECT_EQ(count_messages(log, "[sequence] Making another attempt to get sequence details..."), 4);
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  // 60 is libcurl's code for a peer certificate that failed verification; an unknown issuer and a
  // wrong host name both end in it, so only the logged text tells the two cases apart.
  EXPECT_EQ(reports.back().progress["errstr"], "Failed to get image list, curl error 60");

  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(osc.requests().empty());
  front->stop();
  // The worker breaks off during the handshake, before any HTTP request is sent, so the front has
  // nothing to log either.
  EXPECT_TRUE(front->access_log().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Tls, Refused,
    testing::Values(refusal{"FromAnUntrustedAuthority", certificate::impostor,
                            "SSL certificate problem: unable to get local issuer certificate"},
                    refusal{"ForAnotherHostName", certificate::other_name,
                            "SSL: no alternative certificate subject name matches target"}),
    [](const testing::TestParamInfo<refusal>& info) { return info.param.name; });
// clang-format on

}  // namespace
