// Faults injected into whole runs of the worker binary, party by party: the
// coordinating service, the Mapillary API, the image host and
// OpenStreetCam drop connections in the middle of a reply, accept and never
// answer, fail in bursts, send truncated, malformed, redirecting and
// oversized replies. Each run must end with the log lines, failure texts,
// counts and verdict that belong to it, and the destination must hold every
// photo it counts exactly once, at its own index, byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"
#include "support/curl_cause.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/stand_ins.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using ordered = nlohmann::ordered_json;

const std::string sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
constexpr int image_count = 12;  // two batches of links: ten, then two
constexpr size_t mib = 1024 * 1024;

using support::count_messages;
using support::messages;

fault dropped_after(std::string head, std::string type = "application/json") {
  fault f = fault::reply(200, std::move(head), std::move(type));
  f.what = standin::mishap::dropped;
  return f;
}

fault redirect(int status, std::string location) {
  fault f = fault::reply(status, "<html><body>Moved</body></html>", "text/html");
  f.location = std::move(location);
  return f;
}

// A JSON object text with a member of size bytes put in front of the others.
std::string padded(const std::string& object, size_t size) {
  return "{\"padding\":\"" + std::string(size, 'x') + "\"," + object.substr(1);
}

// The same object padded to exactly total bytes.
std::string padded_to(const std::string& object, size_t total) {
  return padded(object, total - object.size() - 13);
}

// A listing cut three characters into the coordinate pair of image i.
std::string cut_in_pair(const std::string& listing, int i) {
  size_t at = listing.find("\"coordinates\":[") + 15;
  for (int pair = 0; pair <= i; ++pair) at = listing.find('[', at) + 1;
  return listing.substr(0, at + 3);
}

const std::string html_page =
    "<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>";

class Faults : public testing::Test, public support::stand_ins {
 public:
  Faults() : stand_ins(32 * 1024) {
    images = standin::make_images(image_count, 73);
    api.add_sequence(sequence_key, images);
  }

  support::outcome run(const std::string& pause_divisor, const std::string& time_divisor) {
    std::vector<std::string> arguments = {"client-9", "mly-token", sequence_key, "osc-token",
                                          "T5"};
    arguments.insert(arguments.end(), extra_args.begin(), extra_args.end());
    support::run_options options =
        worker_options(std::move(arguments), pause_divisor, time_divisor);
    // After a failed download the run waits for the upload worker to end,
    // however slow the machine.
    options.env["QUORVEL_TEST_AWAIT_UPLOADS"] = "1";
    auto result = support::run(options);
    log = messages(dir.read("log/quorvel_T5.log"));
    return result;
  }

  const std::string& key(int i) const { return images[static_cast<size_t>(i)].key; }
  std::string image_path(int i) const {
    return standin::path_of(api.address_of(images[static_cast<size_t>(i)]));
  }
  std::string bytes_of(int i) const { return host.expected(image_path(i)); }
  int64_t total_bytes() const {
    int64_t total = 0;
    for (int i = 0; i < image_count; ++i) total += static_cast<int64_t>(bytes_of(i).size());
    return total;
  }

  std::string listing() const { return api.listing_json(sequence_key); }
  // The listing as the stand-in sends it, changed through its JSON.
  std::string listing_with(const std::function<void(ordered&)>& change) const {
    ordered document = ordered::parse(listing());
    change(document["features"][0]);
    return document.dump();
  }

  // The generated model reply to the first batch of links, entries 0 to 9.
  std::string first_batch() const {
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; i < 10; ++i)
      paths.push_back({"imageByKey", key(i), {"height", "width", "original_url", "captured_at"}});
    return api.model_json(paths.dump());
  }
  std::string first_batch_with(const std::function<void(ordered&)>& change) const {
    ordered document = ordered::parse(first_batch());
    change(document["jsonGraph"]["imageByKey"]);
    return document.dump();
  }

  // "<key 3>" in an expected text stands for the key of image 3.
  std::string expand(std::string text) const {
    for (int i = 0; i < image_count; ++i) {
      std::string mark = "<key " + std::to_string(i) + ">";
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), key(i));
    }
    return text;
  }

  bool logged(const std::string& start) const { return count_messages(log, start) > 0; }

  std::vector<standin::image> images;
  std::vector<std::string> extra_args;
  std::vector<std::string> log;
};

