// The pure parts of the OpenStreetCam side: reading the answer to a
// sequence creation and sorting the answer to a photo upload or a closing.
// None touches the network or the run state, so each can be fed any text.
#pragma once

#include <string>

namespace quorvel {

// What a creation answer with status 200 says.
enum class sequence_reply {
  created,        // id holds 1 to 31 decimal digits
  invalid_json,   // no "sequence":{"id":" in the body
  parse_failure,  // no closing quote after it, or an empty id
  too_long_id,    // an id of 32 characters or more
  not_digits,     // an id with anything but decimal digits in it
  unconfirmed,    // an id, but no status object with apiCode 600
};

// Reads the id that follows the first "sequence":{"id":" of body, up to the
// next double quote, and holds it to the service's own success status. The
// body is searched as text: it ends at its first NUL.
sequence_reply read_sequence_id(const char* body, std::string& id);

// Whether body is the service's own word of success: a JSON object whose
// first status object holds apiCode 600, as a number or a text. A page of a
// proxy or a captive portal with status 200 is not.
bool confirms_success(const char* body);

enum class upload_reply {
  stored,       // 200 and the success status
  duplicate,    // 400, apiCode 660 and the duplicate text in the status object
  unconfirmed,  // 200 without the success status: nothing is known to be stored
  failed,
};

upload_reply classify_upload(long status, const char* body);

}  // namespace quorvel
