// Image download against the image host: what counts as a JPEG, how each
// failure is told, and the speed.
#include <climits>
#include <cstdio>
#include <optional>
#include <regex>

#include "core/util.hpp"
#include "source/mapillary_fixture.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"
#include "support/curl_cause.hpp"

namespace {

using standin::fault;

// Each test gets a download handle of its own. The rows of one test share it and lend its raw
// pointer to mapillary_download, so a row also shows that the handle still works after the
// failures before it.
class MapillaryDownload : public sourcetest::MapillaryTest {
 protected:
  void SetUp() override {
    MapillaryTest::SetUp();
    downloader = quorvel::curl_init_downloader();
  }
  quorvel::http_handle_ptr downloader;
};

TEST_F(MapillaryDownload, OutcomesTable) {
  const std::string jpeg = standin::make_jpeg(5000, 1);
  const std::string html = "<html><body>Access denied</body></html>";
  struct row {
    const char* name;
    std::string address;  // on the host unless it has a scheme
    std::string bytes;
    int status;
    std::string type;
    std::optional<fault> answer;
    bool ok;
    std::vector<std::string> lines;  // a success line is a pattern
    std::string error;
    size_t host_requests;
  } rows[] = {
      // clang-format off
      {"the three signature bytes", "/three.jpg", std::string("\xFF\xD8\xFF", 3), 200,
       "image/jpeg", {}, true,
       {R"(\[dl\] 3/3, 3 bytes in \d+\.\d{3}s DW speed: \d+ bytes/s, 4000x3000, 2019-07-21 14:56:25)"},
       "", 1},
      {"a whole file", "/whole.jpg", jpeg, 200, "image/jpeg", {}, true,
       {R"(\[dl\] 3/3, 5000 bytes in \d+\.\d{3}s DW speed: \d+ bytes/s, 4000x3000, 2019-07-21 14:56:25)"},
       "", 1},
      {"two bytes", "/two.jpg", std::string("\xFF\xD8", 2), 200, "image/jpeg", {}, false,
       {"[dl] Not a jpeg image"}, "Failed to download image 2, not a jpeg image", 1},
      {"FF D8 and a third byte other than FF", "/ffd8.jpg", std::string("\xFF\xD8\x00\xE0", 4),
       200, "image/jpeg", {}, false, {"[dl] Not a jpeg image"},
       "Failed to download image 2, not a jpeg image", 1},
      {"an HTML page with status 200", "/page.jpg", html, 200, "text/html", {}, false,
       {"[dl] Not a jpeg image"}, "Failed to download image 2, not a jpeg image", 1},
      {"a redirect is not followed", "/moved.jpg", "", 0, "",
       [] {
         fault f = fault::reply(301, "moved");
         f.location = "/whole.jpg";
         return f;
       }(),
       false, {"[dl] Server returned code: 301 for image 2", "[dl] Server said: moved"},
       "Failed to download image 2, server returned code 301", 1},
      {"expired address", "/expired.jpg", "<Error><Code>AccessDenied</Code></Error>", 403,
       "application/xml", {}, false,
       {"[dl] Server returned code: 403 for image 2",
        "[dl] Server said: <Error><Code>AccessDenied</Code></Error>"},
       "Failed to download image 2, server returned code 403", 1},
      {"connection dropped", "/dropped.jpg", "", 0, "", fault::dropped(), false,
       {support::curl_returned("[dl]", "4096 bytes",
                               " (127.0.0.1:" + std::to_string(host.port()) + ")")},
       "Failed to download image 2, curl error 18", 1},
      {"a file: address is never opened", "file:///etc/hostname", "", 0, "", {}, false,
       {support::curl_returned("[dl]", "Protocol \"file\"")},
       "Failed to download image 2, curl error 1", 0},
      {"nor an ftp: one", "ftp://127.0.0.1:1/x.jpg", "", 0, "", {}, false,
       {support::curl_returned("[dl]", "Protocol \"ftp\"", " (127.0.0.1:1)")},
       "Failed to download image 2, curl error 1", 0},
      // clang-format on
  };
  host.put("/whole.jpg", jpeg);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_state();
    auto images = standin::make_images(3, 2);
    support::make_table(run(), images);
    quorvel::image_entry& entry = run().images[2];
    entry.width = 4000;
    entry.height = 3000;
    std::snprintf(entry.captured_at, sizeof entry.captured_at, "2019-07-21 14:56:25");
    bool on_host = r.address.find("://") == std::string::npos;
    std::string address = on_host ? host.base() + r.address + "?Signature=x&Expires=1" : r.address;
    entry.original_url = address;
    if (r.status != 0) host.put(r.address, r.bytes, r.status, r.type);
    if (r.answer) host.script(r.address, *r.answer);
    entry.data = "left over from an earlier attempt";
    run().progress_dw_speed = -7;
    size_t before = host.count(r.address);

    quorvel::outcome result = quorvel::mapillary_download(run(), downloader.get(), 2);
    EXPECT_EQ(result.ok, r.ok);

    auto lines = logged();
    ASSERT_EQ(lines.size(), r.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (r.ok) EXPECT_TRUE(std::regex_match(lines[i], std::regex(r.lines[i]))) << lines[i];
      else EXPECT_PRED2(support::matches, lines[i], r.lines[i]);
    }
    EXPECT_EQ(result.failure, r.error);
    EXPECT_EQ(host.count(r.address) - before, r.host_requests);
    if (r.ok) {
      EXPECT_EQ(entry.data, r.bytes);
      EXPECT_GT(run().progress_dw_speed, 0);
    } else {
      EXPECT_EQ(run().progress_dw_speed, -7);
      if (r.status == 200) {
        EXPECT_EQ(entry.data, r.bytes);  // kept until the next attempt
      }
    }
  }
  // The one connection of the handle served every request to the host.
  auto seen = host.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
  EXPECT_FALSE(seen[0].has_header("Accept"));
}

