// Sequence listing against the Mapillary stand-in: the request it sends and
// a table of replies that the three scans accept or refuse.
#include <optional>

#include "source/mapillary_fixture.hpp"
#include "source/source.hpp"
#include "support/curl_cause.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using MapillaryListing = sourcetest::MapillaryTest;

TEST_F(MapillaryListing, AsksOnceWithEncodedValuesAndFillsTheTable) {
  run().request.mapillary_client_id = "id/with space&x=1";
  run().request.mapillary_sequence = "SEQ+1";
  auto images = standin::make_images(3, 11);
  api.add_sequence("SEQ+1", images);

  ASSERT_TRUE(quorvel::get_mapillary_image_list(run(), handle.get()));

  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, mapillary::sequences_path);
  EXPECT_EQ(seen[0].query, "client_id=id%2Fwith%20space%26x%3D1&sequence_keys=SEQ%2B1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
  EXPECT_NE(seen[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(support::messages(log.text()),
            (std::vector<std::string>{"[sequence] 3 images found", "[sequence] Parsed"}));
  ASSERT_EQ(run().progress_images_discovered, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& entry = run().images[i];
    EXPECT_EQ(std::string(entry.key), images[i].key);
    EXPECT_EQ(std::string(entry.cas), images[i].cas.substr(0, 15));
    EXPECT_EQ(std::string(entry.lon), images[i].lon);
    EXPECT_EQ(std::string(entry.lat), images[i].lat);
    EXPECT_EQ(entry.width, 0);
    EXPECT_EQ(entry.original_url[0], '\0');
  }
  // An 18-character angle keeps its first 15 characters.
  EXPECT_EQ(std::string(run().images[2].cas), "333.62239999999");
  EXPECT_EQ(run().copy_last_error(), "");
}

// One listing reply: a feature with the three arrays as given.
std::string reply(const std::string& cas, const std::string& keys, const std::string& pairs) {
  // The arrays are pasted in as raw text with no check, so a row can pass broken, empty or
  // mismatched ones.
  return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{)"
         R"("camera_make":"Apple","coordinateProperties":{"cas":)" +
         cas + R"(,"image_keys":)" + keys +
         R"(},"key":"LMlIPUNhaj24h_q9v4ArNw","pano":false},)"
         R"("geometry":{"type":"LineString","coordinates":)" +
         pairs + "}}]}";
}

const std::string three_keys =
    R"(["LwrHXqFRN_pszCopTKHF_Q","-ufjv2hdCKwg9LySWWVSwg","QEVZ1tp-PmrwtqhSwdW9fQ"])";
// Each pair is longitude first, then latitude: entry 0 must end with lon 16.432958 and lat
// 7.246497.
const std::string three_pairs = "[[16.432958,7.246497],[16.432955,7.246567],[-0.5,-7.248372]]";

// Expected values are text, not numbers, because the table keeps the characters of the reply: a
// blank after a comma stays, as in " 252.27".
struct stored {
  int index;
  std::string key, cas, lon, lat;
};

TEST_F(MapillaryListing, RepliesTable) {
  const std::string body_line = "\x01";  // stands for the whole body in a message list
  const std::string long_key(130, 'k');
  const std::string unclosed = R"({"image_keys":["A","B"],"coordinates":[[1,2],[3,4]],"cas":[1,2)";
  const std::string error_body = "{\"message\":\"" + std::string(2000, 'e') + "\"}";
  struct row {
    const char* name;
    std::string body;
    std::optional<fault> answer;  // instead of the body
    bool ok;
    int discovered;  // 7 is the value before the call
    std::vector<std::string> lines;
    std::string error;
    std::vector<stored> entries;
  } rows[] = {
      // clang-format off
      {"compact three images", reply("[0,252.27,333.62239999999997]", three_keys, three_pairs),
       {}, true, 3, {"[sequence] 3 images found", "[sequence] Parsed"}, "",
       {{0, "LwrHXqFRN_pszCopTKHF_Q", "0", "16.432958", "7.246497"},
        {1, "-ufjv2hdCKwg9LySWWVSwg", "252.27", "16.432955", "7.246567"},
        {2, "QEVZ1tp-PmrwtqhSwdW9fQ", "333.62239999999", "-0.5", "-7.248372"}}},
      {"empty cas array", reply("[]", "[]", "[]"), {}, false, 7,
       {"[sequence] 0 images found"}, "Failed to get image list, empty list returned", {}},
      {"cas array of one space", reply("[ ]", R"(["K"])", "[[1,2]]"), {}, true, 1,
       {"[sequence] 1 images found", "[sequence] Parsed"}, "", {{0, "K", " ", "1", "2"}}},
      {"unclosed cas array", unclosed, {}, false, 1,
       {"[sequence] 1 images found", "[sequence] Parse failure (cas)"},
       "Failed to get image list, parser failed (cas)", {}},
      {"one key more", reply("[1,2,3]", R"(["A","B","C","D"])", three_pairs), {}, false, 3,
       {"[sequence] 3 images found", "[sequence] Parse failure (image_keys)"},
       "Failed to get image list, parser failed (image_keys)", {}},
      {"one key less", reply("[1,2,3]", R"(["A","B"])", three_pairs), {}, false, 3,
       {"[sequence] 3 images found", "[sequence] Parse failure (image_keys)"},
       "Failed to get image list, parser failed (image_keys)", {}},
      {"overlong values are cut",
       reply("[12345678901234567890]", "[\"" + long_key + "\"]",
             "[[1.23456789012345678,-9.8765432109876543]]"),
       {}, true, 1, {"[sequence] 1 images found", "[sequence] Parsed"}, "",
       {{0, std::string(127, 'k'), "123456789012345", "1.2345678901234", "-9.876543210987"}}},
      {"pretty-printed arrays",
       reply("[0, 252.27, 333.6]", R"(["A", "B", "C"])", "[[1, 2], [3, 4], [5, 6]]"), {}, true,
       3, {"[sequence] 3 images found", "[sequence] Parsed"}, "",
       {{0, "A", "0", "1", " 2"}, {1, " B", " 252.27", "3", " 4"}, {2, " C", " 333.6", "5", " 6"}}},
      {"pair of three numbers", reply("[1,2]", R"(["A","B"])", "[[16.43,7.2465,120.5],[1,2,3]]"),
       {}, true, 2, {"[sequence] 2 images found", "[sequence] Parsed"}, "",
       {{0, "A", "1", "16.43", "120.55"}, {1, "B", "2", "1", "3"}}},
      {"one image, two pairs", reply("[90]", R"(["A"])", "[[1,2],[3,4]]"), {}, true, 1,
       {"[sequence] 1 images found", "[sequence] Parsed"}, "", {{0, "A", "90", "1", "2"}}},
      {"three images, four pairs", reply("[1,2,3]", three_keys, "[[1,2],[3,4],[5,6],[7,8]]"), {},
       false, 3,
       {"[sequence] 3 images found", body_line,
        "[sequence] Parse failure (coordinates), k=3, expected=2"},
       "Failed to get image list, parser failed (coordinates)", {}},
      {"three images, two pairs", reply("[1,2,3]", three_keys, "[[1,2],[3,4]]"), {}, false, 3,
       {"[sequence] 3 images found", body_line,
        "[sequence] Parse failure (coordinates), k=1, expected=2"},
       "Failed to get image list, parser failed (coordinates)", {}},
      {"error object with status 200", R"({"message":"Unauthorized"})", {}, false, 7,
       {"[sequence] Invalid json returned", body_line},
       "Failed to get image list, invalid json returned", {}},
      // Each of the three arrays missing on its own.
      {"no cas array", R"({"image_keys":["A"],"coordinates":[[1,2]]})", {}, false, 7,
       {"[sequence] Invalid json returned", body_line},
       "Failed to get image list, invalid json returned", {}},
      {"no image_keys array", R"({"cas":[1],"coordinates":[[1,2]]})", {}, false, 7,
       {"[sequence] Invalid json returned", body_line},
       "Failed to get image list, invalid json returned", {}},
      {"no coordinates array", R"({"cas":[1],"image_keys":["A"]})", {}, false, 7,
       {"[sequence] Invalid json returned", body_line},
       "Failed to get image list, invalid json returned", {}},
      {"status 500", "", fault::reply(500, error_body, "application/json"), false, 7,
       {"[sequence] Server returned code: 500", "[sequence] Server said: " + error_body.substr(0, 1024)},
       "Failed to get image list, server returned code 500", {}},
      {"connection dropped", "", fault::dropped(), false, 7,
       {support::curl_returned("[sequence]", "4096 bytes",
                               " (127.0.0.1:" + std::to_string(api.port()) + ")")},
       "Failed to get image list, curl error 18", {}},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_state();
    run().progress_images_discovered = 7;
    api.clear_script();
    if (r.answer) api.script(mapillary::sequences_path, *r.answer);
    else api.serve_listing(r.body);

    quorvel::outcome result = quorvel::get_mapillary_image_list(run(), handle.get());
    EXPECT_EQ(result.ok, r.ok);

    std::vector<std::string> lines = r.lines;
    for (auto& line : lines)
      if (line == body_line) line = r.body;
    EXPECT_EQ(support::as_expected(logged(), lines), lines);
    EXPECT_EQ(result.failure, r.error);
    EXPECT_EQ(run().progress_images_discovered, r.discovered);
    for (const stored& s : r.entries) {
      SCOPED_TRACE(s.index);
      const auto& entry = run().images[s.index];
      EXPECT_EQ(std::string(entry.key), s.key);
      EXPECT_EQ(std::string(entry.cas), s.cas);
      EXPECT_EQ(std::string(entry.lon), s.lon);
      EXPECT_EQ(std::string(entry.lat), s.lat);
    }
  }
}

TEST_F(MapillaryListing, ARetryReplacesTheTableOfAFailedAttempt) {
  api.serve_listing(reply("[1,2,3]", three_keys, "[[1,2],[3,4]]"));
  ASSERT_FALSE(quorvel::get_mapillary_image_list(run(), handle.get()));
  api.serve_listing(reply("[5]", R"(["Z"])", "[[9,8]]"));
  ASSERT_TRUE(quorvel::get_mapillary_image_list(run(), handle.get()));
  EXPECT_EQ(run().progress_images_discovered, 1);
  EXPECT_EQ(std::string(run().images[0].key), "Z");
  EXPECT_EQ(std::string(run().images[0].lat), "8");
}

}  // namespace