// One injected fault and how the run must end. A run that ends with status
// 1 never started the workers; its final report, if any, carries errstr.
struct injected {
  std::string name;
  std::function<void(Faults&)> arrange;
  std::string pause_divisor = "1000";
  std::string time_divisor = "";  // empty: the profiles' own limits
  int status = 0;
  int success = 1;
  int uploaded = image_count;
  std::string errstr = "";
  std::vector<std::string> lines = {};     // messages the log must hold
  std::map<long, int> pauses = {};         // exact counts of these pauses
  // Exact counts of messages. Rows that shorten the time limits count
  // announcements instead of pauses: a report cut short by the shortened
  // limit of the coordinating service adds a pause of its own.
  std::map<std::string, int> counted = {};
  std::vector<std::string> reported = {};  // errstr of some report on the way
  std::set<int> twice = {};                // photos the destination got twice
  int closings = -1;                       // -1: one when the run succeeded
  std::function<void(Faults&)> check = nullptr;
};

void PrintTo(const injected& c, std::ostream* os) { *os << c.name; }

class Injected : public Faults, public testing::WithParamInterface<injected> {};

TEST_P(Injected, RunEndsAsItShould) {
  const injected& c = GetParam();
  c.arrange(*this);
  auto result = run(c.pause_divisor, c.time_divisor);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << result.out.substr(0, 4096);

  for (const auto& line : c.lines) EXPECT_TRUE(logged(expand(line))) << expand(line);
  // A request that is never answered ends at its party's time limit (made
  // shorter by the divisor), not at another party's nor at twice its own:
  // "[progress] Curl returned: Operation timed out after 1503 milliseconds ..."
  if (!c.time_divisor.empty()) {
    const std::map<std::string, long> limit_seconds = {
        {"[progress]", 30},       {"[sequence]", 120}, {"[links]", 120},        {"[dl]", 120},
        {"[sequence_create]", 300}, {"[ul]", 300},     {"[sequence_close]", 300}};
    const std::string timed_out = " Curl returned: Operation timed out after ";
    for (const auto& m : log) {
      size_t at = m.find(timed_out);
      if (at == std::string::npos) continue;
      long limit = std::max(limit_seconds.at(m.substr(0, at)) * 1000 / std::stol(c.time_divisor),
                            1000L);
      long elapsed = std::strtol(m.c_str() + at + timed_out.size(), nullptr, 10);
      EXPECT_GE(elapsed, limit) << m;
      EXPECT_LT(elapsed, 2 * limit) << m;
    }
  }
  for (const auto& [ms, n] : c.pauses) EXPECT_EQ(result.pauses(ms), n) << "pauses of " << ms;
  for (const auto& [text, n] : c.counted) EXPECT_EQ(count_messages(log, text), n) << text;
  auto reports = backend.reports();
  for (const auto& text : c.reported) {
    bool seen = false;
    for (const auto& r : reports) seen = seen || r.progress.value("errstr", "") == expand(text);
    EXPECT_TRUE(seen) << text;
  }

  if (c.status != 0) {
    // Nothing was copied: no worker ever ran.
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(osc.requests().empty());
    if (c.errstr.empty()) {
      EXPECT_TRUE(api.requests().empty());
      for (const auto& r : reports) EXPECT_EQ(r.finished, 0);
    } else {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().finished, 1);
      EXPECT_EQ(reports.back().success, 0);
      EXPECT_EQ(reports.back().progress["errstr"], expand(c.errstr));
    }
    if (c.check) c.check(*this);
    return;
  }

  ASSERT_FALSE(reports.empty());
  const standin::report& last = reports.back();
  EXPECT_EQ(last.finished, 1);
  EXPECT_EQ(last.success, c.success);
  EXPECT_EQ(last.progress["images_discovered"], image_count);
  EXPECT_EQ(last.progress["images_uploaded"], c.uploaded);
  EXPECT_EQ(last.progress["errstr"], expand(c.errstr));
  EXPECT_TRUE(logged("[ul] Uploading thread finished, " + std::to_string(c.uploaded) + "/12"));
  EXPECT_TRUE(logged("Program finished"));

  // Photos only in the reported sequence, each at its own index, whole.
  std::string id = last.progress.value("osc_sequence_id", "");
  int closings = c.closings >= 0 ? c.closings : c.success;
  int stored = 0;
  for (const auto& s : osc.sequences()) {
    for (const auto& [index, photo] : s.photos) {
      SCOPED_TRACE("photo " + std::to_string(index) + " in " + s.id);
      ++stored;
      EXPECT_EQ(s.id, id);
      EXPECT_LT(index, c.uploaded);
      EXPECT_TRUE(photo.bytes == bytes_of(index));
      EXPECT_EQ(photo.uploads, c.twice.count(index) ? 2 : 1);
    }
    EXPECT_EQ(s.closings, s.id == id ? closings : 0) << s.id;
  }
  EXPECT_EQ(stored, c.uploaded);
  if (c.check) c.check(*this);
}

