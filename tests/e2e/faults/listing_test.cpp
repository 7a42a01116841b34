// The fault table's rows for the sequence listing.
#include "e2e/faults/faults.hpp"

namespace fault_table {

// The sequence listing. A listing that fails five times ends the start.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Listing, Injected,
    testing::Values(
        // Keys come into failure texts as the listing gave them; a report
        // that carries one must still be JSON in UTF-8 for a strict
        // decoder. The model answers without the key: the run fails on it.
        injected{.name = "KeyThatIsNotUtf8",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   // Just the first two bytes of key 0 change, so the key keeps its length and the
                   // listing its entries. Neither byte can occur in UTF-8: errstr carries one
                   // U+FFFD for each, while the log line shows them as \xff\xfe escapes. Were the
                   // key not in the body, replace() would throw on npos.
                   body.replace(body.find(t.key(0)), 2, "\xff\xfe");
                   t.api.serve_listing(body);
                   // With imageByKey empty, the lookup of key 0 misses on each of five calls,
                   // which accounts for the five 3000 pauses and brings the key into the failure
                   // text.
                   t.api.serve_model(R"({"jsonGraph":{"imageByKey":{}}})");
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image \xEF\xBF\xBD\xEF\xBF\xBD"
                           "<rest of key 0> in API response",
                 .lines = {"[links] Failed to retrieve image metadata for image \\xff\\xfe"},
                 .pauses = {{3000, 5}}},
        injected{.name = "KeyCutInACharacter",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   // The new key is 126 + 2 = 128 bytes long, its last character taking two. The
                   // expected text has 126 letters and one replacement mark, which is what a cut
                   // after byte 127 leaves: the lead byte \xc3 without its second half. Another
                   // number of letters would move the cut off that character.
                   body.replace(body.find(t.key(0)), t.key(0).size(),
                                std::string(126, 'A') + "\xc3\xa9");
                   t.api.serve_listing(body);
                   t.api.serve_model(R"({"jsonGraph":{"imageByKey":{}}})");
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image " +
                           std::string(126, 'A') + "\xEF\xBF\xBD in API response",
                 .pauses = {{3000, 5}}},
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   // Scripted without a count, the fault is met once, so the row expects one 5000
                   // pause and puts curl error 18, libcurl's code for a partial transfer, under
                   // .reported and not under .errstr.
                   t.api.script(mapillary::sequences_path,
                                dropped_after(body.substr(0, body.size() / 2)));
                 },
                 .lines = {support::curl_returned("[sequence]", "4096 bytes"),
                           "[sequence] Making another attempt to get sequence details..."},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, curl error 18"}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         fault::stalled()); },
                 // Above the one-second floor: the limit itself shows.
                 .time_divisor = "15",
                 .lines = {"[sequence]" + stalled},
                 .counted = {{"[sequence] Making another attempt to get sequence details...", 1}},
                 .reported = {"Failed to get image list, curl error 28"}},
        injected{.name = "NeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         fault::stalled(), 5); },
                 .time_divisor = "200",
                 .status = 1,
                 .errstr = "Failed to get image list, curl error 28",
                 .counted = {{"[sequence]" + stalled, 5},
                             {"[sequence] Making another attempt to get sequence details...", 4}}},
        injected{.name = "BurstOf5xx",
                 .arrange = [](Faults& t) {
                   // Four refusals stay one below the five that end the start, so the fifth
                   // request gets the listing. The row therefore counts four pauses and sets
                   // neither .status nor .errstr.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(503, "{\"message\":\"Internal server error.\"}",
                                             "application/json"),
                                4);
                 },
                 .lines = {"[sequence] Server returned code: 503",
                           "[sequence] Server said: {\"message\":\"Internal server error.\"}"},
                 .pauses = {{5000, 4}},
                 .reported = {"Failed to get image list, server returned code 503"}},
        injected{.name = "Redirected",
                 .arrange = [](Faults& t) { t.api.script(mapillary::sequences_path,
                                                         redirect(301, t.api.base() + "/v4/")); },
                 .lines = {"[sequence] Server returned code: 301"},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, server returned code 301"}},
        injected{.name = "TruncatedOnce",
                 .arrange = [](Faults& t) {
                   // Pairs are counted from 0, so twelve images end at k=11. With the cut in pair
                   // 10 the parser stops at k=10 against expected=11, and the count alone is
                   // enough to refuse the reply.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, cut_in_pair(t.listing(), 10),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Parse failure (coordinates), k=10, expected=11"},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, parser failed (coordinates)"}},
        // A listing cut in its last pair matches the counts, and one cut
        // behind its coordinates holds every value; neither closes, and
        // neither is taken. Sent without a length and ended by its
        // connection, or sent by a front end with the length of what it
        // had, the cut is the reply's own to tell.
        injected{.name = "CutInTheLastPair",
                 .arrange = [](Faults& t) {
                   // Pair 11 is the last of the twelve, so comparing k with expected cannot show
                   // this cut. serve_listing() leaves the fault in place for each attempt, unlike
                   // script() with its count, hence five of both messages, status 1 and no
                   // "Parsed" line.
                   t.api.serve_listing(cut_in_pair(t.listing(), 11));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, reply cut short",
                 .pauses = {{5000, 5}},
                 .counted = {{"[sequence] 12 images found", 5},
                             {"[sequence] Reply cut short, it ends with: ", 5},
                             {"[sequence] Parsed", 0}}},
        injected{.name = "CutBehindTheCoordinatesWithoutALengthOnce",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   // The last "]]" closes the final pair and the coordinates array, and + 2 keeps
                   // both brackets. What is dropped is the tail that closes the objects around
                   // them.
                   body.resize(body.rfind("]]") + 2);
                   // With no length announced, the end of the connection is a regular end of the
                   // body, so libcurl has no error 18 to return as in DroppedInTheMiddle.
                   t.api.script(mapillary::sequences_path,
                                fault::unsized_reply(200, body, "application/json"));
                 },
                 .lines = {"[sequence] Reply cut short, it ends with: ",
                           "[sequence] Making another attempt to get sequence details..."},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, reply cut short"}},
        // What a reply carries reaches the log and the terminal escaped, a
        // NUL and the marks that reorder a line or end one included.
        injected{.name = "InvisibleCharactersInARefusal",
                 .arrange = [](Faults& t) {
                   // The length 15 is needed because a string built from the plain literal would
                   // stop at the NUL: twelve bytes up to the quote that opens the value, then a,
                   // NUL and b. The later literals are split because c, d and e are hex digits,
                   // and \xae directly followed by c would be read as one longer escape.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(503, std::string("{\"message\":\"a\0b", 15) +
                                                      "\xe2\x80\xae" "c\xe2\x81\xa6" "d\xe2\x80\xa8" "e\"}",
                                             "application/json"));
                 },
                 .lines = {"[sequence] Server said: {\"message\":\"a\\x00b\\xe2\\x80\\xaec"
                           "\\xe2\\x81\\xa6d\\xe2\\x80\\xa8e\"}"},
                 .pauses = {{5000, 1}},
                 .check = [](Faults& t) {
                   // The file is read back because .lines can show that the escaped form is
                   // present, but not that the raw bytes are absent.
                   std::string text = t.dir.read("log/quorvel_T5.log");
                   EXPECT_EQ(text.find('\0'), std::string::npos);
                   // This prefix covers two of the marks, \xe2\x80\xae and \xe2\x80\xa8; the next
                   // check covers \xe2\x81\xa6. It also matches typographic quotes and dashes, so
                   // the log may not hold those unescaped either.
                   EXPECT_EQ(text.find("\xe2\x80"), std::string::npos);
                   EXPECT_EQ(text.find("\xe2\x81"), std::string::npos);
                 }},
        injected{.name = "TruncatedBeforeTheCoordinates",
                 .arrange = [](Faults& t) {
                   std::string body = t.listing();
                   // The search text is 14 bytes long, so + 40 keeps 26 bytes behind the opening
                   // bracket. It relies on the listing having no space after the colon: on a miss,
                   // npos + 40 wraps to 39 and the cut would land elsewhere without notice.
                   t.api.serve_listing(body.substr(0, body.find("\"image_keys\":[") + 40));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned"},
                 .pauses = {{5000, 5}}},
        injected{.name = "TruncatedInTheCoordinates",
                 .arrange = [](Faults& t) {
                   // The image count is logged before the pairs are parsed, so "12 images found"
                   // still appears ahead of the failure at k=6. The cut is served on each attempt,
                   // and the fifth failure ends the start.
                   t.api.serve_listing(cut_in_pair(t.listing(), 6));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, parser failed (coordinates)",
                 .lines = {"[sequence] 12 images found",
                           "[sequence] Parse failure (coordinates), k=6, expected=11"},
                 .pauses = {{5000, 5}}},
        injected{.name = "OneKeyShort",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing(t.listing_with([](ordered& feature) {
                     // Index 11 is the last of the twelve keys. The reply stays well-formed JSON
                     // and its other arrays keep their length, so what is refused is the mismatch
                     // between them.
                     feature["properties"]["coordinateProperties"]["image_keys"].erase(11);
                   }));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, parser failed (image_keys)",
                 .lines = {"[sequence] Parse failure (image_keys)"},
                 .pauses = {{5000, 5}}},
        injected{.name = "EmptySequence",
                 .arrange = [](Faults& t) {
                   t.api.serve_listing(t.listing_with([](ordered& feature) {
                     // All three arrays are emptied together. Emptying one alone would leave the
                     // lengths unequal, the kind of case OneKeyShort covers, and the row is after
                     // the answer to a consistent count of 0.
                     feature["properties"]["coordinateProperties"]["cas"] = ordered::array();
                     feature["properties"]["coordinateProperties"]["image_keys"] =
                         ordered::array();
                     feature["geometry"]["coordinates"] = ordered::array();
                   }));
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, empty list returned",
                 .lines = {"[sequence] 0 images found"},
                 .pauses = {{5000, 5}}},
        injected{.name = "ErrorObjectWithStatus200",
                 .arrange = [](Faults& t) {
                   // This is well-formed JSON; what it lacks is the listing's members. The row
                   // expects the same "invalid json returned" as for a page of HTML, with the
                   // server's own message kept in the log.
                   t.api.serve_listing("{\"message\":\"Internal server error. Please report "
                                       "the issue at https://example.com\"}");
                 },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned",
                           "{\"message\":\"Internal server error."},
                 .pauses = {{5000, 5}}},
        injected{.name = "ErrorPageWithStatus200",
                 .arrange = [](Faults& t) { t.api.serve_listing(html_page); },
                 .status = 1,
                 .errstr = "Failed to get image list, invalid json returned",
                 .lines = {"[sequence] Invalid json returned", html_page},
                 .pauses = {{5000, 5}}},
        injected{.name = "FiftyMegabytes",
                 .arrange = [](Faults& t) {
                   // Size alone is no fault: 50 MiB of padding stays under the 64 MiB ceiling, so
                   // the listing is parsed at the first attempt, with no pause.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded(t.listing(), 50 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] 12 images found", "[sequence] Parsed"},
                 .pauses = {{5000, 0}}},
        injected{.name = "AtItsCeiling",
                 .arrange = [](Faults& t) {
                   // Together with the next row, which is one byte longer, this pins the limit as
                   // inclusive.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded_to(t.listing(), 64 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] 12 images found"},
                 .pauses = {{5000, 0}}},
        injected{.name = "PastItsCeiling",
                 .arrange = [](Faults& t) {
                   // One byte past the limit, the receiving side stops taking data, which libcurl
                   // reports as error 23, a write error. The fault is met once, so a single 5000
                   // pause is expected before the ordinary listing arrives.
                   t.api.script(mapillary::sequences_path,
                                fault::reply(200, padded_to(t.listing(), 64 * mib + 1),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Curl returned: Failure writing output to destination",
                           "[sequence] Making another attempt to get sequence details..."},
                 .pauses = {{5000, 1}},
                 .reported = {"Failed to get image list, curl error 23"}}),
    name_of);
// clang-format on

}  // namespace fault_table
