/*
 * Runs tables of reply bodies through the two readers of OpenStreetCam's answers, without any
 * network. One takes the sequence id out of a creation reply, the other sorts an upload's status
 * and body into an outcome. Both want the service's own success code in the body before they
 * report success, so a well-shaped id or a bare 200 is not enough.
 */
#include <gtest/gtest.h>

#include "destination/parse.hpp"

namespace {

using quorvel::sequence_reply;
using quorvel::upload_reply;

// The id is found by exact text, so a blank after a colon or an id without quotes gives
// invalid_json. Once the text is found, an empty id or a missing closing quote is a parse_failure.
// The longest id taken has 31 characters, as many as the run's own field keeps; 32 are refused
// rather than cut, since a cut id would name another sequence.
TEST(SequenceReply, IdBetweenTheIdTextAndTheNextQuote) {
  // Ends just past the id's opening quote, so a row supplies only what follows. It already holds
  // apiCode 600, so the rows built on it fail for their id and not for a missing success code.
  const std::string prefix = "{\"status\":{\"apiCode\":600},\"osv\":{\"sequence\":{\"id\":\"";
  struct row {
    std::string body;
    sequence_reply outcome;
    // Compared for created rows only; the others leave it empty.
    std::string id;
  } rows[] = {
      // clang-format off
      {prefix + "1234567\",\"userId\":\"4269\"}}}", sequence_reply::created, "1234567"},
      {prefix + std::string(31, '7') + "\"}}}", sequence_reply::created, std::string(31, '7')},
      {prefix + std::string(32, '7') + "\"}}}", sequence_reply::too_long_id, ""},
      {prefix + "\"}}}", sequence_reply::parse_failure, ""},
      {prefix, sequence_reply::parse_failure, ""},
      {prefix + "1234567", sequence_reply::parse_failure, ""},
      {"{\"osv\":{\"sequence\":{\"id\":1234567}}}", sequence_reply::invalid_json, ""},
      {"{\"osv\":{\"sequence\": {\"id\":\"1234567\"}}}", sequence_reply::invalid_json, ""},
      {"", sequence_reply::invalid_json, ""},
      // Only the first occurrence counts, even when a later one is longer.
      {prefix + "11\"},\"sequence\":{\"id\":\"2222222\"}", sequence_reply::created, "11"},
      {prefix + "\"},\"sequence\":{\"id\":\"2222222\"}", sequence_reply::parse_failure, ""},
      // Figures alone: a blank would split a continuation in two.
      {prefix + "77 39\"}}}", sequence_reply::not_digits, ""},
      {prefix + "12\\/34\"}}}", sequence_reply::not_digits, ""},
      {prefix + "-1234567\"}}}", sequence_reply::not_digits, ""},
      // An id, but not the service's word of success.
      {"{\"osv\":{\"sequence\":{\"id\":\"1234567\"}}}", sequence_reply::unconfirmed, ""},
      {"{\"status\":{\"apiCode\":\"612\"},\"osv\":{\"sequence\":{\"id\":\"1234567\"}}}",
       sequence_reply::unconfirmed, ""},
      {"<p>{\"status\":{\"apiCode\":600},\"osv\":{\"sequence\":{\"id\":\"1234567\"}}}</p>",
       sequence_reply::unconfirmed, ""},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    // A marker and not an empty string, so that a failed read which cleared or half filled the
    // caller's id would show.
    std::string id = "untouched";
    EXPECT_EQ(quorvel::read_sequence_id(r.body.c_str(), id), r.outcome);
    EXPECT_EQ(id, r.outcome == sequence_reply::created ? r.id : "untouched");
  }
}

// Status and body decide together. With 200, apiCode must be exactly 600, as number or string,
// directly in the status object: 6000, "600 " and a code nested one level deeper stay unconfirmed.
// A brace inside a quoted message does not end that object. A duplicate needs 400, code 660 and
// the message, all three; 201 fails even with code 600.
TEST(UploadReply, StoredDuplicateUnconfirmedOrFailed) {
  // Used again with 200, 409 and 500 to show that this body means a duplicate under 400 alone. A
  // row below leaves out "(sequenceIndex)" and still counts, so the message is matched in part.
  const std::string duplicate =
      "{\"status\":{\"apiCode\":\"660\",\"apiMessage\":\" You are not allowed to add a duplicate "
      "entry (sequenceIndex)\",\"httpCode\":400,\"httpMessage\":\"Bad Request\"}}";
  struct row {
    // 0 is what libcurl gives when no response came; with its empty body it counts as failed.
    long status;
    std::string body;
    upload_reply outcome;
  } rows[] = {
      // clang-format off
      {200, "{\"status\":{\"apiCode\":600}}", upload_reply::stored},
      {200, "{\"status\":{\"apiCode\":\"600\",\"apiMessage\":\"ok\"},\"osv\":{}}",
       upload_reply::stored},
      {200, " {\"padding\":\"x\",\"status\":{\"httpCode\":200,\"apiCode\":600}}",
       upload_reply::stored},
      // A 200 that is not the service's word stores nothing.
      {200, "", upload_reply::unconfirmed},
      {200, duplicate, upload_reply::unconfirmed},
      {200, "<html>{\"status\":{\"apiCode\":600}}</html>", upload_reply::unconfirmed},
      {200, "{\"status\":{\"apiCode\":6000}}", upload_reply::unconfirmed},
      {200, "{\"status\":{\"apiCode\":\"600 \"}}", upload_reply::unconfirmed},
      {200, "{\"status\":{\"x\":{\"apiCode\":600}}}", upload_reply::unconfirmed},
      {200, "{\"status\":{\"apiMessage\":\"}\",\"apiCode\":600}}", upload_reply::stored},
      {200, "{\"status\":{\"apiCode\":600", upload_reply::unconfirmed},
      {200, "{\"osv\":{\"apiCode\":600}}", upload_reply::unconfirmed},
      {400, duplicate, upload_reply::duplicate},
      {400, "{\"status\":{\"apiCode\":660,\"apiMessage\":\" You are not allowed to add a "
            "duplicate entry\"}}", upload_reply::duplicate},
      // The text alone, or anywhere but the status object, is no duplicate.
      {400, "You are not allowed to add a duplicate entry", upload_reply::failed},
      {400, "<html><body>You are not allowed to add a duplicate entry</body></html>",
       upload_reply::failed},
      {400, "{\"status\":{\"apiCode\":\"618\",\"apiMessage\":\" You are not allowed to add a "
            "duplicate entry\"}}", upload_reply::failed},
      {400, "{\"status\":{\"apiCode\":\"660\"},\"m\":\"You are not allowed to add a duplicate "
            "entry\"}", upload_reply::failed},
      {400, "{\"status\":{\"apiCode\":\"612\",\"apiMessage\":\" unknown sequence\"}}",
       upload_reply::failed},
      {409, duplicate, upload_reply::failed},
      {500, duplicate, upload_reply::failed},
      {201, "{\"status\":{\"apiCode\":600}}", upload_reply::failed},
      {0, "", upload_reply::failed},
      // clang-format on
  };
  for (const row& r : rows) {
    // Several rows share a body or a status, so the trace needs both to tell them apart.
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
    EXPECT_EQ(quorvel::classify_upload(r.status, r.body.c_str()), r.outcome);
  }
}

}  // namespace
