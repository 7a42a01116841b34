// The fault table: the fixture and the row that every party's table is made of.
// Each party's rows are in a file of their own beside this one; the run
// and its checks are in faults_test.cpp.
#pragma once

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
#include "support/text.hpp"

namespace fault_table {

using standin::fault;
using standin::mapillary;
using standin::openstreetcam;
using ordered = nlohmann::ordered_json;

inline const std::string sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
constexpr int image_count = 12;  // two batches of links: ten, then two
constexpr size_t mib = 1024 * 1024;

using support::count_messages;
using support::messages;
using support::padded;

inline fault dropped_after(std::string head, std::string type = "application/json") {
  fault f = fault::reply(200, std::move(head), std::move(type));
  f.what = standin::mishap::dropped;
  return f;
}

inline fault redirect(int status, std::string location) {
  fault f = fault::reply(status, "<html><body>Moved</body></html>", "text/html");
  f.location = std::move(location);
  return f;
}

// The same object padded to exactly total bytes.
inline std::string padded_to(const std::string& object, size_t total) {
  return padded(object, total - object.size() - 13);
}

// A listing cut three characters into the coordinate pair of image i.
inline std::string cut_in_pair(const std::string& listing, int i) {
  size_t at = listing.find("\"coordinates\":[") + 15;
  for (int pair = 0; pair <= i; ++pair) at = listing.find('[', at) + 1;
  return listing.substr(0, at + 3);
}

// What follows a tag when a transfer to Mapillary, the image host or
// OpenStreetCam moved nothing for its stall limit; the seconds come next.
inline const std::string stalled =
    " Curl returned: Operation too slow. Less than 1024 bytes/sec transferred the last ";

// A captive portal's sign-in page, with the line break that the log shows
// escaped.
inline const std::string portal_page =
    "<html><head><title>Sign in\n</title></head><body><form action=\"/login\">"
    "</form></body></html>";

inline const std::string html_page =
    "<html><head><title>502 Bad Gateway</title></head><body>Bad Gateway</body></html>";

class Faults : public testing::Test, public support::stand_ins {
 public:
  Faults() : stand_ins(32 * 1024) {
    images = standin::make_images(image_count, 73);
    api.add_sequence(sequence_key, images);
  }

  support::outcome run(const std::string& pause_divisor, const std::string& time_divisor) {
    support::run_options options = worker_options(support::worker_arguments("T5", extra_args,
                                                                            sequence_key),
                                                  pause_divisor, time_divisor);
    // After a failed download the run waits for the upload worker to end,
    // however slow the machine.
    options.env["QUORVEL_TEST_AWAIT_UPLOADS"] = "1";
    auto result = support::run(options);
    log = messages(dir.read("log/quorvel_T5.log"));
    return result;
  }

  const std::string& key(int i) const { return images[static_cast<size_t>(i)].key; }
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

  // Image 0 twice as wide as high: a sequence that starts with it is
  // created for panoramas.
  void make_first_a_panorama() {
    images[0].width = 5376;
    images[0].height = 2688;
    api.add_sequence(sequence_key, images);
  }
  // Image 0 went up with everything its resolution holds.
  void expect_first_resolved_whole() const {
    auto s = osc.sequences().at(0);
    EXPECT_EQ(s.projection, "SPHERE");
    EXPECT_EQ(s.photos.at(0).projection, std::optional<std::string>("SPHERE"));
    EXPECT_NE(s.photos.at(0).shot_date, std::nullopt);
    EXPECT_EQ(count_messages(log, "[dl] 1/12, 32768 bytes in "), 1);
    bool sized = false;
    for (const auto& m : log)
      sized = sized ||
              (m.rfind("[dl] 1/12, ", 0) == 0 && m.find(", 5376x2688, ") != std::string::npos);
    EXPECT_TRUE(sized);
    EXPECT_TRUE(logged("[sequence_create] Sequence created, id: " + s.id + ", sphere=1"));
  }

  // "<key 3>" in an expected text stands for the key of image 3.
  std::string expand(std::string text) const {
    for (int i = 0; i < image_count; ++i) {
      std::string rest = "<rest of key " + std::to_string(i) + ">";
      for (size_t at; (at = text.find(rest)) != std::string::npos;)
        text.replace(at, rest.size(), key(i).substr(2));
      std::string mark = "<key " + std::to_string(i) + ">";
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), key(i));
    }
    return text;
  }

  bool logged(const std::string& start) const { return count_messages(log, start) > 0; }

  std::vector<std::string> extra_args;
  std::vector<std::string> log;
};

// One injected fault and how the run must end. A run that ends with status
// 1 never started the workers; its final report, if any, carries errstr.
struct injected {
  std::string name;
  std::function<void(Faults&)> arrange;
  std::string pause_divisor = "1000";
  std::string time_divisor{};  // empty: the profiles' own limits
  int status = 0;
  int success = 1;
  int uploaded = image_count;
  std::string errstr{};
  std::vector<std::string> lines = {};  // messages the log must hold
  std::map<long, int> pauses = {};      // exact counts of these pauses
  // Exact counts of messages. Rows that shorten the time limits count
  // announcements instead of pauses: a report cut short by the shortened
  // limit of the coordinating service adds a pause of its own.
  std::map<std::string, int> counted = {};
  std::vector<std::string> reported = {};  // errstr of some report on the way
  std::set<int> twice = {};                // photos the destination got twice
  int closings = -1;                       // -1: one when the run succeeded
  std::function<void(Faults&)> check = nullptr;
};

inline void PrintTo(const injected& c, std::ostream* os) { *os << c.name; }

class Injected : public Faults, public testing::WithParamInterface<injected> {};

// A row's name as the test's.
inline std::string name_of(const testing::TestParamInfo<injected>& info) { return info.param.name; }

}  // namespace fault_table