std::string name_of(const testing::TestParamInfo<injected>& info) { return info.param.name; }

// The coordinating service.
INSTANTIATE_TEST_SUITE_P(
    Backend, Injected,
    testing::Values(
        injected{.name = "ReportDroppedAtFirstContact",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::dropped(), 2); },
                 .lines = {support::curl_returned("[progress]", "4096 bytes")},
                 .pauses = {{5000, 2}}},
        injected{.name = "FirstContactAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::stalled()); },
                 .time_divisor = "20",
                 .lines = {"[progress] Curl returned: Operation timed out after "},
                 .pauses = {{5000, 1}}},
        injected{.name = "ReportsNeverAnsweredDuringTheRun",
                 .arrange = [](Faults& t) {
                   t.backend.script(standin::backend::path, fault{}, 2);
                   t.backend.script(standin::backend::path, fault::stalled(), 3);
                 },
                 .time_divisor = "20",
                 .lines = {"[progress] Curl returned: Operation timed out after "}},
        injected{.name = "FirstContactNeverAnsweredEndsTheStart",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::stalled(), 5); },
                 .time_divisor = "20",
                 .status = 1,
                 .lines = {"Initial contact with backend failed"},
                 .pauses = {{5000, 5}}},
        injected{.name = "BurstOf5xxAtFirstContact",
                 .arrange = [](Faults& t) {
                   t.backend.script(standin::backend::path, fault::reply(500, html_page), 2);
                   t.backend.script(standin::backend::path, fault::reply(503, html_page), 2);
                 },
                 .lines = {"[progress] Server returned code: 500",
                           "[progress] Server returned code: 503"},
                 .pauses = {{5000, 4}}},
        injected{.name = "FiveRefusalsEndTheStart",
                 .arrange = [](Faults& t) { t.backend.script(standin::backend::path,
                                                             fault::reply(502, html_page), 5); },
                 .status = 1,
                 .lines = {"[progress] Server returned code: 502",
                           "Initial contact with backend failed"},
                 .pauses = {{5000, 5}}},
        injected{.name = "TruncatedAndMalformedAcknowledgements",
                 .arrange = [](Faults& t) {
                   for (const char* body : {"O", "OK\r\n", "ok", "", " OK"})
                     t.backend.script(standin::backend::path, fault::reply(200, body));
                 },
                 .status = 1,
                 .lines = {"[progress] Server returned: O", "[progress] Server returned: ok",
                           "[progress] Server returned:  OK"},
                 .pauses = {{5000, 5}}},
        injected{.name = "HugeAcknowledgement",
                 .arrange = [](Faults& t) {
                   t.backend.script(standin::backend::path,
                                    fault::reply(200, "OK" + std::string(16 * mib, ' ')));
                 },
                 .lines = {"[progress] Server returned: OK   "},
                 .pauses = {{5000, 1}}}),
    name_of);

