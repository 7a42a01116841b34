// The pure parts of the Mapillary side: reading a listing reply, a model
// reply and a downloaded file into values. None touches the network, the
// run state, the log or last_error, so each can be fed any text; the
// request files tell what went wrong and store what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel {

// --- the listing

// One image as the listing names it: each text cut to its field of the
// image table and terminated there.
struct listed_image {
  char key[128] = {};
  char cas[16] = {};
  char lon[16] = {};
  char lat[16] = {};
};

// What is wrong with a listing reply, in the order the reader looks.
enum class listing_fault {
  none,
  invalid_json,   // no "cas", "image_keys" or "coordinates" array
  empty_list,     // the cas array names no image
  cas,            // the cas array ends before its counted last element
  image_keys,     // image_keys holds more or fewer elements than cas
  coordinates,    // the coordinates hold more or fewer pairs than cas
  cut_short,      // an array or the reply itself does not close: the body was cut
  too_many,       // more images than the ceiling given
  out_of_memory,  // the images cannot be held
};

struct listing_reply {
  listing_fault fault = listing_fault::none;
  int32_t count = 0;                 // images counted in the cas array (from empty_list on)
  int32_t ceiling = 0;               // the most images taken (for too_many)
  int32_t pairs_index = 0;           // where the coordinates scan ended (for coordinates)
  std::vector<listed_image> images;  // count of them, when fault is none
};

// Finds the three arrays of a listing reply (NUL-terminated), counts the
// images by the commas of "cas", refuses more than ceiling of them, checks
// the other two arrays against that count and that each array and the
// reply close, and only then scans the three into images.
listing_reply read_listing(const char* body, int32_t ceiling);

// --- the model reply

// What the model reply says of one image.
struct image_links {
  std::string original_url;  // at most 255 characters, as in the reply
  std::string captured_at;   // "%Y-%m-%d %H:%M:%S" UTC
  int32_t width = 0;
  int32_t height = 0;
};

enum class links_fault {
  none,
  image_missing,       // no object for the image's key
  parse_failure,       // no "}}" behind it, or an object of under 5 characters
  field_missing,       // an attribute not within the object
  field_unterminated,  // an attribute's value not closed within the object
  url_too_long,        // an address of more than 255 characters
  bad_timestamp,       // a capture time not positive or not formattable
  bad_size,            // a width or height outside 1 to 2^31-1
};

// What went wrong, and with what.
struct links_failure {
  links_fault fault = links_fault::none;
  const char* field = nullptr;  // the attribute, for field_missing, field_unterminated, bad_size
  size_t url_length = 0;        // for url_too_long
  std::string value;            // the value as sent, at most 32 characters, for bad_size
};

struct links_reply {
  std::vector<image_links> images;  // the images read, in the order asked, up to the failure
  links_failure failure;
};

// The text that opens an image's object in a model reply: its key as a
// JSON string, a colon and a brace.
std::string model_object_marker(const char* key);

// Reads the four attributes of one image object (the text behind its
// marker, length characters up to its first "}}"). The search for each runs
// on past the object, but only a match within it counts. On a fault, into
// holds the attributes read before it.
links_failure read_image_object(const char* object, size_t length, image_links& into);

// Walks a model reply (NUL-terminated) for the images of keys, in their
// order, each found from the start of the body; stops at the first that
// cannot be read.
links_reply read_links_reply(const char* body, std::span<const char* const> keys);

// --- the downloaded file

// At least three bytes, the first three FF D8 FF.
bool has_jpeg_signature(const std::string& data);

enum class image_ending {
  whole,
  short_of_length,     // fewer bytes than the announced length
  without_end_marker,  // no length announced, and no FF D9 at the end
};

// Whether a file is whole: announced is its announced length, or negative
// when the reply announced none and ended with its connection.
image_ending read_image_ending(const std::string& data, long long announced);

}  // namespace quorvel
