// Download-link resolution: one model query names up to a batch of pending
// entries, and the reply is walked for exactly those entries, each found by
// plain substring search from the start of the body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/handover.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "http/request.hpp"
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

// The four attributes are read first and stored together: an entry is
// resolved whole or stays pending, so that a failure on its capture time
// or size leaves it to the next query rather than upload it without them.
bool mapillary_parse_metadata(const char* object, size_t length, int32_t index) {
  image_entry& entry = images[index];
  static const char* const attributes[] = {"original_url", "captured_at", "width", "height"};
  value_span values[4]{};
  char captured_at[sizeof entry.captured_at] = {};
  for (int attribute = 0; attribute < 4; ++attribute) {
    const char* name = attributes[attribute];
    switch (find_attribute(object, length, name, values[attribute])) {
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
    if (attribute == 0 && values[0].length > max_url_length) {
      log("[links] Too long URL (%i)\r\n", static_cast<int>(values[0].length));
      set_last_error("Failed to get download link, too long url");
      return false;
    }
    if (attribute == 1) {
      int64_t milliseconds = to_integer(values[1]);
      if (milliseconds <= 0 ||
          !date("%Y-%m-%d %H:%M:%S", captured_at, sizeof captured_at, milliseconds)) {
        log("[links] Failed to parse timestamp\r\n");
        set_last_error("Failed to parse timestamp");
        return false;
      }
    }
  }
  std::memcpy(entry.captured_at, captured_at, sizeof captured_at);
  entry.width = static_cast<int32_t>(to_integer(values[2]));
  entry.height = static_cast<int32_t>(to_integer(values[3]));
  // The address last: it is what marks the entry as resolved.
  std::memcpy(entry.original_url, values[0].start, values[0].length);
  entry.original_url[values[0].length] = '\0';
  return true;
}

bool mapillary_read_links_reply(const char* body, const int32_t* indices, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    int32_t index = indices[n];
    const image_entry& entry = images[index];
    // Appended piece by piece: g++ 12 at -O3 takes "..." + a temporary for
    // an overlapping copy and fails the build under -Werror.
    std::string search = "\"";
    search += json_escape(entry.key);
    search += "\":{";

    const char* object = strstr_right(body, search.c_str());
    if (object == nullptr) {
      log("[links] Failed to retrieve image metadata for image %s\r\n", entry.key);
      log("%.1024s\r\n", body);
      log("%s\r\n", search.c_str());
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
  for (int32_t i = upload_position();
       i < discovered && static_cast<int32_t>(batch.size()) < batch_size; ++i) {
    if (images[i].original_url[0] != '\0') continue;
    std::string segment = segment_head + url_escape(json_escape(images[i].key)) + segment_tail;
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
  auto get = [&] {
    CURL* easy = easy_of(handle);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return curl_perform(handle);
  };
  // Only the last attempt leaves a failure text.
  auto query = [&](int attempt) {
    call_texts texts{"[links]", attempt == query_attempts ? "Failed to get download link" : ""};
    return remote_call(handle, body, texts, get) != 0;
  };
  retry_plan plan{query_attempts, seconds(3)};
  plan.pause_after_last = false;
  plan.clears_failure = false;
  if (with_retries(plan, query) != retry_outcome::succeeded) return false;
  return mapillary_read_links_reply(body.c_str(), batch.data(),
                                    static_cast<int32_t>(batch.size()));
}

}  // namespace quorvel