// The sequence listing. A listing that fails five times ends the start.
INSTANTIATE_TEST_SUITE_P(
    Listing, Injected,
    testing::Values(
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   t.api.script(mapillary::sequences_path,
                                dropped_after(body.substr(0, body.size() / 2)));
                 },
                 .lines = {support::curl_returned("[sequence]", "4096 bytes"),
                           "[sequence] Making another attempt to get sequence details..."},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, curl error 18"}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         fault::stalled()); },
                 // Above the one-second floor: the limit itself shows.
                 .time_divisor = "60",
                 .lines = {"[sequence] Curl returned: Operation timed out after "},
                 .counted = {{"[sequence] Making another attempt to get sequence details...", 1}},
                 .reported = {"Failed to get image list, curl error 28"}},
        injected{.name = "NeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         fault::stalled(), 5); },
                 .time_divisor = "200",
                 .status = 1,
                 .errstr = "Failed to get image list, curl error 28",
                 .counted = {{"[sequence] Curl returned: Operation timed out after ", 5},
                             {"[sequence] Making another attempt to get sequence details...", 4}}},
        injected{.name = "BurstOf5xx",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::sequences_path,
                                fault::reply(503, "{\"message\":\"Internal server error.\"}",
                                             "application/json"),
                                4);
                 },
                 .lines = {"[sequence] Server returned code: 503",
                           "[sequence] Server said: {\"message\":\"Internal server error.\"}"},
                 .pauses = {{5000, 4}},
                 .reported = {"Failed to get image list, server returned code 503"}},
        injected{.name = "Redirected",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         redirect(301, t.api.base() + "/v4/")); },
                 .lines = {"[sequence] Server returned code: 301"},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, server returned code 301"}},
        injected{.name = "TruncatedOnce",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, cut_in_pair(t.listing(), 10),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Parse failure (coordinates), k=10, expected=11"},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, parser failed (coordinates)"}},
        injected{.name = "TruncatedBeforeTheCoordinates",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   t.api.serve_listing(body.substr(0, body.find("\"image_keys\":[") + 40));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned"},
                 .pauses = {{5000, 5}}},
        injected{.name = "TruncatedInTheCoordinates",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing(cut_in_pair(t.listing(), 6));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, parser failed (coordinates)",
                 .lines = {"[sequence] 12 images found",
                           "[sequence] Parse failure (coordinates), k=6, expected=11"},
                 .pauses = {{5000, 5}}},
        injected{.name = "OneKeyShort",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing(t.listing_with([](ordered& feature) {
                     feature["properties"]["coordinateProperties"]["image_keys"].erase(11);
                   }));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, parser failed (image_keys)",
                 .lines = {"[sequence] Parse failure (image_keys)"},
                 .pauses = {{5000, 5}}},
        injected{.name = "EmptySequence",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing(t.listing_with([](ordered& feature) {
                     feature["properties"]["coordinateProperties"]["cas"] = ordered::array();
                     feature["properties"]["coordinateProperties"]["image_keys"] =
                         ordered::array();
                     feature["geometry"]["coordinates"] = ordered::array();
                   }));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, empty list returned",
                 .lines = {"[sequence] 0 images found"},
                 .pauses = {{5000, 5}}},
        injected{.name = "ErrorObjectWithStatus200",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing("{\"message\":\"Internal server error. Please report "
                                       "the issue at https://example.com\"}");
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned",
                           "{\"message\":\"Internal server error."},
                 .pauses = {{5000, 5}}},
        injected{.name = "ErrorPageWithStatus200",
                 .arrange = [](Faults& t) { t.api.serve_listing(html_page); },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned", html_page},
                 .pauses = {{5000, 5}}},
        injected{.name = "FiftyMegabytes",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded(t.listing(), 50 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] 12 images found", "[sequence] Parsed"},
                 .pauses = {{5000, 0}}},
        injected{.name = "AtItsCeiling",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded_to(t.listing(), 64 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] 12 images found"},
                 .pauses = {{5000, 0}}},
        injected{.name = "PastItsCeiling",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded_to(t.listing(), 64 * mib + 1),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Curl returned: Failure writing output to destination",
                           "[sequence] Making another attempt to get sequence details..."},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, curl error 23"}}),
    name_of);