TEST_F(MapillaryDownload, AFileIsCutOffOnlyPastItsCeiling) {
  struct row {
    size_t size;
    bool ok;
    std::string line;  // the start of the one line logged
    std::string error;
  } rows[] = {
      // clang-format off
      // Beyond what any other reply may hold, still a file.
      {(size_t{64} << 20) + 1, true, "[dl] 1/1, 67108865 bytes in ", ""},
      {(size_t{256} << 20) + 1, false,
       support::curl_returned("[dl]", "Failure writing output",
                              " (127.0.0.1:" + std::to_string(host.port()) + ")"),
       "Failed to download image 0, curl error 23"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    fresh_state();
    support::make_table(run(), standin::make_images(1, 3));
    std::string path = "/large-" + std::to_string(r.size) + ".jpg";
    run().images[0].original_url = host.base() + path;
    host.script(path, fault::generated_reply(200, r.size));

    quorvel::outcome result = quorvel::mapillary_download(run(), downloader.get(), 0);
    EXPECT_EQ(result.ok, r.ok);

    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_PRED2(support::begins, lines[0], r.line);
    EXPECT_EQ(result.failure, r.error);
    if (r.ok) EXPECT_EQ(run().images[0].data.size(), r.size);
    else EXPECT_LE(run().images[0].data.size(), size_t{256} << 20);
  }
}

TEST(TransferSpeed, IsTruncatedAndNeverDividesByZero) {
  struct row {
    int64_t bytes;
    double seconds;
    int32_t speed;
  } rows[] = {
      {1000000, 0.5, 2000000}, {1000000, 3.0, 333333}, {999, 1.0, 999},
      {5000, 0.0, 0},          {0, 0.25, 0},           {1000000000000, 1.0, INT32_MAX},
      {3, 1e-9, INT32_MAX},
  };
  // 1000000 bytes in 3 seconds is 333333.3 and truncates to 333333. Zero seconds gives 0 rather
  // than a division. 3 bytes in a nanosecond would be 3000000000, above INT32_MAX, and is held at
  // that limit.
  for (const row& r : rows)
    EXPECT_EQ(quorvel::transfer_speed(r.bytes, r.seconds), r.speed) << r.bytes << " " << r.seconds;
}

}  // namespace
