/*
 * Turns the service's raw answers into enum verdicts by plain substring search rather than a JSON
 * parser, so an answer with other spacing or key order counts as invalid.
 */
#include "destination/parse.hpp"

#include <cstring>

#include "core/system.hpp"

namespace quorvel {

namespace {
constexpr size_t sequence_id_capacity = 32;  // openstreetcam_sequence_id
}

sequence_reply read_sequence_id(const char* body, std::string& id) {
  const char* start = strstr_right(body, "\"sequence\":{\"id\":\"");
  if (start == nullptr) return sequence_reply::invalid_json;
  const char* end = std::strchr(start, '"');
  if (end == nullptr || end == start) return sequence_reply::parse_failure;
  if (static_cast<size_t>(end - start) >= sequence_id_capacity) return sequence_reply::too_long_id;
  // Only this path writes id; on every other outcome the caller's string keeps its old content.
  id.assign(start, end);
  return sequence_reply::created;
}

upload_reply classify_upload(long status, const char* body) {
  if (status == 200) return upload_reply::stored;
  if (status == 400 && std::strstr(body, "You are not allowed to add a duplicate entry") != nullptr)
    return upload_reply::duplicate;
  return upload_reply::failed;
}

}  // namespace quorvel