// Link resolution. Each call makes up to four requests; five failed calls
// end the download worker, and with it the run.
INSTANTIATE_TEST_SUITE_P(
    Model, Injected,
    testing::Values(
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   t.api.script(mapillary::model_path,
                                dropped_after(body.substr(0, body.size() / 2)));
                 },
                 .lines = {support::curl_returned("[links]", "4096 bytes")},
                 .pauses = {{3000, 1}}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::model_path,
                                                         fault::stalled()); },
                 .time_divisor = "200",
                 .lines = {"[links] Curl returned: Operation timed out after "},
                 .pauses = {{3000, 1}}},
        injected{.name = "BurstOf5xxFailsOneCall",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::model_path, fault::reply(502, html_page, "text/html"),
                                4);
                 },
                 .lines = {"[links] Server returned code: 502", "[links] Server said: <html>"},
                 .pauses = {{3000, 4}}},
        injected{.name = "RefusedForGood",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::model_path, fault::reply(500, html_page), 20);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get download link, server returned code 500",
                 .lines = {"[dl] Downloading thread finished, 0/12 images downloaded",
                           "[main_loop] Downloading failed",
                           "[ul] Ending due to downloader failure"},
                 .pauses = {{3000, 20}, {5000, 0}}},
        injected{.name = "TruncatedOnce",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   body.resize(body.find("\"" + t.key(3) + "\":{") + 60);
                   t.api.script(mapillary::model_path,
                                fault::reply(200, body, "application/json"));
                 },
                 .lines = {"[links] Parse failure"},
                 .pauses = {{3000, 1}}},
        injected{.name = "CaptureTimeZeroOnce",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  by_key[t.key(0)]["captured_at"]["value"] = 0;
                                }),
                                             "application/json"));
                 },
                 .lines = {"[links] Failed to parse timestamp",
                           "[links] mapillary_parse_metadata() failed"},
                 .pauses = {{3000, 1}},
                 // Its address was stored before the time failed, so image 0
                 // goes without a shot date and sizes.
                 .check = [](Faults& t) {
                   auto s = t.osc.sequences().at(0);
                   EXPECT_EQ(s.photos.at(0).shot_date, std::nullopt);
                   EXPECT_NE(s.photos.at(1).shot_date, std::nullopt);
                   EXPECT_EQ(s.projection, "");
                   EXPECT_TRUE(t.logged("[dl] 1/12, 32768 bytes in "));
                   EXPECT_TRUE(t.logged("[sequence_create] Sequence created, id: " + s.id +
                                        ", sphere=0"));
                 }},
        injected{.name = "TruncatedBeforeTheFirstImage",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   t.api.serve_model(body.substr(0, body.find("\"imageByKey\":{") + 14));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image <key 0> in API "
                           "response",
                 .lines = {"[links] Failed to retrieve image metadata for image <key 0>"},
                 .pauses = {{3000, 5}}},
        injected{.name = "TruncatedInTheFourthImage",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   t.api.serve_model(body.substr(0, body.find("\"" + t.key(3) + "\":{") + 60));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get metadata, parser error",
                 .lines = {"[links] Parse failure", "[main_loop] Downloading failed"},
                 .pauses = {{3000, 5}}},
        injected{.name = "ErrorObjectWithStatus200",
                 .arrange = [](Faults& t) {
                   t.api.serve_model("{\"message\":\"Internal server error.\"}");
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image <key 0> in API "
                           "response",
                 .lines = {"{\"message\":\"Internal server error.\"}"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressMissing",
                 .arrange = [](Faults& t) {
                   t.api.serve_model(t.first_batch_with(
                       [&](ordered& by_key) { by_key[t.key(0)].erase("original_url"); }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to parse image metadata, can't find original_url field for "
                           "image <key 0>",
                 .lines = {"[links] Failed to find original_url field for image <key 0>"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressTooLong",
                 .arrange = [](Faults& t) {
                   t.api.serve_model(t.first_batch_with([&](ordered& by_key) {
                     by_key[t.key(0)]["original_url"]["value"] =
                         t.host.base() + "/" + std::string(256 - t.host.base().size() - 1, 'a');
                   }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get download link, too long url",
                 .lines = {"[links] Too long URL (256)"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressEmpty",
                 .arrange = [](Faults& t) {
                   t.api.serve_model(t.first_batch_with([&](ordered& by_key) {
                     by_key[t.key(0)]["original_url"]["value"] = "";
                   }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 // The call that left the address empty succeeded, so nothing
                 // names the failure.
                 .errstr = "Unknown error",
                 .lines = {"[dl] Impossible error", "[main_loop] Downloading failed"},
                 .pauses = {{3000, 0}}},
        injected{.name = "FiftyMegabytes",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   size_t at = body.find("\"imageByKey\"");
                   body.insert(at, "\"padding\":\"" + std::string(50 * mib, 'x') + "\",");
                   t.api.script(mapillary::model_path,
                                fault::reply(200, body, "application/json"));
                 },
                 .pauses = {{3000, 0}}}),
    name_of);

// The image host. Ten failed attempts at one image end the download worker;
// the photos before it are still uploaded.
INSTANTIATE_TEST_SUITE_P(
    ImageHost, Injected,
    testing::Values(
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string bytes = t.bytes_of(4);
                   t.host.script(t.image_path(4),
                                 dropped_after(bytes.substr(0, bytes.size() / 2), "image/jpeg"));
                 },
                 .lines = {support::curl_returned("[dl]", "4096 bytes")},
                 .pauses = {{3000, 1}}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.host.script(t.image_path(4), fault::stalled()); },
                 .time_divisor = "60",
                 .lines = {"[dl] Curl returned: Operation timed out after "},
                 .pauses = {{3000, 1}}},
        injected{.name = "BurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   t.host.script(t.image_path(4), fault::reply(503, "Slow down"), 9);
                 },
                 .lines = {"[dl] Server returned code: 503", "[dl] Server said: Slow down"},
                 .pauses = {{3000, 9}}},
        injected{.name = "ErrorPageOfThirtyTwoMegabytes",
                 .arrange = [](Faults& t) {
                   t.host.script(t.image_path(4), fault::reply(503, std::string(32 * mib, 'e')));
                 },
                 .lines = {"[dl] Server returned code: 503"},
                 .pauses = {{3000, 1}},
                 // Only the start of the page reaches the log.
                 .counted = {{"[dl] Server said: " + std::string(1024, 'e'), 1},
                             {"[dl] Server said: " + std::string(1025, 'e'), 0}}},
        injected{.name = "ErrorPageWithStatus200",
                 .arrange = [](Faults& t) {
                   t.host.script(t.image_path(4), fault::reply(200, html_page, "text/html"));
                 },
                 .lines = {"[dl] Not a jpeg image"},
                 .pauses = {{3000, 1}}},
        injected{.name = "RedirectedOnce",
                 .arrange = [](Faults& t) {
                   t.host.script(t.image_path(4), redirect(302, t.host.base() + "/moved.jpg"));
                 },
                 .lines = {"[dl] Server returned code: 302"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) { EXPECT_EQ(t.host.count("/moved.jpg"), 0u); }},
        injected{.name = "RedirectedForGood",
                 .arrange = [](Faults& t) {
                   t.host.script(t.image_path(4), redirect(301, t.host.base() + "/moved.jpg"),
                                 10);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 4,
                 .errstr = "Failed to download image 4, server returned code 301",
                 .lines = {"[dl] Server returned code: 301",
                           "[dl] Server said: <html><body>Moved</body></html>",
                           "[dl] Downloading thread finished, 4/12 images downloaded",
                           "[main_loop] Downloading failed",
                           "[ul] Ending due to downloader failure"},
                 .pauses = {{3000, 10}},
                 .check = [](Faults& t) { EXPECT_EQ(t.host.count("/moved.jpg"), 0u); }},
        injected{.name = "TwentyFourMegabyteImage",
                 .arrange = [](Faults& t) {
                   t.host.put(t.image_path(4), standin::make_jpeg(24 * mib, 4));
                 },
                 .lines = {"[dl] 5/12, 25165824 bytes in ", "[ul] 5/12, 25165824 bytes in "},
                 .pauses = {{3000, 0}}}),
    name_of);

// OpenStreetCam: creation, upload and closing, ten attempts each.
INSTANTIATE_TEST_SUITE_P(
    OpenStreetCam, Injected,
    testing::Values(
        injected{.name = "CreationDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::created_body("4299999");
                   t.osc.script(openstreetcam::create_path, dropped_after(body.substr(0, 60)));
                 },
                 .lines = {support::curl_returned("[sequence_create]", "4096 bytes"),
                           "[ul] Making another attempt to create new sequence..."},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.osc.script(openstreetcam::create_path,
                                                         fault::stalled()); },
                 .time_divisor = "300",
                 .lines = {"[sequence_create] Curl returned: Operation timed out after "},
                 .counted = {{"[ul] Making another attempt to create new sequence...", 1}}},
        injected{.name = "CreationBurstOf5xx",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::create_path, openstreetcam::outage(502), 9);
                 },
                 .lines = {"[sequence_create] Server returned code: 502",
                           "[sequence_create] Server said: <html>"},
                 .pauses = {{5000, 9}}},
        injected{.name = "CreationReplyCutInTheId",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::created_body("4299999");
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, body.substr(0, body.find("\"id\":\"") + 8),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Parse failure"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyCutBeforeTheId",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::created_body("4299999");
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, body.substr(0, body.find("\"osv\"")),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Invalid json returned"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyWithTooLongId",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, openstreetcam::created_body(std::string(32, '7')),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Too long sequence id"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyAPageForGood",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, html_page, "text/html"), 10);
                 },
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to create sequence, invalid json returned",
                 .lines = {html_page, "[sequence_create] Invalid json returned",
                           "[main_loop] Uploading failed"},
                 .pauses = {{5000, 10}}},
        injected{.name = "CreationReplyOfSixteenMegabytes",
                 .arrange = [](Faults& t) {
                   std::string id = t.osc.add_sequence();
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, padded(openstreetcam::created_body(id), 16 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Sequence created, id: 4200017, sphere=0"},
                 .pauses = {{5000, 0}}},
        injected{.name = "UploadDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path, fault::dropped());
                 },
                 .lines = {support::curl_returned("[ul]", "4096 bytes"),
                           "[ul] Making another attempt to upload..."},
                 .pauses = {{5000, 1}}},
        injected{.name = "UploadAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path, fault::stalled());
                 },
                 .time_divisor = "150",
                 .lines = {"[ul] Curl returned: Operation timed out after "},
                 .counted = {{"[ul] Making another attempt to upload...", 1}}},
        injected{.name = "UploadBurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 9);
                 },
                 .lines = {"[ul] Server returned code: 500"},
                 .pauses = {{5000, 9}}},
        injected{.name = "UploadReplyWithTruncatedDuplicateText",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::duplicate_body();
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, body.substr(0, body.find("duplicate")),
                                             "application/json"));
                 },
                 .lines = {"[ul] Server returned code: 400",
                           "[ul] Server said: {\"status\":{\"apiCode\":\"660\""},
                 .pauses = {{5000, 1}}},
        injected{.name = "DuplicateReplyOfSixteenMegabytes",
                 .arrange = [](Faults& t) {
                   // The service already holds photo 3 of the sequence given
                   // on the command line.
                   std::string id = t.osc.add_sequence();
                   t.osc.add_photo(id, 3, t.bytes_of(3));
                   t.extra_args = {id};
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, padded(openstreetcam::duplicate_body(), 16 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Continuing with sequence id 4200017",
                           "[ul] Skipping duplicate image 3"},
                 .pauses = {{5000, 0}},
                 .check = [](Faults& t) {
                   EXPECT_EQ(t.backend.reports().back().progress["bytes_uploaded"],
                             t.total_bytes() - static_cast<int64_t>(t.bytes_of(3).size()));
                 }},
        injected{.name = "ClosingDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::close_path, fault::dropped());
                 },
                 .lines = {support::curl_returned("[sequence_close]", "4096 bytes"),
                           "[ul] Making another attempt to close sequence...",
                           "[sequence_close] Sequence closed"},
                 .pauses = {{5000, 1}}},
        injected{.name = "ClosingAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.osc.script(openstreetcam::close_path,
                                                         fault::stalled()); },
                 .time_divisor = "300",
                 .lines = {"[sequence_close] Curl returned: Operation timed out after ",
                           "[sequence_close] Sequence closed"},
                 .counted = {{"[ul] Making another attempt to close sequence...", 1}}},
        injected{.name = "ClosingBurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::close_path, openstreetcam::outage(502), 9);
                 },
                 .lines = {"[sequence_close] Server returned code: 502"},
                 .pauses = {{5000, 9}}},
        injected{.name = "ClosingReplyOfFiftyMegabytes",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::close_path,
                                fault::reply(200, std::string(50 * mib, 'x')));
                 },
                 .lines = {"[sequence_close] Sequence closed"},
                 .pauses = {{5000, 0}},
                 // The scripted reply stands in for the service's, which
                 // therefore never counted the closing.
                 .closings = 0,
                 .check = [](Faults& t) {
                   EXPECT_EQ(t.osc.count(openstreetcam::close_path), 1u);
                 }},
        // The service stores what it was sent only once the worker has
        // given up waiting for its reply, and before it takes the retry.
        injected{.name = "UploadStoredButItsReplyLost",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   t.osc.script(openstreetcam::photo_path, fault::acted_once_given_up());
                 },
                 .time_divisor = "300",
                 .lines = {"[ul] Curl returned: Operation timed out after ",
                           "[ul] Skipping duplicate image 3"},
                 .counted = {{"[ul] Making another attempt to upload...", 1}},
                 .twice = {3},
                 .check = [](Faults& t) {
                   EXPECT_EQ(t.backend.reports().back().progress["bytes_uploaded"],
                             t.total_bytes() - static_cast<int64_t>(t.bytes_of(3).size()));
                 }},
        // A sequence created for a reply that never came stays behind, empty
        // and open; every photo goes into the one whose id arrived.
        injected{.name = "CreationDoneButItsReplyLost",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::create_path, fault::acted_once_given_up());
                 },
                 .time_divisor = "300",
                 .lines = {"[sequence_create] Curl returned: Operation timed out after "},
                 .counted = {{"[ul] Making another attempt to create new sequence...", 1}},
                 .check = [](Faults& t) { EXPECT_EQ(t.osc.sequences().size(), 2u); }}),
    name_of);

