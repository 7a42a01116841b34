// Download-link resolution: one model query names up to a batch of pending
// entries, and the reply is walked for exactly those entries, each found by
// plain substring search from the start of the body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/state.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::seconds;

constexpr int query_attempts = 4;
constexpr size_t query_bound = 2048;  // address plus its terminating zero
constexpr size_t max_url_length = sizeof(image_entry::original_url) - 1;

// The closing "%5D" replaces the last segment's trailing "%2C".
constexpr const char segment_head[] = "%5B%22imageByKey%22%2C%22";
constexpr const char segment_tail[] =
    "%22%2C%5B%22height%22%2C%22width%22%2C%22original_url%22%2C%22captured_at%22%5D%5D%2C";

// A key as the body of a JSON string, escaped the way JSON writers do it,
// so that the query stays valid JSON and the reply's member name matches.
// Bytes from 0x80 up pass through unchanged.
void json_escape(const char* text, char* out, size_t size) {
  size_t at = 0;
  auto put = [&](const char* piece) {
    size_t length = std::strlen(piece);
    if (at + length < size) {
      std::memcpy(out + at, piece, length);
      at += length;
    }
  };
  for (const char* c = text; *c != '\0'; ++c) {
    char piece[8] = {*c, '\0'};
    switch (*c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default:
        if (static_cast<unsigned char>(*c) < 0x20)
          std::snprintf(piece, sizeof piece, "\\u%04x", static_cast<unsigned>(*c));
        put(piece);
    }
  }
  out[at] = '\0';
}

// Room for a 127-character key with every character escaped as \u00XX.
constexpr size_t escaped_key_size = 6 * sizeof(image_entry::key);

// Where the value of one attribute starts and ends inside an image object.
struct value_span {
  const char* start;
  size_t length;
};

enum class find_result { found, missing, unterminated };

find_result find_attribute(const char* object, size_t length, const char* name,
                           value_span& value) {
  char search[256];
  std::snprintf(search, sizeof search, "\"%s\":{\"$type\":\"atom\",\"value\":", name);
  const char* end = object + length;
  // The search runs on past the object; a match beyond it belongs to a
  // later image and does not count.
  const char* at = strstr_right(object, search);
  if (at == nullptr || at > end) return find_result::missing;
  const char* terminator;
  if (*at == '"') {
    ++at;
    terminator = std::strchr(at, '"');
  } else {
    terminator = std::strchr(at, '}');
  }
  if (terminator == nullptr || terminator > end) return find_result::unterminated;
  value = {at, static_cast<size_t>(terminator - at)};
  return find_result::found;
}

// Base-10 conversion that stops at the first character that is not a
// digit; the value always ends in a quote or brace, so it cannot run on.
int64_t to_integer(const value_span& value) {
  return std::strtoll(value.start, nullptr, 10);
}

}  // namespace

bool mapillary_parse_metadata(const char* object, size_t length, int32_t index) {
  image_entry& entry = images[index];
  static const char* const attributes[] = {"original_url", "captured_at", "width", "height"};
  for (int attribute = 0; attribute < 4; ++attribute) {
    const char* name = attributes[attribute];
    value_span value{};
    switch (find_attribute(object, length, name, value)) {
      case find_result::missing:
        log("[links] Failed to find %s field for image %s\r\n", name, entry.key);
        set_last_error("Failed to parse image metadata, can't find %s field for image %s", name,
                       entry.key);
        return false;
      case find_result::unterminated:
        log("[links] Parser failure on field %s for image %s\r\n", name, entry.key);
        set_last_error(
            "Failed to parse image metadata, parser failure on field %s field for image %s", name,
            entry.key);
        return false;
      case find_result::found:
        break;
    }
    // Each attribute is stored as soon as it is read: a later failure
    // leaves the address in place, so the entry is no longer pending.
    if (attribute == 0) {
      if (value.length > max_url_length) {
        log("[links] Too long URL (%i)\r\n", static_cast<int>(value.length));
        set_last_error("Failed to get download link, too long url");
        return false;
      }
      std::memcpy(entry.original_url, value.start, value.length);
      entry.original_url[value.length] = '\0';
    } else if (attribute == 1) {
      int64_t milliseconds = to_integer(value);
      if (milliseconds <= 0 || !date("%Y-%m-%d %H:%M:%S", entry.captured_at,
                                     sizeof entry.captured_at, milliseconds)) {
        log("[links] Failed to parse timestamp\r\n");
        set_last_error("Failed to parse timestamp");
        return false;
      }
    } else if (attribute == 2) {
      entry.width = static_cast<int32_t>(to_integer(value));
    } else {
      entry.height = static_cast<int32_t>(to_integer(value));
    }
  }
  return true;
}

