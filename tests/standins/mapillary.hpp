// Stand-in for the Mapillary API v3: "/v3/sequences" lists a sequence as a
// FeatureCollection and "/v3/model.json" answers a JSON-graph query with
// atoms, both as compact JSON like the real service, compressed with gzip
// when the request accepts it. Download addresses point at an image host.
//
//   standin::image_host host;
//   standin::mapillary api(host.base());
//   api.add_sequence("SEQKEY", standin::make_images(25, 7));
//   // ... run the worker with api.base() as its Mapillary endpoint ...
//   api.requests(standin::mapillary::model_path)  // what it asked, in order
//   host.expected(standin::path_of(api.address_of(img)))  // the bytes served
//
// Faults come from the core (script(path, fault)); serve_listing() and
// serve_model() replace the generated reply with a verbatim body for tables
// of odd replies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/service.hpp"

namespace standin {

// One image of a stand-in sequence. Numbers are kept as the JSON texts the
// service writes, so a test can compare them with what the listing stored.
struct image {
  std::string key;           // 22 characters of A-Z a-z 0-9 - _
  std::string cas;           // compass angle, e.g. "0", "252.27", "333.62239999999997"
  std::string lon;           // e.g. "16.432958"
  std::string lat;           // e.g. "7.246497"
  int32_t width = 4000;      // pixels
  int32_t height = 3000;     // pixels
  int64_t captured_at = 0;   // milliseconds since the epoch
  std::string original_url;  // empty: a signed address on the image host
};

// n images with realistic keys, angles and coordinates, the same for the
// same seed. The first three angles are 0, 252.27 and 333.62239999999997.
std::vector<image> make_images(int n, uint64_t seed);

// The path of an address ("http://h:1/KEY/original.jpg?Expires=..." gives
// "/KEY/original.jpg"), as the image host records and serves it.
std::string path_of(const std::string& address);

class mapillary : public service {
 public:
  static constexpr const char* sequences_path = "/v3/sequences";
  static constexpr const char* model_path = "/v3/model.json";

  // image_base: scheme://host:port of the image host, e.g. host.base().
  explicit mapillary(std::string image_base);

  // Points the download addresses handed out from now on at another base,
  // e.g. a TLS front of the image host.
  void set_image_base(std::string image_base);

  // Adds (or replaces) a sequence; its images become known to the model.
  void add_sequence(const std::string& key, std::vector<image> images);

  // The download address handed out for img: its original_url when set,
  // else a signed address under 255 characters on the image host.
  std::string address_of(const image& img) const;

  // While set, the route answers every request (without a scripted fault)
  // with exactly this body, status 200, type application/json.
  void serve_listing(std::string body);
  void serve_model(std::string body);
  void serve_generated();  // back to the generated replies

  // The generated replies, byte for byte as the routes send them.
  std::string listing_json(const std::string& sequence_keys) const;
  std::string model_json(const std::string& paths) const;

  // The image keys that a model request asked for, in order, decoded from
  // its paths value; empty when that value is not a JSON array.
  static std::vector<std::string> requested_keys(const request& r);

 private:
  struct state {
    std::string image_base;
    std::mutex mutex;
    std::map<std::string, std::vector<image>> sequences;
    std::map<std::string, image> by_key;
    std::optional<std::string> listing_body;
    std::optional<std::string> model_body;
  };
  static std::string listing_json(state& s, const std::string& sequence_keys);
  static std::string model_json(state& s, const std::string& paths);
  static std::string address_of(const state& s, const image& img);
  // Held by the routes too, so a request in flight during teardown finds it.
  std::shared_ptr<state> state_;
};

}  // namespace standin