// A bad capture time in the middle of the first batch leaves addresses in
// entries 0 to 5, and the call made again resolves 6 to 15. With the
// uploads held up until the downloads have gone as far as they may, no
// file may be fetched more than 14 places ahead of them: image d is asked
// for only after photo d - 15 has arrived.
TEST_F(Faults, LinkCallFailingHalfWayKeepsTheLookAhead) {
  images = standin::make_images(20, 73);
  api.add_sequence(sequence_key, images);
  api.script(mapillary::model_path,
             fault::reply(200, first_batch_with([&](ordered& by_key) {
                            by_key[key(5)]["captured_at"]["value"] = 0;
                          }),
                          "application/json"));
  osc.script(openstreetcam::create_path, fault::held());
  std::thread releaser([&] {
    osc.wait_held(openstreetcam::create_path);
    support::eventually([&] { return host.requests().size() >= 15; }, std::chrono::seconds(60));
    osc.release(openstreetcam::create_path);
  });
  auto result = run("1000", "");
  releaser.join();
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(logged("[links] Failed to parse timestamp"));
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().success, 1);
  EXPECT_EQ(reports.back().progress["images_uploaded"], 20);

  std::map<int, std::chrono::steady_clock::time_point> photo_arrived;
  for (const auto& r : osc.requests(openstreetcam::photo_path)) {
    int index = std::stoi(r.find_part("sequenceIndex")->content);
    if (photo_arrived.count(index) == 0) photo_arrived[index] = r.arrived;
  }
  std::map<std::string, int> index_of;
  for (int i = 0; i < 20; ++i) index_of[image_path(i)] = i;
  auto fetched = host.requests();
  EXPECT_EQ(fetched.size(), 20u);
  for (const auto& r : fetched) {
    int d = index_of.at(r.path);
    if (d < 15) continue;
    SCOPED_TRACE("image " + std::to_string(d));
    ASSERT_EQ(photo_arrived.count(d - 15), 1u);
    EXPECT_LT(photo_arrived[d - 15], r.arrived);
  }
}

