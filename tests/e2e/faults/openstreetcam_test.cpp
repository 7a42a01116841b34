// The fault table's rows for OpenStreetCam.
#include "e2e/faults/faults.hpp"

namespace fault_table {

// OpenStreetCam: creation, upload and closing, ten attempts each.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    OpenStreetCam, Injected,
    testing::Values(
        injected{.name = "CreationDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   // The scripted reply stands in for the service's own, so no sequence 4299999
                   // exists there. The runs that recover get 4200017 instead, and a worker that
                   // took the id from a broken reply would be caught by the test's check that
                   // photos lie only in the reported sequence.
                   std::string body = openstreetcam::created_body("4299999");
                   // Scripted faults are used up one per request to the path, in the order given.
                   // Only the first creation meets this one; the second is answered by the service
                   // itself, hence a single pause of 5000.
                   t.osc.script(openstreetcam::create_path, dropped_after(body.substr(0, 60)));
                 },
                 .lines = {support::curl_returned("[sequence_create]", "4096 bytes"),
                           "[ul] Making another attempt to create new sequence..."},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.osc.script(openstreetcam::create_path,
                                                         fault::stalled()); },
                 .time_divisor = "300",
                 .lines = {"[sequence_create]" + stalled},
                 .counted = {{"[ul] Making another attempt to create new sequence...", 1}}},
        injected{.name = "CreationBurstOf5xx",
                 .arrange = [](Faults& t) {
                   // Nine failures are the most that ten attempts can absorb: the tenth request
                   // finds the script used up and is answered normally. Each failed attempt is
                   // followed by one pause, so nine are expected.
                   t.osc.script(openstreetcam::create_path, openstreetcam::outage(502), 9);
                 },
                 .lines = {"[sequence_create] Server returned code: 502",
                           "[sequence_create] Server said: <html>"},
                 .pauses = {{5000, 9}}},
        injected{.name = "CreationReplyCutInTheId",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::created_body("4299999");
                   // The key's text, from its first quote to the quote that opens the value, is 6
                   // characters long, so adding 8 keeps two figures of the id: the reply ends in
                   // "id":"42. The string and the JSON around it are left open, which must be
                   // reported as a parse failure and never taken as sequence 42.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, body.substr(0, body.find("\"id\":\"") + 8),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Parse failure"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyCutBeforeTheId",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::created_body("4299999");
                   // Cut in front of the "osv" key, the reply holds no id at all. The message
                   // expected differs from that of a cut inside the id, so the two rows tell the
                   // two refusals apart.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, body.substr(0, body.find("\"osv\"")),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Invalid json returned"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyWithTooLongId",
                 .arrange = [](Faults& t) {
                   // All 32 characters are decimal digits, so the length alone can be the reason
                   // for refusing the id. An id with a wrong character has a message of its own.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, openstreetcam::created_body(std::string(32, '7')),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Too long sequence id"},
                 .pauses = {{5000, 1}}},
        injected{.name = "CreationReplyAPageForGood",
                 .arrange = [](Faults& t) {
                   // Ten pages use up all ten attempts, so the run gives up with no photo stored.
                   // The pause is expected ten times, not nine: it follows the last failed attempt
                   // as well.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, html_page, "text/html"), 10);
                 },
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to create sequence, invalid json returned",
                 .lines = {html_page, "[sequence_create] Invalid json returned",
                           "[main_loop] Uploading failed"},
                 .pauses = {{5000, 10}}},
        injected{.name = "CreationReplyOfSixteenMegabytes",
                 .arrange = [](Faults& t) {
                   // The scripted reply keeps the service from creating a sequence itself. It is
                   // created here beforehand, so that the id in the reply names one that exists
                   // and can take the photos.
                   std::string id = t.osc.add_sequence();
                   // Size alone is no reason to refuse a reply: 16 MiB of padded but valid JSON
                   // must be accepted at the first attempt, hence no pause at all.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, padded(openstreetcam::created_body(id), 16 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Sequence created, id: 4200017, sphere=0"},
                 .pauses = {{5000, 0}}},
        injected{.name = "UploadDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   // A default fault leaves the request to the service. Photos are sent in order
                   // from index 0, so three of these let photos 0, 1 and 2 through and the next
                   // entry in the script hits photo 3. The other upload rows begin the same way.
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // The photo must not be stored by the dropped request: the test expects one
                   // upload of photo 3, the one made by the retry. A request that is stored
                   // although its reply is lost has a row of its own.
                   t.osc.script(openstreetcam::photo_path, fault::dropped());
                 },
                 .lines = {support::curl_returned("[ul]", "4096 bytes"),
                           "[ul] Making another attempt to upload..."},
                 .pauses = {{5000, 1}}},
        injected{.name = "UploadAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // The divisor shortens the time limits for the test. For 150 the expected
                   // figure is 30 * 1000 / 150 = 200 ms, raised to the floor of 1000 ms, so the
                   // stall text must name 1 second. The retry is counted by its log line here.
                   t.osc.script(openstreetcam::photo_path, fault::stalled());
                 },
                 .time_divisor = "150",
                 .lines = {"[ul]" + stalled},
                 .counted = {{"[ul] Making another attempt to upload...", 1}}},
        injected{.name = "UploadBurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // With the three that pass, twelve requests are scripted. The thirteenth is the
                   // tenth and last attempt for photo 3, and it succeeds.
                   t.osc.script(openstreetcam::photo_path, openstreetcam::outage(500), 9);
                 },
                 .lines = {"[ul] Server returned code: 500"},
                 .pauses = {{5000, 9}}},
        injected{.name = "UploadReplyWithTruncatedDuplicateText",
                 .arrange = [](Faults& t) {
                   std::string body = openstreetcam::duplicate_body();
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // Status 400 and API code 660 still arrive, but the text stops just before the
                   // word "duplicate" and the JSON is left open. That is not enough to count the
                   // photo as already stored, so it must be sent again after one pause.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, body.substr(0, body.find("duplicate")),
                                             "application/json"));
                 },
                 .lines = {"[ul] Server returned code: 400 for image 3",
                           "[ul] Server said: {\"status\":{\"apiCode\":\"660\""},
                 .pauses = {{5000, 1}}},
        injected{.name = "DuplicateReplyOfSixteenMegabytes",
                 .arrange = [](Faults& t) {
                   // The service already holds photo 3 of the sequence given
                   // on the command line.
                   std::string id = t.osc.add_sequence();
                   // The bytes are the photo's own, because the test compares the digest of what
                   // is stored at each index. The scripted reply keeps the worker's own request
                   // from being stored, so the photo still counts one upload.
                   t.osc.add_photo(id, 3, t.bytes_of(3));
                   // Given an id, the worker continues that sequence instead of creating one. The
                   // log line expects 4200017, the id that the service hands out first.
                   t.extra_args = {id};
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // Padding must not hide the duplicate: it has to be recognised in a reply of 16
                   // MiB and skipped at once, with no pause and no further attempt.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, padded(openstreetcam::duplicate_body(), 16 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence] Continuing with sequence id 4200017",
                           "[ul] Skipping duplicate image 3"},
                 .pauses = {{5000, 0}},
                 .check = [](Faults& t) {
                   // The skipped photo adds nothing to the bytes uploaded, so the last report must
                   // fall short of the total by exactly the size of photo 3.
                   EXPECT_EQ(t.backend.reports().back().progress["bytes_uploaded"],
                             t.total_bytes() - static_cast<int64_t>(t.bytes_of(3).size()));
                 }},
        injected{.name = "ClosingDroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   // The dropped request must not count as a closing: the test expects the service
                   // to have closed the sequence once, which is the retry's doing.
                   t.osc.script(openstreetcam::close_path, fault::dropped());
                 },
                 .lines = {support::curl_returned("[sequence_close]", "4096 bytes"),
                           "[ul] Making another attempt to close sequence...",
                           "[sequence_close] Sequence closed"},
                 .pauses = {{5000, 1}}},
        injected{.name = "ClosingAcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.osc.script(openstreetcam::close_path,
                                                         fault::stalled()); },
                 .time_divisor = "300",
                 .lines = {"[sequence_close]" + stalled,
                           "[sequence_close] Sequence closed"},
                 .counted = {{"[ul] Making another attempt to close sequence...", 1}}},
        injected{.name = "ClosingBurstOf5xxUpToTheLastAttempt",
                 .arrange = [](Faults& t) {
                   // The photos are all stored by now, yet closing has its own ten attempts: nine
                   // fail and the tenth closes the sequence.
                   t.osc.script(openstreetcam::close_path, openstreetcam::outage(502), 9);
                 },
                 .lines = {"[sequence_close] Server returned code: 502"},
                 .pauses = {{5000, 9}}},
        // Status 200 from whatever stands between, a captive portal or a
        // proxy, is no word of the service's: the photo is sent again.
        injected{.name = "UploadAnsweredByAPortalPage",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // The expected log text spells a backslash followed by an n, not a line break,
                   // so the page's beginning stays within one log message.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(200, portal_page, "text/html"));
                 },
                 .lines = {"[ul] No success status in the reply for image 3",
                           "[ul] Server said: <html><head><title>Sign in\\n</title>"},
                 .pauses = {{5000, 1}}},
        injected{.name = "UploadAnsweredWithAnErrorStatusAnd200",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // Here the reply is JSON in the service's own form, but its body carries an
                   // error code. HTTP status 200 does not outweigh that: the photo is treated as
                   // not stored and sent again.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(200, openstreetcam::error_body("612", "unknown"),
                                             "application/json"));
                 },
                 .lines = {"[ul] No success status in the reply for image 3"},
                 .pauses = {{5000, 1}}},
        injected{.name = "UploadAnsweredByAPortalPageForGood",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // Photos 0 to 2 are stored and photo 3 fails all ten attempts, so the run
                   // reports 3 uploaded and no success. As elsewhere, the tenth failure has its
                   // pause too.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(200, portal_page, "text/html"), 10);
                 },
                 .success = 0,
                 .uploaded = 3,
                 .errstr = "Failed to upload image 3, no success status in the reply",
                 .lines = {"[main_loop] Uploading failed"},
                 .pauses = {{5000, 10}}},
        // The duplicate's text in a page is no duplicate: the photo is sent again.
        injected{.name = "DuplicateTextInAPage",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // Both the status and the wording fit a duplicate, but the body is a page and
                   // not JSON. Skipping here would lose photo 3, since the service never received
                   // it.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, "<html><body>You are not allowed to add a "
                                                  "duplicate entry</body></html>", "text/html"));
                 },
                 .lines = {"[ul] Server returned code: 400 for image 3"},
                 .pauses = {{5000, 1}},
                 .counted = {{"[ul] Skipping duplicate image 3", 0}}},
        injected{.name = "DuplicateWithAnotherApiCode",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // This body is JSON with the duplicate's wording, but its code is 618 where the
                   // real duplicate reply has 660. The text without the code must not lead to a
                   // skip.
                   t.osc.script(openstreetcam::photo_path,
                                fault::reply(400, openstreetcam::error_body("618",
                                                  "You are not allowed to add a duplicate entry"),
                                             "application/json"));
                 },
                 .lines = {"[ul] Server returned code: 400 for image 3"},
                 .pauses = {{5000, 1}},
                 .counted = {{"[ul] Skipping duplicate image 3", 0}}},
        injected{.name = "CreationAnsweredByAPageWithAnId",
                 .arrange = [](Faults& t) {
                   // The script in the page holds something that looks like a sequence id. A
                   // worker that merely searched the text for the key would go on with 4299999.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, "<html><script>var s={\"sequence\":{\"id\":"
                                                  "\"4299999\"}}</script></html>", "text/html"));
                 },
                 .lines = {"[sequence_create] No success status in the reply"},
                 .pauses = {{5000, 1}},
                 .check = [](Faults& t) {
                   // 4200017 is the id from the service's answer to the second attempt, which
                   // shows that the page's id was dropped.
                   EXPECT_EQ(t.backend.reports().back().progress["osc_sequence_id"], "4200017");
                 }},
        // "77 39" would become a continuation of sequence 77 at index 39.
        injected{.name = "CreationReplyWithAnIdOfTwoFigures",
                 .arrange = [](Faults& t) {
                   // At five characters the id is short enough, so it is the space between the
                   // figures that must get it refused.
                   t.osc.script(openstreetcam::create_path,
                                fault::reply(200, openstreetcam::created_body("77 39"),
                                             "application/json"));
                 },
                 .lines = {"[sequence_create] Sequence id not decimal digits"},
                 .pauses = {{5000, 1}},
                 .check = [](Faults& t) {
                   EXPECT_EQ(t.backend.reports().back().progress["osc_sequence_id"], "4200017");
                   // The last report alone would not show a bad id that was reported first and
                   // replaced after the retry, so every report is looked at. The empty default
                   // lets reports without an id pass.
                   for (const auto& r : t.backend.reports())
                     EXPECT_NE(r.progress.value("osc_sequence_id", ""), "77 39");
                 }},
        injected{.name = "ClosingAnsweredByAPortalPage",
                 .arrange = [](Faults& t) {
                   // The page must not be taken for a closing. The service answers the second
                   // request itself and counts one closing.
                   t.osc.script(openstreetcam::close_path,
                                fault::reply(200, portal_page, "text/html"));
                 },
                 .lines = {"[sequence_close] No success status in the reply",
                           "[sequence_close] Server said: <html><head><title>Sign in\\n</title>",
                           "[sequence_close] Sequence closed"},
                 .pauses = {{5000, 1}}},
        injected{.name = "ClosingReplyOfFiftyMegabytes",
                 .arrange = [](Faults& t) {
                   // The id is written out because this runs before the worker creates its
                   // sequence; 4200017 is what the service's first creation returns.
                   t.osc.script(openstreetcam::close_path,
                                fault::reply(200, padded(openstreetcam::closed_body("4200017"),
                                                         50 * mib),
                                             "application/json"));
                 },
                 .lines = {"[sequence_close] Sequence closed"},
                 .pauses = {{5000, 0}},
                 // The scripted reply stands in for the service's, which
                 // therefore never counted the closing.
                 .closings = 0,
                 .check = [](Faults& t) {
                   // With the service's own count of closings at 0, the number of requests is what
                   // proves that the worker closed the sequence, and did so once without a retry.
                   EXPECT_EQ(t.osc.count(openstreetcam::close_path), 1u);
                 }},
        // The service stores what it was sent only once the worker has
        // given up waiting for its reply, and before it takes the retry.
        injected{.name = "UploadStoredButItsReplyLost",
                 .arrange = [](Faults& t) {
                   t.osc.script(openstreetcam::photo_path, fault{}, 3);
                   // The retry finds photo 3 already stored and is answered as a duplicate by the
                   // service itself, not by a script. Both requests count as uploads of index 3,
                   // which is why the row lists it under twice.
                   t.osc.script(openstreetcam::photo_path, fault::acted_once_given_up());
                 },
                 .time_divisor = "300",
                 .lines = {"[ul]" + stalled,
                           "[ul] Skipping duplicate image 3"},
                 .counted = {{"[ul] Making another attempt to upload...", 1}},
                 .twice = {3},
                 .check = [](Faults& t) {
                   // Neither request adds to the bytes uploaded: the first was given up and the
                   // second skipped as a duplicate. The photo still belongs to the images counted
                   // as uploaded.
                   EXPECT_EQ(t.backend.reports().back().progress["bytes_uploaded"],
                             t.total_bytes() - static_cast<int64_t>(t.bytes_of(3).size()));
                 }},
        // A sequence created for a reply that never came stays behind, empty
        // and open; every photo goes into the one whose id arrived.
        injected{.name = "CreationDoneButItsReplyLost",
                 .arrange = [](Faults& t) {
                   // The request given up creates one sequence and the retry another, hence the
                   // two expected at the end. The test also requires that only the reported one
                   // was closed.
                   t.osc.script(openstreetcam::create_path, fault::acted_once_given_up());
                 },
                 .time_divisor = "300",
                 .lines = {"[sequence_create]" + stalled},
                 .counted = {{"[ul] Making another attempt to create new sequence...", 1}},
                 .check = [](Faults& t) { EXPECT_EQ(t.osc.sequences().size(), 2u); }}),
    name_of);
// clang-format on

}  // namespace fault_table
