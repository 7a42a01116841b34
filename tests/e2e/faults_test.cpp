// Faults injected into whole runs of the worker binary, party by party: the
// coordinating service, the Mapillary API, the image host and
// OpenStreetCam drop connections in the middle of a reply, accept and never
// answer, fail in bursts, send truncated, malformed, redirecting and
// oversized replies. Each run must end with the log lines, failure texts,
// counts and verdict that belong to it, and the destination must hold every
// photo it counts exactly once, at its own index, byte for byte.
#include "e2e/faults/faults.hpp"
#include "source/source.hpp"
#include "standins/digest.hpp"
#include "support/loopback.hpp"

namespace fault_table {

TEST_P(Injected, RunEndsAsItShould) {
  const injected& c = GetParam();
  c.arrange(*this);
  auto result = run(c.pause_divisor, c.time_divisor);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status) << result.out.substr(0, 4096);

  for (const auto& line : c.lines) EXPECT_TRUE(logged(expand(line))) << expand(line);
  // A request to the coordinating service that is never answered ends at
  // its time limit (made shorter by the divisor), not at another party's
  // nor at twice its own:
  // "[progress] Curl returned: Operation timed out after 1503 milliseconds ..."
  // libcurl names the time from a moment a little after the one it times
  // from, so the figure may fall a few milliseconds short of the limit.
  // One to the other parties ends once nothing has moved for their stall
  // limit, which the text names.
  if (!c.time_divisor.empty()) {
    auto shortened = [&](long seconds) {
      return std::max(seconds * 1000 / std::stol(c.time_divisor), 1000L);
    };
    const std::string timed_out = " Curl returned: Operation timed out after ";
    for (const auto& m : log) {
      size_t at = m.find(timed_out);
      if (at != std::string::npos) {
        EXPECT_EQ(m.substr(0, at), "[progress]") << "only a report meets its whole limit: " << m;
        long limit = shortened(30);
        long elapsed = std::strtol(m.c_str() + at + timed_out.size(), nullptr, 10);
        EXPECT_GE(elapsed, limit - limit / 20) << m;
        EXPECT_LT(elapsed, 2 * limit) << m;
      }
      at = m.find(stalled);
      const std::string named = std::to_string(shortened(30) / 1000) + " seconds (127.0.0.1:";
      if (at != std::string::npos) {
        EXPECT_EQ(m.compare(at + stalled.size(), named.size(), named), 0) << m;
      }
    }
  }
  for (const auto& [ms, n] : c.pauses) EXPECT_EQ(result.pauses(ms), n) << "pauses of " << ms;
  for (const auto& [text, n] : c.counted) EXPECT_EQ(count_messages(log, text), n) << text;
  auto reports = backend.reports();
  // lumicart reads every report with a strict decoder.
  for (const auto& r : reports)
    EXPECT_TRUE(nlohmann::json::accept(r.progress_text)) << r.progress_text;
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
      EXPECT_TRUE(photo.digest == standin::digest_of(bytes_of(index)));
      EXPECT_EQ(photo.uploads, c.twice.contains(index) ? 2 : 1);
    }
    EXPECT_EQ(s.closings, s.id == id ? closings : 0) << s.id;
  }
  EXPECT_EQ(stored, c.uploaded);
  if (c.check) c.check(*this);
}

// A bad capture time in the middle of the first batch leaves addresses in
// entries 0 to 5, and the call made again resolves 6 to 15. With the
// uploads held up until the downloads have gone as far as they may, no
// file may be fetched more than 14 places ahead of them: image d is asked
// for only after photo d - 15 has arrived.
TEST_F(Faults, LinkCallFailingHalfWayKeepsTheLookAhead) {
  images = standin::make_images(20, 73);
  api.add_sequence(sequence_key, images);
  api.script(mapillary::model_path, fault::reply(200, first_batch_with([&](ordered& by_key) {
                                                   by_key[key(5)]["captured_at"]["value"] = 0;
                                                 }),
                                                 "application/json"));
  osc.script(openstreetcam::create_path, fault::held());
  bool held = false, fifteen = false;
  std::thread releaser([&] {
    held = osc.wait_held(openstreetcam::create_path);
    fifteen = held && support::eventually([&] { return host.requests().size() >= 15; },
                                          std::chrono::seconds(60));
    osc.release(openstreetcam::create_path);
  });
  auto result = run("1000", "");
  releaser.join();
  ASSERT_TRUE(held) << "the creation never came";
  ASSERT_TRUE(fifteen) << "the downloads never reached 15 with the uploads held";
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(logged("[links] Failed to parse timestamp"));
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().success, 1);
  EXPECT_EQ(reports.back().progress["images_uploaded"], 20);

  std::map<int, std::chrono::steady_clock::time_point> photo_arrived;
  for (const auto& r : osc.requests(openstreetcam::photo_path)) {
    int index = std::stoi(r.find_part("sequenceIndex")->content);
    if (!photo_arrived.contains(index)) photo_arrived[index] = r.arrived;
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
// other arrays hold the twelve images: more images than the table's
// budget takes, refused on the count before anything is held for them. A
// table of 6 million entries would take gigabytes, from a reply of a few
// megabytes; refused, the worker stays at its usual size.
TEST_F(Faults, ListingPastTheCeilingIsRefusedWithoutItsTable) {
  std::string body = listing();
  body.insert(body.find("\"cas\":[") + 7, std::string(6'000'000, ','));
  api.serve_listing(body);
  auto result = run("1000", "");
  EXPECT_EQ(result.status, 1);
  const std::string ceiling = std::to_string(quorvel::listing_ceiling);
  EXPECT_EQ(count_messages(log, "[sequence] 6000012 images found"), 5);
  EXPECT_EQ(count_messages(log, "[sequence] Too many images, at most " + ceiling + " are taken"),
            5);
  EXPECT_FALSE(logged("[sequence] Parse failure"));
  EXPECT_FALSE(logged("[sequence] Out of memory"));
  auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().progress["images_discovered"], 6000012);
  EXPECT_EQ(reports.back().progress["errstr"],
            "Failed to get image list, too many images (6000012, at most " + ceiling + ")");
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
  support::loopback_port refusing = support::bind_loopback(false);
  int sock = refusing.fd;
  std::string port = std::to_string(refusing.port);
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

}  // namespace fault_table
