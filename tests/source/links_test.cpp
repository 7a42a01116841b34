// Download-link resolution against the Mapillary stand-in: the query it
// builds, its attempts, and a table of model replies for the walk.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/system.hpp"
#include "source/mapillary_fixture.hpp"
#include "source/source.hpp"
#include "support/curl_cause.hpp"

namespace {

using standin::fault;
using standin::mapillary;
using MapillaryLinks = sourcetest::MapillaryTest;

// What follows the key in one percent-encoded path: the quote that closes the key, then the list
// of the four attributes, then the bracket that closes the path. It is 82 characters long; the
// text before the key has 25 and the separator 3, which makes the 110 used in the length sums
// further down.
const std::string segment_tail =
    "%22%2C%5B%22height%22%2C%22width%22%2C%22original_url%22%2C%22captured_at%22%5D%5D";

// Expected times come from quorvel::date itself, so a test that uses this checks that the right
// time reaches the right entry, not the formatting. The walk table below compares with literal
// times instead.
std::string utc(int64_t milliseconds) {
  char text[32];
  EXPECT_TRUE(quorvel::date("%Y-%m-%d %H:%M:%S", text, sizeof text, milliseconds));
  return text;
}

TEST_F(MapillaryLinks, AsksForTenPendingEntriesFromTheUploadPosition) {
  auto images = standin::make_images(14, 3);
  api.add_sequence("SEQ", images);
  support::make_table(run(), images);
  run().progress_images_uploaded = 2;
  resolve(4, images[4]);

  ASSERT_TRUE(quorvel::mapillary_get_download_links(run(), handle.get(), 10));

  auto seen = api.requests(mapillary::model_path);
  ASSERT_EQ(seen.size(), 1u);
  std::vector<int> asked{2, 3, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string paths = "%5B";
  for (int i : asked) paths += "%5B%22imageByKey%22%2C%22" + images[i].key + segment_tail + "%2C";
  paths.replace(paths.size() - 3, 3, "%5D");
  EXPECT_EQ(seen[0].query, "client_id=client-1&method=get&paths=" + paths);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  // Decoded, the paths value is the JSON array the model expects.
  auto decoded = nlohmann::json::parse(seen[0].param("paths"));
  ASSERT_EQ(decoded.size(), asked.size());
  EXPECT_EQ(decoded[0],
            nlohmann::json::parse(R"(["imageByKey",")" + images[2].key +
                                  R"(",["height","width","original_url","captured_at"]])"));

  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const auto& entry = run().images[i];
    bool was_asked = std::find(asked.begin(), asked.end(), i) != asked.end();
    if (was_asked || i == 4) {
      EXPECT_EQ(std::string(entry.original_url), api.address_of(images[i]));
      EXPECT_LT(std::string(entry.original_url).size(), 255u);
    } else {
      EXPECT_EQ(entry.original_url[0], '\0');
    }
    EXPECT_EQ(std::string(entry.captured_at), was_asked ? utc(images[i].captured_at) : "");
    EXPECT_EQ(entry.width, was_asked ? 4000 : 0);
    EXPECT_EQ(entry.height, was_asked ? 3000 : 0);
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(MapillaryLinks, KeysAndClientIdArePercentEncodedJsonStrings) {
  run().request.mapillary_client_id = "id&x=1 /";
  auto images = standin::make_images(3, 5);
  images[0].key = "a\"b\\c d&e%";
  images[1].key = "tab\there\x01\xc3\xa9";
  api.add_sequence("SEQ", images);
  support::make_table(run(), images);

  ASSERT_TRUE(quorvel::mapillary_get_download_links(run(), handle.get(), 10));

  auto seen = api.requests(mapillary::model_path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query.substr(0, seen[0].query.find("&method=")), "client_id=id%26x%3D1%20%2F");
  EXPECT_EQ(seen[0].param("client_id"), "id&x=1 /");
  EXPECT_EQ(mapillary::requested_keys(seen[0]),
            (std::vector<std::string>{images[0].key, images[1].key, images[2].key}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(run().images[i].original_url), api.address_of(images[i])) << i;
}

TEST_F(MapillaryLinks, ShortensABatchToTheAddressBound) {
  struct row {
    const char* name;
    std::string client_id;
    size_t key_length;
    size_t nine_entries_end_at = 0;  // a client id that puts the ninth entry's end here
    size_t asked = 0;
  } rows[] = {
      // clang-format off
      {"keys of 127 characters", "client-1", 127},
      {"one entry too long for the bound", std::string(2100, 'c'), 22},
      // 2047 characters and the terminating zero fill the bound exactly.
      {"nine entries end at the bound", "", 22, 2047, 9},
      {"nine entries end one past the bound", "", 22, 2048, 8},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_state();
    api.serve_generated();
    size_t before = api.count(mapillary::model_path);
    run().request.mapillary_client_id = r.client_id;
    size_t head = (api.base() + mapillary::model_path + "?client_id=&method=get&paths=%5B").size();
    if (r.nine_entries_end_at != 0) {
      run().request.mapillary_client_id = std::string(r.nine_entries_end_at - head -
                                                          9 * (110 + r.key_length),
                                                      'c');
    }
    auto images = standin::make_images(12, 9);
    for (auto& img : images) {
      img.key = std::string(r.key_length - 22, 'k') + img.key;
      img.original_url = "http://images.example/" + img.key.substr(r.key_length - 22);
    }
    api.add_sequence("SEQ", images);
    support::make_table(run(), images);

    ASSERT_TRUE(quorvel::mapillary_get_download_links(run(), handle.get(), 10));

    auto seen = api.requests(mapillary::model_path);
    ASSERT_EQ(seen.size(), before + 1);
    size_t length = (api.base() + mapillary::model_path + "?" + seen.back().query).size();
    size_t asked = mapillary::requested_keys(seen.back()).size();
    size_t segment = 110 + r.key_length;
    if (r.asked != 0) {
      EXPECT_EQ(asked, r.asked);
      EXPECT_EQ(length, head + run().request.mapillary_client_id.size() + r.asked * segment);
    } else if (r.key_length == 127) {
      // As many as fit with the terminating zero, and not one more.
      EXPECT_LE(length + 1, 2048u);
      EXPECT_GT(length + 1 + segment, 2048u);
      EXPECT_LT(asked, 10u);
    } else {
      EXPECT_EQ(asked, 1u);  // the first entry goes in whatever the bound
    }
    // The walk covers exactly the entries asked for.
    for (size_t i = 0; i < images.size(); ++i)
      EXPECT_EQ(run().images[i].original_url[0] != '\0', i < asked) << i;
    EXPECT_TRUE(logged().empty());
  }
}

TEST_F(MapillaryLinks, QueryAttemptsTable) {
  struct row {
    const char* name;
    std::vector<fault> answers;
    bool ok;
    std::vector<std::string> lines;
    std::string error;
  } rows[] = {
      // clang-format off
      {"four dropped connections",
       {fault::dropped(), fault::dropped(), fault::dropped(), fault::dropped()}, false,
       std::vector<std::string>(4, support::curl_returned("[links]", "4096 bytes",
                                                          " (127.0.0.1:" + std::to_string(api.port()) + ")")),
       "Failed to get download link, curl error 18"},
      {"four server errors", std::vector<fault>(4, fault::reply(500, "down")), false,
       {"[links] Server returned code: 500", "[links] Server said: down",
        "[links] Server returned code: 500", "[links] Server said: down",
        "[links] Server returned code: 500", "[links] Server said: down",
        "[links] Server returned code: 500", "[links] Server said: down"},
       "Failed to get download link, server returned code 500"},
      {"success at the third attempt", {fault::reply(503, "busy"), fault::dropped()}, true,
       {"[links] Server returned code: 503", "[links] Server said: busy",
        support::curl_returned("[links]", "4096 bytes",
                               " (127.0.0.1:" + std::to_string(api.port()) + ")")},
       ""},
      // clang-format on
  };
  auto images = standin::make_images(2, 1);
  api.add_sequence("SEQ", images);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_state();
    support::make_table(run(), images);
    api.clear_script();
    for (const fault& f : r.answers) api.script(mapillary::model_path, f);
    size_t before = api.count(mapillary::model_path);

    quorvel::outcome result = quorvel::mapillary_get_download_links(run(), handle.get(), 10);
    EXPECT_EQ(result.ok, r.ok);

    auto seen = api.requests(mapillary::model_path);
    size_t attempts = r.ok ? r.answers.size() + 1 : 4;
    ASSERT_EQ(seen.size(), before + attempts);
    for (size_t i = before + 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].query, seen[before].query);
    EXPECT_EQ(support::pauses_of(3000), static_cast<int>(attempts) - 1);
    EXPECT_EQ(support::pauses_taken().size(), attempts - 1);
    EXPECT_EQ(support::as_expected(logged(), r.lines), r.lines);
    EXPECT_EQ(result.failure, r.error);
    EXPECT_EQ(run().images[0].original_url[0] != '\0', r.ok);
  }
}

// A model reply built by hand: objects of atoms, compact.
std::string atom(const std::string& name, const std::string& value) {
  // The value goes in verbatim: a string must bring its own quotes, and a row can pass a number, a
  // quoted time or broken text.
  return "\"" + name + "\":{\"$type\":\"atom\",\"value\":" + value + "}";
}
// Gives a member, the quoted key and its object, and not a whole JSON document; graph supplies the
// rest.
std::string object(const std::string& key, const std::vector<std::string>& atoms) {
  std::string text = "\"" + key + "\":{";
  for (size_t i = 0; i < atoms.size(); ++i) text += (i ? "," : "") + atoms[i];
  return text + "}";
}
// Takes the members as they are, so a row can slip in a malformed object written by hand. The
// three closing braces end imageByKey, jsonGraph and the reply.
std::string graph(const std::vector<std::string>& objects) {
  std::string text = R"({"jsonGraph":{"imageByKey":{)";
  for (size_t i = 0; i < objects.size(); ++i) text += (i ? "," : "") + objects[i];
  return text + "}}}";
}

// What an entry must hold after the walk. The default value, written {} in the rows, stands for an
// entry that was not touched.
struct resolved {
  std::string url, captured_at;
  int width = 0, height = 0;
};

TEST_F(MapillaryLinks, ReplyWalkTable) {
  const std::string k0 = "LwrHXqFRN_pszCopTKHF_Q", k1 = "-ufjv2hdCKwg9LySWWVSwg";
  const std::string url = "https://images.example/" + k0 +
                          "/original.jpg?Expires=1&Signature=s&Key-Pair-Id=k";
  auto full = [&](const std::string& key, const std::string& address = "") {
    return object(key, {atom("height", "3000"), atom("width", "4000"),
                        atom("original_url", "\"" + (address.empty() ? url : address) + "\""),
                        atom("captured_at", "1563720985559")});
  };
  const std::string url255 = "http://h/" + std::string(246, 'u');
  const std::string url256 = url255 + "u";
  const resolved done{url, "2019-07-21 14:56:25", 4000, 3000};
  const std::string missing_body = graph({full(k0)});
  struct row {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> lines;
    std::string error;
    resolved first, second;
    bool all_resolved_before = false;
  } rows[] = {
      // clang-format off
      {"attributes in any order",
       graph({object(k0, {atom("captured_at", "1563720985559"), atom("original_url", "\"" + url + "\""),
                          atom("width", "4000"), atom("height", "3000")}),
              object(k1, {atom("width", "800"), atom("height", "400"),
                          atom("captured_at", "1000"), atom("original_url", "\"http://b\"")})}),
       true, {}, "", done, {"http://b", "1970-01-01 00:00:01", 800, 400}},
      {"attribute only in a later object",
       graph({object(k0, {atom("original_url", "\"" + url + "\""), atom("captured_at", "1563720985559"),
                          atom("height", "3000")}),
              full(k1)}),
       false,
       {"[links] Failed to find width field for image " + k0,
        "[links] mapillary_parse_metadata() failed"},
       "Failed to parse image metadata, can't find width field for image " + k0,
       {}, {}},
      {"address of 255 characters", graph({full(k0, url255), full(k1)}), true, {}, "",
       {url255, "2019-07-21 14:56:25", 4000, 3000}, done},
      {"address of 256 characters", graph({full(k0, url256), full(k1)}), false,
       {"[links] Too long URL (256)", "[links] mapillary_parse_metadata() failed"},
       "Failed to get download link, too long url", {}, {}},
      {"empty address",
       graph({object(k0, {atom("original_url", "\"\""), atom("captured_at", "1563720985559"),
                          atom("width", "4000"), atom("height", "3000")}),
              full(k1)}),
       true, {}, "", {"", "2019-07-21 14:56:25", 4000, 3000}, done},
      {"capture time 0",
       graph({object(k0, {atom("original_url", "\"" + url + "\""), atom("captured_at", "0"),
                          atom("width", "4000"), atom("height", "3000")}),
              full(k1)}),
       false, {"[links] Failed to parse timestamp", "[links] mapillary_parse_metadata() failed"},
       "Failed to parse timestamp", {}, {}},
      {"negative capture time",
       graph({object(k0, {atom("original_url", "\"" + url + "\""), atom("captured_at", "-1563720985559")}),
              full(k1)}),
       false, {"[links] Failed to parse timestamp", "[links] mapillary_parse_metadata() failed"},
       "Failed to parse timestamp", {}, {}},
      {"quoted capture time",
       graph({object(k0, {atom("original_url", "\"" + url + "\""),
                          atom("captured_at", "\"2019-07-21T14:56:25.559Z\""),
                          atom("width", "4000"), atom("height", "3000")}),
              full(k1)}),
       true, {}, "", {url, "1970-01-01 00:00:02", 4000, 3000}, done},
      {"quoted capture time without digits",
       graph({object(k0, {atom("original_url", "\"" + url + "\""), atom("captured_at", "\"soon\"")}),
              full(k1)}),
       false, {"[links] Failed to parse timestamp", "[links] mapillary_parse_metadata() failed"},
       "Failed to parse timestamp", {}, {}},
      {"fractional capture time",
       graph({object(k0, {atom("original_url", "\"" + url + "\""), atom("captured_at", "1563720985999.75"),
                          atom("width", "4000"), atom("height", "3000")}),
              full(k1)}),
       true, {}, "", {url, "2019-07-21 14:56:25", 4000, 3000}, done},
      {"object of 4 characters", graph({"\"" + k0 + "\":{abcd}}", full(k1)}), false,
       {"[links] Parse failure"}, "Failed to get metadata, parser error", {}, {}},
      {"object of 5 characters", graph({"\"" + k0 + "\":{abcde}}", full(k1)}), false,
       {"[links] Failed to find original_url field for image " + k0,
        "[links] mapillary_parse_metadata() failed"},
       "Failed to parse image metadata, can't find original_url field for image " + k0, {}, {}},
      {"value not closed within its object",
       graph({object(k0, {atom("width", "4000"), "\"original_url\":{\"$type\":\"atom\",\"value\":\"abc}"}),
              full(k1)}),
       false,
       {"[links] Parser failure on field original_url for image " + k0,
        "[links] mapillary_parse_metadata() failed"},
       "Failed to parse image metadata, parser failure on field original_url field for image " + k0,
       {}, {}},
      {"image missing from the reply", missing_body, false,
       {"[links] Failed to retrieve image metadata for image " + k1,
        missing_body, "\"" + k1 + "\":{"},
       "Failed to get image metadata, can't find image " + k1 + " in API response", done, {}},
      {"no pending entry", R"({"jsonGraph":{}})", true, {}, "",
       {"http://preset/0", "", 0, 0}, {"http://preset/1", "", 0, 0}, true},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_state();
    standin::image a, b;
    a.key = k0;
    b.key = k1;
    support::make_table(run(), {a, b});
    if (r.all_resolved_before) {
      run().images[0].original_url = "http://preset/0";
      run().images[1].original_url = "http://preset/1";
    }
    api.serve_model(r.body);
    size_t queries_before = api.count(mapillary::model_path);

    quorvel::outcome result = quorvel::mapillary_get_download_links(run(), handle.get(), 10);
    EXPECT_EQ(result.ok, r.ok);

    EXPECT_EQ(logged(), r.lines);
    EXPECT_EQ(result.failure, r.error);
    const resolved* expected[] = {&r.first, &r.second};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto& entry = run().images[i];
      EXPECT_EQ(std::string(entry.original_url), expected[i]->url);
      EXPECT_EQ(std::string(entry.captured_at), expected[i]->captured_at);
      EXPECT_EQ(entry.width, expected[i]->width);
      EXPECT_EQ(entry.height, expected[i]->height);
    }
    // With nothing pending no query goes out, not even one without paths.
    EXPECT_EQ(api.count(mapillary::model_path) - queries_before, r.all_resolved_before ? 0u : 1u);
  }
}

}  // namespace
