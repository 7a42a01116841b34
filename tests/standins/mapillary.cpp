/*
 * Answers the listing and model routes from sequences that a test has added, and makes the images
 * those sequences hold. make_images draws keys, angles and positions from a seeded generator;
 * add_sequence files them by sequence and by image key; the routes build their JSON from that
 * state, or send a verbatim body when one is set. One mutex guards what the routes read: the
 * static JSON builders expect it to be held, and their public overloads take it.
 */
#include "standins/mapillary.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "standins/image_host.hpp"
#include "support/text.hpp"

namespace standin {

namespace {

using ordered = nlohmann::ordered_json;

// Compact, as the service sends it; odd bytes in a key must not throw.
std::string compact(const ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char key_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Works on unsigned arithmetic, which wraps by definition, so a seed gives the same values on
// every platform. Helpers take it by reference, since a copy would hand out the same values again.
struct splitmix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

std::string make_key(splitmix& random, size_t length = 22) {
  std::string key;
  for (size_t i = 0; i < length; ++i) key += key_alphabet[random.next() % 64];
  return key;
}

// The text a JSON writer gives a number, so that what the image says is
// what the reply carries.
std::string number_text(const std::string& text) { return nlohmann::json::parse(text).dump(); }

// Splits the time into whole seconds and a remainder: 1563720985559 gives 1563720985 s and 559 ms,
// written as 2019-07-21T14:56:25.559Z. The split expects a time at or after the epoch.
std::string iso_time(int64_t milliseconds) {
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds % 1000));
  return text;
}

// A key as one segment of an address path: odd characters in test keys
// must not break the address.
std::string path_segment(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// The order and number of draws are part of the result: an added or moved call to random.next()
// changes what follows it for the same seed.
std::vector<image> make_images(int n, uint64_t seed) {
  splitmix random{seed};
  std::vector<image> images;
  double lon = 16.432958, lat = 7.246497;
  int64_t captured = 1563720985559;
  for (int i = 0; i < n; ++i) {
    image img;
    img.key = make_key(random);
    // Real keys may start with either sign.
    if (i == 3) img.key[0] = '-';
    if (i == 4) img.key[0] = '_';
    // From the fourth image on, the angles take turns: whole degrees (i = 3), two decimals (i = 4)
    // and a fraction of 52 random bits (i = 5), so short and long number texts both occur, below
    // 360.
    static const char* const first_angles[] = {"0", "252.27", "333.62239999999997"};
    char text[32];
    if (i < 3) {
      img.cas = first_angles[i];
    } else if (i % 3 == 0) {
      img.cas = std::to_string(random.next() % 360);
    } else if (i % 3 == 1) {
      std::snprintf(text, sizeof text, "%.2f", static_cast<double>(random.next() % 36000) / 100);
      img.cas = number_text(text);
    } else {
      img.cas = nlohmann::json(static_cast<double>(random.next() % (1ull << 52)) /
                               static_cast<double>(1ull << 52) * 360)
                    .dump();
    }
    std::snprintf(text, sizeof text, "%.6f", lon);
    img.lon = number_text(text);
    std::snprintf(text, sizeof text, "%.6f", lat);
    img.lat = number_text(text);
    // Longitude grows by 0 to 39 millionths of a degree and latitude by 10 to 99, so neighbours
    // differ in latitude even when longitude stands still.
    lon += static_cast<double>(random.next() % 40) * 1e-6;
    lat += static_cast<double>(10 + random.next() % 90) * 1e-6;
    img.captured_at = captured;
    captured += 2000 + static_cast<int64_t>(random.next() % 1000);
    images.push_back(std::move(img));
  }
  return images;
}

std::string path_of(const std::string& address) {
  size_t scheme = address.find("://");
  size_t start = address.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  size_t end = address.find_first_of("?#", start);
  return address.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

mapillary::mapillary(std::string image_base) : state_(std::make_shared<state>()) {
  state_->image_base = std::move(image_base);
  route("GET", sequences_path, [held = state_](const request& r, httplib::Response& out) {
    std::string client = r.param("client_id");
    std::string body;
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      // A verbatim body is served before client_id is looked at, so it goes out even without one.
      if (held->listing_body) {
        out.set_content(*held->listing_body, "application/json");
        return;
      }
      if (!client.empty()) body = listing_json(*held, r.param("sequence_keys"));
    }
    if (client.empty()) {
      out.status = 401;
      out.set_content("{\"message\":\"Unauthorized\"}", "application/json");
      return;
    }
    out.set_content(body, "application/json");
  });
  route("GET", model_path, [held = state_](const request& r, httplib::Response& out) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      if (held->model_body) {
        out.set_content(*held->model_body, "application/json");
        return;
      }
      body = model_json(*held, r.param("paths"));
    }
    // The reply is already built here, but a missing client_id still wins: 401 first, then 500 for
    // the empty text by which model_json reports a malformed query.
    if (r.param("client_id").empty()) {
      out.status = 401;
      out.set_content("{\"message\":\"Unauthorized\"}", "application/json");
    } else if (body.empty()) {
      out.status = 500;
      out.set_content("{\"message\":\"Internal server error. Please report the issue.\"}",
                      "application/json");
    } else {
      out.set_content(body, "application/json");
    }
  });
  start();
}