// A listing whose compass angles are millions of empty elements while the
// other arrays hold the twelve images. The reply is refused for its keys;
// refusing it must not cost the table that the angles alone would ask for,
// 512 bytes an image: 3 GB here, and more than the machine has for a
// reply of a few tens of megabytes.
TEST_F(Faults, ListingOfCommasIsRefusedWithoutItsTable) {
  std::string body = listing();
  body.insert(body.find("\"cas\":[") + 7, std::string(6'000'000, ','));
  api.serve_listing(body);
  auto result = run("1000", "");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(count_messages(log, "[sequence] 6000012 images found"), 5);
  EXPECT_EQ(count_messages(log, "[sequence] Parse failure (image_keys)"), 5);
  EXPECT_FALSE(logged("[sequence] Out of memory"));
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().progress["images_discovered"], 6000012);
  EXPECT_EQ(reports.back().progress["errstr"],
            "Failed to get image list, parser failed (image_keys)");
  // Every test runs in a process of its own, so the children are this run.
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(children.ru_maxrss, 1024L * 1024) << "peak kilobytes of the worker";
}

// A refused connection names what refused it: libcurl's detailed text for
// the transfer carries the address and the port, while the failure text
// keeps its code.
TEST_F(Faults, RefusedConnectionNamesTheAddressAndPort) {
  // Bound but not listening: connections to it are refused, and no other
  // process can take the port meanwhile.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));
  mapillary_base = "http://127.0.0.1:" + port;

  auto result = run("1000", "");
  close(sock);
  EXPECT_EQ(result.status, 1);
  int named = 0;
  for (const auto& m : log)
    named += m.rfind("[sequence] Curl returned: ", 0) == 0 &&
             m.find("127.0.0.1") != std::string::npos &&
             m.find("port " + port) != std::string::npos;
  EXPECT_EQ(named, 5) << result.out;
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().progress["errstr"], "Failed to get image list, curl error 7");
}

}  // namespace
