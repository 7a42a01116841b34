// The Mapillary replies read by text search and character scans, never
// parsed as JSON: the listing's three arrays are counted against each
// other, a model reply is searched image by image from its start.
#include "source/parse.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/system.hpp"
#include "core/util.hpp"

namespace quorvel {

namespace {

// Where an array scan stopped: the index of the element it stopped in, and
// whether at the array's own close rather than at the end of the body or
// at the count.
struct scan_end {
  int32_t index;
  bool closed;
};

// Scans a flat array ("cas" or "image_keys") into one text field of each
// image, or only counts when images is null.
template <size_t capacity>
scan_end scan_flat_array(const char* at, int32_t n, listed_image* images,
                         char (listed_image::*field)[capacity]) {
  int32_t i = 0;
  size_t j = 0;
  for (; *at != '\0' && i < n; ++at) {
    char c = *at;
    if (c == ',') {
      ++i;
      j = 0;
    } else if (c == ']') {
      return {i, true};
    } else if (c != '"' && j < capacity - 1) {
      if (images != nullptr) (images[i].*field)[j] = c;
      ++j;
    }
  }
  return {i, false};
}

// Scans the array of [lon,lat] pairs into images, or only counts when
// images is null. Only "]," separates two pairs and only "]]" ends the
// array, so a blank between a pair and its comma hides the separator. A
// scan stopped by the count stopped behind a separator, so the pair before
// it closed.
scan_end scan_pair_array(const char* at, int32_t n, listed_image* images) {
  constexpr size_t capacity = sizeof(listed_image::lon);
  int32_t k = 0;
  bool into_lat = false;
  size_t d = 0;
  char before = '[';
  for (; *at != '\0'; before = *at, ++at) {
    if (k >= n) return {k, true};
    char c = *at;
    if (c == ',' && before == ']') {
      ++k;
    } else if (c == ']' && before == ']') {
      return {k, true};
    } else if (c == '[' || c == ']') {
      into_lat = false;
      d = 0;
    } else if (c == ',') {
      // A third number in a pair lands over the latitude.
      into_lat = true;
      d = 0;
    } else if (c != '"' && d < capacity - 1) {
      if (images != nullptr) (into_lat ? images[k].lat : images[k].lon)[d] = c;
      ++d;
    }
  }
  return {k, k >= n};
}

// Whether the reply's last character but blanks closes an object: a reply
// cut anywhere but right behind that character does not.
bool closes(const char* body) {
  size_t length = std::strlen(body);
  while (length > 0 && std::strchr(" \t\r\n", body[length - 1]) != nullptr) --length;
  return length > 0 && body[length - 1] == '}';
}

}  // namespace

listing_reply read_listing(const char* body, int32_t ceiling) {
  listing_reply reply;
  reply.ceiling = ceiling;
  const char* cas = strstr_right(body, "\"cas\":[");
  const char* keys = strstr_right(body, "\"image_keys\":[");
  const char* coordinates = strstr_right(body, "\"coordinates\":[");
  if (cas == nullptr || keys == nullptr || coordinates == nullptr) {
    reply.fault = listing_fault::invalid_json;
    return reply;
  }

  int64_t commas = 0;
  const char* end = cas;
  while (*end != '\0' && *end != ']') commas += *end++ == ',';
  int64_t counted = commas + (*end == ']' && end != cas ? 1 : 0);
  // A count past INT32_MAX is told as INT32_MAX; the ceiling lies below.
  int32_t n = counted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(counted);
  reply.count = n;
  if (n == 0) {
    reply.fault = listing_fault::empty_list;
    return reply;
  }
  // Refused on the count alone: a reply of a few megabytes of commas would
  // otherwise claim gigabytes for its table.
  if (counted > ceiling) {
    reply.fault = listing_fault::too_many;
    return reply;
  }

  // The three arrays are counted against each other before the images are
  // held.
  scan_end cas_end = scan_flat_array(cas, n, nullptr, &listed_image::cas);
  if (cas_end.index != n - 1) {
    reply.fault = listing_fault::cas;
    return reply;
  }
  scan_end keys_end = scan_flat_array(keys, n, nullptr, &listed_image::key);
  if (keys_end.index != n - 1) {
    reply.fault = listing_fault::image_keys;
    return reply;
  }
  scan_end pairs_end = scan_pair_array(coordinates, n, nullptr);
  int32_t k = pairs_end.index;
  // One image passes with its first pair, however many follow.
  if (k == 1 && n == 1) k = 0;
  reply.pairs_index = k;
  if (k != n - 1) {
    reply.fault = listing_fault::coordinates;
    return reply;
  }
  // A reply that ends inside an element matches the count all the same:
  // its last value is cut, so it is no listing.
  if (!cas_end.closed || !keys_end.closed || !pairs_end.closed || !closes(body)) {
    reply.fault = listing_fault::cut_short;
    return reply;
  }

  try {
    reply.images.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    reply.fault = listing_fault::out_of_memory;
    return reply;
  }
  scan_flat_array(cas, n, reply.images.data(), &listed_image::cas);
  scan_flat_array(keys, n, reply.images.data(), &listed_image::key);
  scan_pair_array(coordinates, n, reply.images.data());
  return reply;
}

namespace {

constexpr size_t max_url_length = 255;  // the table's original_url, less its zero
constexpr size_t captured_at_capacity = 32;

// Where the value of one attribute starts and ends inside an image object.
struct value_span {
  const char* start;
  size_t length;
};

links_fault find_attribute(const char* object, size_t length, const char* name, value_span& value) {
  char search[256];
  std::snprintf(search, sizeof search, "\"%s\":{\"$type\":\"atom\",\"value\":", name);
  const char* end = object + length;
  // The search runs on past the object; a match beyond it belongs to a
  // later image and does not count.
  const char* at = strstr_right(object, search);
  if (at == nullptr || at > end) return links_fault::field_missing;
  const char* terminator;
  if (*at == '"') {
    ++at;
    terminator = std::strchr(at, '"');
  } else {
    terminator = std::strchr(at, '}');
  }
  if (terminator == nullptr || terminator > end) return links_fault::field_unterminated;
  value = {at, static_cast<size_t>(terminator - at)};
  return links_fault::none;
}

// Base-10 conversion that stops at the first character that is not a
// digit; the value always ends in a quote or brace, so it cannot run on.
// One past the range of 64 bits gives its bound.
int64_t to_integer(const value_span& value) { return std::strtoll(value.start, nullptr, 10); }

// A size in pixels, or 0 when it is none: a figure that does not fit 31
// bits would wrap into another size, or turn a plane into a panorama.
int32_t to_size(const value_span& value) {
  int64_t figure = to_integer(value);
  return figure >= 1 && figure <= INT32_MAX ? static_cast<int32_t>(figure) : 0;
}

}  // namespace

std::string model_object_marker(const char* key) {
  // Appended piece by piece: g++ 12 at -O3 takes "..." + a temporary for
  // an overlapping copy and fails the build under -Werror.
  std::string marker = "\"";
  marker += json_escape(key);
  marker += "\":{";
  return marker;
}

links_failure read_image_object(const char* object, size_t length, image_links& into) {
  static const char* const attributes[] = {"original_url", "captured_at", "width", "height"};
  for (int attribute = 0; attribute < 4; ++attribute) {
    const char* name = attributes[attribute];
    value_span value{};
    links_fault found = find_attribute(object, length, name, value);
    if (found != links_fault::none) return {found, name, 0, {}};
    if (attribute == 0 && value.length > max_url_length)
      return {links_fault::url_too_long, name, value.length, {}};
    if (attribute == 0) into.original_url.assign(value.start, value.length);
    if (attribute == 1) {
      int64_t milliseconds = to_integer(value);
      char captured_at[captured_at_capacity] = {};
      if (milliseconds <= 0 ||
          !date("%Y-%m-%d %H:%M:%S", captured_at, sizeof captured_at, milliseconds))
        return {links_fault::bad_timestamp, name, 0, {}};
      into.captured_at = captured_at;
    }
    if (attribute >= 2) {
      int32_t size = to_size(value);
      if (size == 0) {
        return {links_fault::bad_size, name, 0,
                std::string(value.start, std::min<size_t>(value.length, 32))};
      }
      (attribute == 2 ? into.width : into.height) = size;
    }
  }
  return {};
}

links_reply read_links_reply(const char* body, std::span<const char* const> keys) {
  links_reply reply;
  for (const char* key : keys) {
    const char* object = strstr_right(body, model_object_marker(key).c_str());
    if (object == nullptr) {
      reply.failure.fault = links_fault::image_missing;
      return reply;
    }
    const char* close = std::strstr(object, "}}");
    if (close == nullptr || close - object < 5) {
      reply.failure.fault = links_fault::parse_failure;
      return reply;
    }
    image_links read;
    reply.failure = read_image_object(object, static_cast<size_t>(close - object), read);
    // An image is read whole or not at all: one that fails on its capture
    // time or size stays pending for the next query, rather than be
    // uploaded without them.
    if (reply.failure.fault != links_fault::none) return reply;
    reply.images.push_back(std::move(read));
  }
  return reply;
}

bool has_jpeg_signature(const std::string& data) {
  return data.size() >= 3 && std::memcmp(data.data(), "\xFF\xD8\xFF", 3) == 0;
}

image_ending read_image_ending(const std::string& data, long long announced) {
  if (announced >= 0)
    return static_cast<long long>(data.size()) >= announced ? image_ending::whole
                                                            : image_ending::short_of_length;
  if (data.size() >= 2 && data.compare(data.size() - 2, 2, "\xFF\xD9") == 0)
    return image_ending::whole;
  return image_ending::without_end_marker;
}

}  // namespace quorvel
