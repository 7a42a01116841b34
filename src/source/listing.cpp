// Sequence listing: one request for the sequence, then three character
// scans over the reply. The reply is never parsed as JSON; the element
// counts of the three arrays are checked against each other instead.
#include <cstring>
#include <new>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "http/request.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

// Scans a flat array ("cas" or "image_keys") into one text field of each
// entry of table, or only counts when table is null; returns the index of
// the element it stopped in.
template <size_t capacity>
int32_t scan_flat_array(const char* at, int32_t n, image_entry* table,
                        char (image_entry::*field)[capacity]) {
  int32_t i = 0;
  size_t j = 0;
  for (; *at != '\0' && i < n; ++at) {
    char c = *at;
    if (c == ',') {
      ++i;
      j = 0;
    } else if (c == ']') {
      break;
    } else if (c != '"' && j < capacity - 1) {
      if (table != nullptr) (table[i].*field)[j] = c;
      ++j;
    }
  }
  return i;
}

// Scans the array of [lon,lat] pairs into table, or only counts when table
// is null; returns the index of the pair it stopped in. Only "]," separates
// two pairs and only "]]" ends the array, so a blank between a pair and its
// comma hides the separator.
int32_t scan_pair_array(const char* at, int32_t n, image_entry* table) {
  constexpr size_t capacity = sizeof(image_entry::lon);
  int32_t k = 0;
  bool into_lat = false;
  size_t d = 0;
  char before = '[';
  for (; *at != '\0' && k < n; before = *at, ++at) {
    char c = *at;
    if (c == ',' && before == ']') {
      ++k;
    } else if (c == ']' && before == ']') {
      break;
    } else if (c == '[' || c == ']') {
      into_lat = false;
      d = 0;
    } else if (c == ',') {
      // A third number in a pair lands over the latitude.
      into_lat = true;
      d = 0;
    } else if (c != '"' && d < capacity - 1) {
      if (table != nullptr) (into_lat ? table[k].lat : table[k].lon)[d] = c;
      ++d;
    }
  }
  return k;
}

}  // namespace

bool mapillary_parse_image_list(const char* body) {
  const char* cas = strstr_right(body, "\"cas\":[");
  const char* keys = strstr_right(body, "\"image_keys\":[");
  const char* coordinates = strstr_right(body, "\"coordinates\":[");
  if (cas == nullptr || keys == nullptr || coordinates == nullptr) {
    log("[sequence] Invalid json returned\r\n");
    log("%.1024s\r\n", body);
    set_last_error("Failed to get image list, invalid json returned");
    return false;
  }

  int64_t commas = 0;
  const char* end = cas;
  while (*end != '\0' && *end != ']') commas += *end++ == ',';
  int64_t counted = commas + (*end == ']' && end != cas ? 1 : 0);
  // More than INT32_MAX images cannot be held; such a count is as good as
  // no memory for the table.
  int32_t n = counted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(counted);
  log("[sequence] %i images found\r\n", n);
  if (n == 0) {
    set_last_error("Failed to get image list, empty list returned");
    return false;
  }

  progress_images_discovered.store(n, std::memory_order_relaxed);
  images.reset();

  // The three arrays are counted against each other before the table is
  // made: an entry takes some 500 bytes, so a reply of a few megabytes of
  // commas would otherwise claim gigabytes only to be refused.
  int32_t last = scan_flat_array(cas, n, nullptr, &image_entry::cas);
  if (last != n - 1) {
    log("[sequence] Parse failure (cas)\r\n");
    set_last_error("Failed to get image list, parser failed (cas)");
    return false;
  }
  if (scan_flat_array(keys, n, nullptr, &image_entry::key) != last) {
    log("[sequence] Parse failure (image_keys)\r\n");
    set_last_error("Failed to get image list, parser failed (image_keys)");
    return false;
  }
  int32_t k = scan_pair_array(coordinates, n, nullptr);
  // One image passes with its first pair, however many follow.
  if (k == 1 && n == 1) k = 0;
  if (k != n - 1) {
    log("%.1024s\r\n", body);
    log("[sequence] Parse failure (coordinates), k=%i, expected=%i\r\n", k, n - 1);
    set_last_error("Failed to get image list, parser failed (coordinates)");
    return false;
  }

  if (counted <= INT32_MAX && !fails_here(failure_point::image_table))
    images.reset(new (std::nothrow) image_entry[static_cast<size_t>(n)]());
  if (!images) {
    log("[sequence] Out of memory\r\n");
    set_last_error("Failed to get image list, out of memory");
    return false;
  }
  scan_flat_array(cas, n, images.get(), &image_entry::cas);
  scan_flat_array(keys, n, images.get(), &image_entry::key);
  scan_pair_array(coordinates, n, images.get());

  for (int32_t i = 0; i < n; ++i) images[i].data.clear();
  log("[sequence] Parsed\r\n");
  return true;
}

// Lists the sequence named on the command line, e.g.
//   GET /v3/sequences?client_id=abc&sequence_keys=LMlIPUNhaj24h_q9v4ArNw
bool get_mapillary_image_list(http_handle* handle) {
  std::string url = mapillary_api_base + "/v3/sequences?client_id=" +
                    url_escape(mapillary_client_id) +
                    "&sequence_keys=" + url_escape(mapillary_sequence);
  std::string body;
  bool answered = remote_call(handle, body, {"[sequence]", "Failed to get image list"}, [&] {
    CURL* easy = easy_of(handle);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return curl_perform(handle);
  }) != 0;
  if (!answered) return false;
  return mapillary_parse_image_list(body.c_str());
}

}  // namespace quorvel
