// The pure parts of the Mapillary side: reading the two kinds of reply.
// Neither touches the network, so either can be fed any text directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Reads a listing reply (NUL-terminated) into a fresh images table: finds
// the "cas", "image_keys" and "coordinates" arrays, counts the images into
// progress_images_discovered and scans the three arrays. Logs with the
// "[sequence]" tag; false with last_error set when the arrays do not match.
bool mapillary_parse_image_list(const char* body);

// Walks a model reply (NUL-terminated) for the entries at indices[0] to
// indices[count - 1], storing each one's attributes through
// mapillary_parse_metadata. Logs with the "[links]" tag; false with
// last_error set at the first entry that cannot be read.
bool mapillary_read_links_reply(const char* body, const int32_t* indices, int32_t count);

}  // namespace quorvel
