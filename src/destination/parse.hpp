// The pure parts of the OpenStreetCam side: reading the answer to a
// sequence creation and sorting the answer to a photo upload. Neither
// touches the network or the run state, so either can be fed any text.
#pragma once

#include <string>

namespace quorvel {

// What a creation answer with status 200 says.
enum class sequence_reply {
  created,        // id holds 1 to 31 characters
  invalid_json,   // no "sequence":{"id":" in the body
  parse_failure,  // no closing quote after it, or an empty id
  too_long_id,    // an id of 32 characters or more
};

// Reads the id that follows the first "sequence":{"id":" of body, up to the
// next double quote. The body is searched as text: it ends at its first NUL.
sequence_reply read_sequence_id(const char* body, std::string& id);

enum class upload_reply { stored, duplicate, failed };

// 200 stores; 400 naming a duplicate entry means the photo is already there.
upload_reply classify_upload(long status, const char* body);

}  // namespace quorvel
