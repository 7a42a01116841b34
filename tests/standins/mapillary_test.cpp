// The Mapillary stand-in itself: later tests and the benchmark trust that
// its replies look like the real ones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"

namespace {

using standin::mapillary;

// Follows one sequence through all three steps a client takes: the listing, the model query for
// its images, and the fetch of one image. Generated replies are compared with the public helpers,
// and also with literal texts, which would catch a mistake shared by route and helper.
TEST(MapillaryStandin, RepliesLikeTheServiceAndCompressesWhenAsked) {
  standin::image_host host;
  mapillary api(host.base());
  auto images = standin::make_images(30, 4);
  api.add_sequence("SEQ", images);

  httplib::Client client("127.0.0.1", api.port());
  // The client would otherwise unpack the gzip body by itself.
  client.set_decompress(false);
  auto listing = client.Get("/v3/sequences?client_id=c&sequence_keys=SEQ",
                            {{"Accept-Encoding", "gzip,deflate"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->get_header_value("Content-Encoding"), "gzip");
  // From 0.12 on cpp-httplib's client asks for compression by itself.
  client.set_default_headers({{"Accept-Encoding", "identity"}});
  auto plain = client.Get("/v3/sequences?client_id=c&sequence_keys=SEQ");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  const std::string& body = plain->body;
  EXPECT_EQ(body, api.listing_json("SEQ"));
  // None of the listing's values contains a space, so one found here would come from the JSON
  // layout.
  EXPECT_EQ(body.find_first_of(" \n"), std::string::npos);  // compact
  EXPECT_NE(body.find(R"("cas":[0,252.27,333.62239999999997,)"), std::string::npos);
  auto parsed = nlohmann::json::parse(body);
  auto& feature = parsed["features"][0];
  EXPECT_EQ(feature["geometry"]["coordinates"].size(), 30u);
  // Compares the texts as written, which fails if make_images() keeps a form that the JSON writer
  // would not produce, such as a trailing zero.
  EXPECT_EQ(feature["geometry"]["coordinates"][0].dump(),
            "[" + images[0].lon + "," + images[0].lat + "]");

  std::regex key_shape("[A-Za-z0-9_-]{22}");
  std::string paths = "[";
  for (const auto& img : images) {
    SCOPED_TRACE(img.key);
    EXPECT_TRUE(std::regex_match(img.key, key_shape));
    std::string address = api.address_of(img);
    EXPECT_LT(address.size(), 255u);
    EXPECT_EQ(address.rfind(host.base() + "/" + img.key + "/original.jpg?", 0), 0u);
    EXPECT_NE(address.find('&'), std::string::npos);
    // The text is longer than its opening bracket once a path was added, so the comma comes before
    // the second path and later ones.
    paths += std::string(paths.size() > 1 ? "," : "") + R"(["imageByKey",")" + img.key +
             R"(",["height","width","original_url","captured_at"]])";
  }
  // The listing must carry keys that start with either sign, which make_images() sets at these two
  // places.
  EXPECT_EQ(images[3].key[0], '-');
  EXPECT_EQ(images[4].key[0], '_');
  paths += "]";

  // Brackets, quotes and commas in the paths value have to be escaped to travel in a query.
  auto model = client.Get("/v3/model.json?client_id=c&method=get&paths=" +
                          httplib::detail::encode_query_param(paths));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->status, 200);
  // Searched as raw text, because parsing would hide the order of the attributes and the compact
  // layout.
  std::string atom_start = "\"" + images[5].key +
                           "\":{\"height\":{\"$type\":\"atom\",\"value\":3000},";
  EXPECT_NE(model->body.find(atom_start), std::string::npos) << model->body.substr(0, 300);
  auto graph = nlohmann::json::parse(model->body)["jsonGraph"]["imageByKey"];
  EXPECT_EQ(graph.size(), 30u);
  EXPECT_EQ(graph[images[7].key]["original_url"]["value"], api.address_of(images[7]));

  // The bytes behind an address depend on its path alone.
  std::string path = standin::path_of(api.address_of(images[2]));
  httplib::Client image_client("127.0.0.1", host.port());
  // A different query on the same path must not change the bytes.
  auto jpeg = image_client.Get(path + "?Signature=other");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->body, host.expected(path));
  // 32 * 1024 is the host's default image size, so this recomputes the body without asking the
  // host.
  EXPECT_EQ(jpeg->body, standin::make_jpeg(32 * 1024, standin::seed_of(path)));
  EXPECT_EQ(jpeg->body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg->body.substr(jpeg->body.size() - 2), "\xFF\xD9");
  // Another image must have other bytes, else a host that served one fixed body would pass.
  EXPECT_NE(host.expected(standin::path_of(api.address_of(images[3]))), jpeg->body);
}

}  // namespace