void mapillary::set_image_base(std::string image_base) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->image_base = std::move(image_base);
}

void mapillary::add_sequence(const std::string& key, std::vector<image> images) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Copied before the vector is moved below. Images of a replaced sequence stay in by_key, and a
  // key used twice keeps the image added last.
  for (const image& img : images) state_->by_key[img.key] = img;
  state_->sequences[key] = std::move(images);
}

// Takes no lock, as model_json calls it with the mutex held. The generator is seeded from the key
// alone, so the same image on the same base gets the same address again.
std::string mapillary::address_of(const state& s, const image& img) {
  if (!img.original_url.empty()) return img.original_url;
  // Shaped like a signed CDN address: it expires and carries a signature.
  splitmix random{seed_of(img.key)};
  std::string signature = make_key(random, 43);
  return s.image_base + "/" + path_segment(img.key) +
         "/original.jpg?Expires=" + std::to_string(1700000000 + random.next() % 100000000) +
         "&Signature=" + signature + "&Key-Pair-Id=APKAJ" + make_key(random, 15);
}

std::string mapillary::address_of(const image& img) const { return address_of(*state_, img); }

void mapillary::serve_listing(std::string body) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->listing_body = std::move(body);
}

void mapillary::serve_model(std::string body) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->model_body = std::move(body);
}

void mapillary::serve_generated() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->listing_body.reset();
  state_->model_body.reset();
}

std::string mapillary::listing_json(state& s, const std::string& sequence_keys) {
  ordered features = ordered::array();
  for (const std::string& key : support::split(sequence_keys, ",")) {
    auto it = s.sequences.find(key);
    if (it == s.sequences.end()) continue;
    const std::vector<image>& images = it->second;
    // Parallel arrays: entry i of each belongs to image i. Angles and coordinates are parsed so
    // that the reply carries numbers, not strings; a text that is not JSON throws.
    ordered cas = ordered::array(), keys = ordered::array(), coordinates = ordered::array();
    for (const image& img : images) {
      cas.push_back(ordered::parse(img.cas));
      keys.push_back(img.key);
      coordinates.push_back(ordered::array({ordered::parse(img.lon), ordered::parse(img.lat)}));
    }
    int64_t first = images.empty() ? 1563720985559 : images.front().captured_at;
    ordered properties = {
        {"camera_make", "Apple"},
        {"captured_at", iso_time(first)},
        {"created_at", iso_time(first + 86400000)},
        {"coordinateProperties", {{"cas", cas}, {"image_keys", keys}}},
        {"key", key},
        {"pano", false},
        {"user_key", "AGfe-07BEJX0-kxpu9J3rA"},
        {"username", "standin"},
    };
    features.push_back({{"type", "Feature"},
                        {"properties", properties},
                        {"geometry", {{"type", "LineString"}, {"coordinates", coordinates}}}});
  }
  return compact(ordered{{"type", "FeatureCollection"}, {"features", features}});
}

std::string mapillary::listing_json(const std::string& sequence_keys) const {
  // Locked here and not in the static overload, which the route calls while holding this
  // non-recursive mutex.
  std::lock_guard<std::mutex> lock(state_->mutex);
  return listing_json(*state_, sequence_keys);
}

// Takes an array of paths of the form ["imageByKey", key, [names]]; one path of another shape
// makes the whole result empty. For an image of default width, [["imageByKey","K",["width"]]]
// gives {"jsonGraph":{"imageByKey":{"K":{"width":{"$type":"atom","value":4000}}}}}.
std::string mapillary::model_json(state& s, const std::string& paths) {
  ordered query = ordered::parse(paths, nullptr, false);
  if (!query.is_array()) return "";
  ordered by_key = ordered::object();
  for (const ordered& path : query) {
    if (!path.is_array() || path.size() != 3 || path[0] != "imageByKey" || !path[1].is_string() ||
        !path[2].is_array())
      return "";
    auto it = s.by_key.find(path[1].get<std::string>());
    if (it == s.by_key.end()) continue;  // unknown images are left out
    const image& img = it->second;
    ordered attributes = ordered::object();
    // Names that match nothing are left out. Only a string can match, so get<std::string>() does
    // not throw.
    for (const ordered& name : path[2]) {
      ordered value;
      if (name == "height") value = img.height;
      else if (name == "width") value = img.width;
      else if (name == "original_url") value = address_of(s, img);
      else if (name == "captured_at") value = img.captured_at;
      else continue;
      attributes[name.get<std::string>()] = {{"$type", "atom"}, {"value", value}};
    }
    by_key[img.key] = attributes;
  }
  return compact(ordered{{"jsonGraph", {{"imageByKey", by_key}}}});
}

std::string mapillary::model_json(const std::string& paths) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return model_json(*state_, paths);
}

// Looser than model_json: it checks neither the first element nor the names, so keys of a refused
// query are returned too, and repeated keys stay repeated.
std::vector<std::string> mapillary::requested_keys(const request& r) {
  std::vector<std::string> keys;
  auto query = nlohmann::json::parse(r.param("paths"), nullptr, false);
  if (!query.is_array()) return keys;
  for (const auto& path : query)
    if (path.is_array() && path.size() > 1 && path[1].is_string())
      keys.push_back(path[1].get<std::string>());
  return keys;
}

}  // namespace standin
