// Stalls and slow links, in whole runs of the worker binary with its time
// limits divided by 10: a transfer to Mapillary, the image host or
// OpenStreetCam that stops moving in the middle of a reply fails once its
// stall limit (30 s, here 3 s, well above what a loaded machine keeps a
// stand-in from sending) has passed and is tried again, while one that
// moves slowly but steadily runs past the whole-transfer limits of old (a
// download's 120 s, here 12 s) to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "standins/digest.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using std::chrono::milliseconds;

const std::string sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
const std::string time_divisor = "10";
constexpr milliseconds stall_limit{3000};  // 30 s / 10

class Stalls : public support::stand_ins {
 public:
  Stalls(size_t image_bytes, int image_count) : stand_ins(image_bytes) {
    images = standin::make_images(image_count, 29);
    api.add_sequence(sequence_key, images);
  }

  support::outcome run() {
    auto options = worker_options(support::worker_arguments("T24", {}, sequence_key), "1000",
                                  time_divisor);
    auto result = support::run(options);
    log = support::messages(dir.read("log/quorvel_T24.log"));
    return result;
  }

  // The destination sequence holds every image once, byte for byte; the
  // photo resent, if any, was refused as a duplicate.
  void expect_copied(int resent = -1) const {
    auto sequences = osc.sequences();
    ASSERT_EQ(sequences.size(), 1u);
    ASSERT_EQ(sequences[0].photos.size(), images.size());
    for (int i = 0; i < static_cast<int>(images.size()); ++i) {
      EXPECT_EQ(sequences[0].photos.at(i).uploads, i == resent ? 2 : 1) << i;
      EXPECT_EQ(sequences[0].photos.at(i).digest, standin::digest_of(host.expected(image_path(i))))
          << i;
    }
    auto reports = backend.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().finished, 1);
    EXPECT_EQ(reports.back().success, 1);
  }

  // The line of an attempt cut by the floor within the divided window.
  static std::string too_slow(const std::string& tag) {
    return tag +
           " Curl returned: Operation too slow. Less than 1024 bytes/sec transferred the last 3 "
           "seconds";
  }

  std::vector<std::string> log;
};

struct stalled_route {
  std::string name;
  std::string tag;
  std::function<standin::service&(Stalls&)> party;
  std::function<std::string(const Stalls&)> path;
  size_t requests;  // to path in the whole run, the stalled one included
};

void PrintTo(const stalled_route& r, std::ostream* os) { *os << r.name; }

class StallMidBody : public Stalls, public testing::TestWithParam<stalled_route> {
 public:
  StallMidBody() : Stalls(64 * 1024, 3) {}
};

// The reply stops halfway with its connection left open; the attempt ends
// as a time-out that names the stall limit, no sooner than that limit
// after the request, and the next attempt, on a new connection, completes
// the copy. A photo whose reply stalled had been stored: its second
// sending is refused as a duplicate and counted.
TEST_P(StallMidBody, FailsTheAttemptAndTheRetrySucceeds) {
  const stalled_route& route = GetParam();
  standin::service& party = route.party(*this);
  const std::string path = route.path(*this);
  party.script(path, fault::stalled_mid_body());

  auto result = run();
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.out.substr(0, 4096);
  expect_copied(route.tag == "[ul]" ? 0 : -1);

  std::string stalled = too_slow(route.tag) + " (127.0.0.1:" + std::to_string(party.port()) + ")";
  EXPECT_EQ(support::count_messages(log, stalled), 1) << stalled;
  EXPECT_EQ(support::count_messages(log, route.tag + " Curl returned:"), 1);
  auto sent = party.requests(path);
  ASSERT_EQ(sent.size(), route.requests);
  // The stand-in stamps a request when its handler runs, which a loaded
  // machine may do a little late: the first stamp can lag the request.
  EXPECT_GE(sent[1].arrived - sent[0].arrived, stall_limit - stall_limit / 20);
  EXPECT_NE(sent[1].remote_port, sent[0].remote_port);  // the stalled connection is given up
}

// clang-format off
std::vector<stalled_route> routes() {
  return {
      stalled_route{"Listing", "[sequence]", [](Stalls& t) -> standin::service& { return t.api; },
                    [](const Stalls&) { return std::string(mapillary::sequences_path); }, 2},
      stalled_route{"Links", "[links]", [](Stalls& t) -> standin::service& { return t.api; },
                    [](const Stalls&) { return std::string(mapillary::model_path); }, 2},
      stalled_route{"Image", "[dl]", [](Stalls& t) -> standin::service& { return t.host; },
                    [](const Stalls& t) { return t.image_path(1); }, 2},
      stalled_route{"Photo", "[ul]", [](Stalls& t) -> standin::service& { return t.osc; },
                    [](const Stalls&) { return std::string(openstreetcam::photo_path); }, 4}};
}
// clang-format on

std::string route_name(const testing::TestParamInfo<stalled_route>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Profiles, StallMidBody, testing::ValuesIn(routes()), route_name);