bool mapillary_read_links_reply(const char* body, const int32_t* indices, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    int32_t index = indices[n];
    const image_entry& entry = images[index];
    char escaped[escaped_key_size];
    json_escape(entry.key, escaped, sizeof escaped);
    char search[escaped_key_size + 8];
    std::snprintf(search, sizeof search, "\"%s\":{", escaped);

    const char* object = strstr_right(body, search);
    if (object == nullptr) {
      log("[links] Failed to retrieve image metadata for image %s\r\n", entry.key);
      log("%.1024s\r\n\r\n%s\r\n\r\n", body, search);
      set_last_error("Failed to get image metadata, can't find image %s in API response",
                     entry.key);
      return false;
    }
    const char* close = std::strstr(object, "}}");
    if (close == nullptr || close - object < 5) {
      log("[links] Parse failure\r\n");
      set_last_error("Failed to get metadata, parser error");
      return false;
    }
    if (!mapillary_parse_metadata(object, static_cast<size_t>(close - object), index)) {
      log("[links] mapillary_parse_metadata() failed\r\n");
      return false;
    }
  }
  return true;
}

// Resolves the next pending entries from the upload position on, e.g.
//   GET /v3/model.json?client_id=abc&method=get&paths=%5B%5B%22imageByKey%22
//       %2C%22KEY%22%2C%5B%22height%22%2C...%22captured_at%22%5D%5D%5D
bool mapillary_get_download_links(http_handle* handle, int32_t batch_size) {
  std::string url = mapillary_api_base + "/v3/model.json?client_id=" +
                    url_escape(mapillary_client_id) + "&method=get&paths=%5B";
  std::vector<int32_t> batch;
  batch.reserve(batch_size > 0 ? static_cast<size_t>(batch_size) : 0);
  int32_t discovered = progress_images_discovered.load(std::memory_order_relaxed);
  char escaped[escaped_key_size];
  for (int32_t i = progress_images_uploaded.load(std::memory_order_acquire);
       i < discovered && static_cast<int32_t>(batch.size()) < batch_size; ++i) {
    if (images[i].original_url[0] != '\0') continue;
    json_escape(images[i].key, escaped, sizeof escaped);
    std::string segment = segment_head + url_escape(escaped) + segment_tail;
    // The batch ends at the first entry that would push the address past
    // its bound; the first entry always goes in.
    if (!batch.empty() && url.size() + segment.size() + 1 > query_bound) break;
    url += segment;
    batch.push_back(i);
  }
  // Nothing pending: a query without paths would cost a call for nothing.
  if (batch.empty()) return true;
  url.replace(url.size() - 3, 3, "%5D");

  std::string body;
  CURL* easy = easy_of(handle);
  for (int attempt = 1;; ++attempt) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    CURLcode result = curl_perform(handle);
    if (result != CURLE_OK) {
      log("[links] Curl returned: %s\r\n", curl_failure_text(handle, result).c_str());
      if (attempt == query_attempts) {
        set_last_error("Failed to get download link, curl error %i", static_cast<int>(result));
        return false;
      }
      pause_for(seconds(3));
      continue;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200) break;
    log("[links] Server returned code: %li\r\n", code);
    log("[links] Server said: %.1024s\r\n", body.c_str());
    if (attempt == query_attempts) {
      set_last_error("Failed to get download link, server returned code %li", code);
      return false;
    }
    pause_for(seconds(3));
  }
  return mapillary_read_links_reply(body.c_str(), batch.data(),
                                    static_cast<int32_t>(batch.size()));
}

}  // namespace quorvel