// A reply that trickles, a few bytes a second, never goes quiet for the
// stall limit; its rate below the floor of 1 KiB/s over that time fails
// the attempt all the same, and the retry completes the copy.
class Drip : public StallMidBody {};

TEST_P(Drip, FailsTheAttemptAndTheRetrySucceeds) {
  const stalled_route& route = GetParam();
  standin::service& party = route.party(*this);
  const std::string path = route.path(*this);
  party.script(path, fault::dripped(4));

  auto result = run();
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.out.substr(0, 4096);
  expect_copied(route.tag == "[ul]" ? 0 : -1);
  std::string dripped = too_slow(route.tag) + " (127.0.0.1:" + std::to_string(party.port()) + ")";
  EXPECT_EQ(support::count_messages(log, dripped), 1) << dripped;
  EXPECT_EQ(support::count_messages(log, route.tag + " Curl returned:"), 1);
  ASSERT_EQ(party.requests(path).size(), route.requests);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Drip, testing::ValuesIn(routes()), route_name);

// An image that arrives at a steady rate: below the floor it is cut and
// fetched again, above it it arrives whole at the first attempt, however
// long that takes beyond the stall limit (a 64 KiB image takes 6.5 s at
// 10 KB/s, the limit here is 3 s).
struct steady_rate {
  std::string name;
  double bytes_per_second;
  bool cut;
};

void PrintTo(const steady_rate& r, std::ostream* os) { *os << r.name; }

class SteadyRate : public Stalls, public testing::TestWithParam<steady_rate> {
 public:
  SteadyRate() : Stalls(64 * 1024, 2) {}
};

// How long a transfer took by its progress line, e.g. 6.401 for
// "[dl] 1/2, 262144 bytes in 6.401s DW speed: ...".
std::vector<double> transfer_seconds(const std::vector<std::string>& log, const std::string& tag);

TEST_P(SteadyRate, IsCutOnlyBelowTheFloor) {
  const steady_rate& rate = GetParam();
  host.script(image_path(1), fault::dripped(rate.bytes_per_second));
  auto result = run();
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.out.substr(0, 4096);
  expect_copied();
  EXPECT_EQ(host.requests(image_path(1)).size(), rate.cut ? 2u : 1u);
  EXPECT_EQ(support::count_messages(log, too_slow("[dl]")), rate.cut ? 1 : 0);
  if (!rate.cut) {
    auto taken = transfer_seconds(log, "[dl]");
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_GT(taken[1], 6.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SteadyRate,
                         testing::Values(steady_rate{"OneByte", 1, true},
                                         steady_rate{"SixHundredBytes", 600, true},
                                         steady_rate{"TenKilobytes", 10000, false}),
                         [](const testing::TestParamInfo<steady_rate>& info) {
                           return info.param.name;
                         });

// An image that takes longer to arrive than a download was once allowed in
// all (12 s here) arrives whole at the first attempt.
class SlowLink : public Stalls, public testing::Test {
 public:
  SlowLink() : Stalls(640 * 1024, 1) {}
};

// How long a transfer took by its progress line, e.g. 6.401 for
// "[dl] 1/2, 262144 bytes in 6.401s DW speed: ...".
std::vector<double> transfer_seconds(const std::vector<std::string>& log, const std::string& tag) {
  std::vector<double> found;
  for (const auto& m : log) {
    size_t at = m.find(" bytes in ");
    if (m.rfind(tag + " ", 0) == 0 && at != std::string::npos)
      found.push_back(std::stod(m.substr(at + 10)));
  }
  return found;
}

TEST_F(SlowLink, TransferThatKeepsMovingIsNotCut) {
  constexpr double rate = 48 * 1024;  // 13.3 s, in pieces 0.67 s apart
  host.shape({0, rate});
  auto result = run();
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.out.substr(0, 4096);
  expect_copied();
  for (const auto& m : log) EXPECT_EQ(m.find("Curl returned:"), std::string::npos) << m;
  EXPECT_EQ(host.requests(image_path(0)).size(), 1u);
  auto taken = transfer_seconds(log, "[dl]");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GT(taken[0], 12.0);
}

// A photo that OpenStreetCam reads slowly: the worker's system takes the
// first part of it at once, and the rest only as the reader makes room,
// so the upload moves all along and is not taken for a stall, though it
// lasts several times the stall limit (12 s here, the stall limit 3 s).
class SlowUplink : public Stalls, public testing::Test {
 public:
  SlowUplink() : Stalls(3 * 1024 * 1024, 1) {}
};

TEST_F(SlowUplink, UploadThatKeepsMovingIsNotTakenForAStall) {
  osc.shape({.read_bytes_per_second = 256 * 1024});
  auto result = run();
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.status, 0) << result.out.substr(0, 4096);
  expect_copied();
  for (const auto& m : log) EXPECT_EQ(m.find("Curl returned:"), std::string::npos) << m;
  EXPECT_EQ(osc.requests(openstreetcam::photo_path).size(), 1u);
  auto taken = transfer_seconds(log, "[ul]");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_GT(taken[0], 11.5);
}

}  // namespace
