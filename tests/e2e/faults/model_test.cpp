// The fault table's rows for link resolution through the model.
#include "e2e/faults/faults.hpp"

namespace fault_table {

// Link resolution. Each call makes up to four requests; five failed calls
// end the download worker, and with it the run.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Model, Injected,
    testing::Values(
        injected{.name = "DroppedInTheMiddle",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   // The fault is scripted without a count and met once, so one 3000 pause is
                   // expected before the repeated request gets the whole batch.
                   t.api.script(mapillary::model_path,
                                dropped_after(body.substr(0, body.size() / 2)));
                 },
                 .lines = {support::curl_returned("[links]", "4096 bytes")},
                 .pauses = {{3000, 1}}},
        injected{.name = "AcceptedButNeverAnswered",
                 .arrange = [](Faults& t) { t.api.script(mapillary::model_path,
                                                         fault::stalled()); },
                 .time_divisor = "200",
                 .lines = {"[links]" + stalled},
                 .pauses = {{3000, 1}}},
        injected{.name = "BurstOf5xxFailsOneCall",
                 .arrange = [](Faults& t) {
                   // Four refusals use up the four requests of one call, so that call fails and
                   // the next one succeeds. One failed call is below the five that end the worker,
                   // and the row sets no .errstr.
                   t.api.script(mapillary::model_path, fault::reply(502, html_page, "text/html"),
                                4);
                 },
                 .lines = {"[links] Server returned code: 502", "[links] Server said: <html>"},
                 .pauses = {{3000, 4}}},
        injected{.name = "RefusedForGood",
                 .arrange = [](Faults& t) {
                   // Twenty is five calls of four requests each, with one 3000 pause for each
                   // refused request. With 19, the last request of the fifth call would be
                   // answered and the run would go on.
                   t.api.script(mapillary::model_path, fault::reply(500, html_page), 20);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get download link, server returned code 500",
                 .lines = {"[dl] Downloading thread finished, 0/12 images downloaded",
                           "[main_loop] Downloading failed",
                           "[ul] Ending due to downloader failure"},
                 .pauses = {{3000, 20}, {5000, 0}}},
        injected{.name = "TruncatedOnce",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   // key(3) is the fourth image, and 60 bytes from the opening quote of its key
                   // the body ends, with three whole entries ahead of the cut. The transfer itself
                   // completes, so it is the parser that has to notice the damage.
                   body.resize(body.find("\"" + t.key(3) + "\":{") + 60);
                   t.api.script(mapillary::model_path,
                                fault::reply(200, body, "application/json"));
                 },
                 .lines = {"[links] Parse failure"},
                 .pauses = {{3000, 1}}},
        // A resolution that fails on the capture time or a size stores
        // nothing: the panorama at 0 is resolved again, whole, and goes
        // up with its shot date as a sphere.
        injected{.name = "CaptureTimeZeroOnce",
                 .arrange = [](Faults& t) {
                   // The panorama is set up before first_batch_with() builds its reply, so that
                   // the altered reply and the later answers describe the same image.
                   t.make_first_a_panorama();
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  // The field stays in place and just its value is zeroed, so the
                                  // failure is about the timestamp's value and not about a field
                                  // that can't be found.
                                  by_key[t.key(0)]["captured_at"]["value"] = 0;
                                }),
                                             "application/json"));
                 },
                 .lines = {"[links] Failed to parse timestamp",
                           "[links] mapillary_parse_metadata() failed"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) { t.expect_first_resolved_whole(); }},
        injected{.name = "WidthMissingOnce",
                 .arrange = [](Faults& t) {
                   t.make_first_a_panorama();
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  // The whole field goes, not just its value, which is why the log
                                  // names a field it failed to find. The rest of the entry stays
                                  // as it was, so the check at the end can tell whether anything
                                  // from the failed resolution was kept.
                                  by_key[t.key(0)].erase("width");
                                }),
                                             "application/json"));
                 },
                 .lines = {"[links] Failed to find width field for image <key 0>",
                           "[links] mapillary_parse_metadata() failed"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) { t.expect_first_resolved_whole(); }},
        injected{.name = "HeightMissingOnce",
                 .arrange = [](Faults& t) {
                   t.make_first_a_panorama();
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  // Width is still present here, so this is the entry with one
                                  // size readable and the other not. Half a pair of sizes must not
                                  // survive into the next resolution.
                                  by_key[t.key(0)].erase("height");
                                }),
                                             "application/json"));
                 },
                 .lines = {"[links] Failed to find height field for image <key 0>",
                           "[links] mapillary_parse_metadata() failed"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) { t.expect_first_resolved_whole(); }},
        // A size beyond 31 bits is refused, not wrapped: 4294969296 would
        // be 2000, twice the height, and make the plane at 0 a panorama.
        injected{.name = "WidthPastThirtyOneBitsOnce",
                 .arrange = [](Faults& t) {
                   t.images[0].width = 4000;
                   t.images[0].height = 1000;
                   // The sequence is added again after the sizes change, so that what is served
                   // has 4000x1000 for image 0. That is four to one, a plane; the wrapped width
                   // would make it two to one.
                   t.api.add_sequence(sequence_key, t.images);
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  // The number is 2^32 + 2000. A check made after narrowing to 32
                                  // bits would see a plausible positive 2000, so the range has to
                                  // be tested on the wide value.
                                  by_key[t.key(0)]["width"]["value"] = 4294969296LL;
                                }),
                                             "application/json"));
                 },
                 .lines = {"[links] Size out of range on field width for image <key 0>: 4294969296",
                           "[links] mapillary_parse_metadata() failed"},
                 .pauses = {{3000, 1}},
                 .check = [](Faults& t) {
                   // at(0) throws if no sequence was created, so a run that uploaded nothing can't
                   // pass here. The empty projection and sphere=0 are the two places where an
                   // image wrongly taken for a panorama would show.
                   auto sequence = t.osc.sequences().at(0);
                   EXPECT_EQ(sequence.projection, "");
                   EXPECT_TRUE(t.logged("[sequence_create] Sequence created, id: " + sequence.id +
                                        ", sphere=0"));
                   bool sized = false;
                   // rfind() with position 0 can match at the start of the line alone, which makes
                   // it a prefix test. Both conditions must hold on one line, so a 4000x1000
                   // logged for another image does not count.
                   for (const auto& m : t.log)
                     sized = sized || (m.rfind("[dl] 1/12, ", 0) == 0 &&
                                       m.find(", 4000x1000, ") != std::string::npos);
                   EXPECT_TRUE(sized);
                 }},
        injected{.name = "HeightNegativeForGood",
                 .arrange = [](Faults& t) {
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  // This is the lowest value a signed 32-bit integer holds, so it
                                  // would fit without wrapping. It takes a lower bound to refuse
                                  // it, where the width row tests the upper one.
                                  by_key[t.key(0)]["height"]["value"] = -2147483648LL;
                                }),
                                             "application/json"),
                                5);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to parse image metadata, size out of range on field height for "
                           "image <key 0>",
                 .lines = {"[links] Size out of range on field height for image <key 0>: "
                           "-2147483648",
                           "[dl] Downloading thread finished, 0/12 images downloaded"},
                 .pauses = {{3000, 5}}},
        // Failing every time, the entry is never uploaded at all.
        injected{.name = "CaptureTimeZeroForGood",
                 .arrange = [](Faults& t) {
                   t.make_first_a_panorama();
                   // Five replies are enough here where RefusedForGood needs twenty: content that
                   // fails to parse ends its call at the first reply, while a refused request is
                   // repeated up to four times within one call. Five failed calls thus give five
                   // pauses.
                   t.api.script(mapillary::model_path,
                                fault::reply(200, t.first_batch_with([&](ordered& by_key) {
                                  by_key[t.key(0)]["captured_at"]["value"] = 0;
                                }),
                                             "application/json"),
                                5);
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to parse timestamp",
                 .lines = {"[dl] Downloading thread finished, 0/12 images downloaded",
                           "[main_loop] Downloading failed",
                           "[ul] Ending due to downloader failure"},
                 .pauses = {{3000, 5}}},
        injected{.name = "TruncatedBeforeTheFirstImage",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   // The search text is 14 bytes long, so the body ends right behind the opening
                   // brace of imageByKey. No entry has begun, and the row expects the first image
                   // to be reported as not found, not a parse failure.
                   t.api.serve_model(body.substr(0, body.find("\"imageByKey\":{") + 14));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image <key 0> in API "
                           "response",
                 .lines = {"[links] Failed to retrieve image metadata for image <key 0>"},
                 .pauses = {{3000, 5}}},
        injected{.name = "TruncatedInTheFourthImage",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   // Served on each call, the cut that TruncatedOnce recovers from ends the run.
                   // The first three entries are whole, yet .uploaded is 0: images ahead of the
                   // damage are not taken from a batch that failed to parse.
                   t.api.serve_model(body.substr(0, body.find("\"" + t.key(3) + "\":{") + 60));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get metadata, parser error",
                 .lines = {"[links] Parse failure", "[main_loop] Downloading failed"},
                 .pauses = {{3000, 5}}},
        injected{.name = "ErrorObjectWithStatus200",
                 .arrange = [](Faults& t) {
                   // Valid JSON with no imageByKey at all gives the same errstr as
                   // TruncatedBeforeTheFirstImage, so the row looks for the reply's own text in
                   // the log, which tells the two apart.
                   t.api.serve_model("{\"message\":\"Internal server error.\"}");
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get image metadata, can't find image <key 0> in API "
                           "response",
                 .lines = {"{\"message\":\"Internal server error.\"}"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressMissing",
                 .arrange = [](Faults& t) {
                   // One missing address fails the call for the whole batch: nothing is uploaded,
                   // though the other entries are unaltered.
                   t.api.serve_model(t.first_batch_with(
                       [&](ordered& by_key) { by_key[t.key(0)].erase("original_url"); }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to parse image metadata, can't find original_url field for "
                           "image <key 0>",
                 .lines = {"[links] Failed to find original_url field for image <key 0>"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressTooLong",
                 .arrange = [](Faults& t) {
                   t.api.serve_model(t.first_batch_with([&](ordered& by_key) {
                     // The filler brings the address to exactly 256 bytes whatever the length of
                     // the host's base: for a base of 21 bytes, 21 + 1 + 234. The expected log
                     // line quotes that total, so the sum must be kept if the path changes.
                     by_key[t.key(0)]["original_url"]["value"] =
                         t.host.base() + "/" + std::string(256 - t.host.base().size() - 1, 'a');
                   }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 .errstr = "Failed to get download link, too long url",
                 .lines = {"[links] Too long URL (256)"},
                 .pauses = {{3000, 5}}},
        injected{.name = "AddressEmpty",
                 .arrange = [](Faults& t) {
                   t.api.serve_model(t.first_batch_with([&](ordered& by_key) {
                     // Unlike in AddressMissing, the field is present and holds a string, so the
                     // resolution accepts it and no 3000 pause follows. The empty address is
                     // noticed later, by the download step.
                     by_key[t.key(0)]["original_url"]["value"] = "";
                   }));
                 },
                 .pause_divisor = "50",
                 .success = 0,
                 .uploaded = 0,
                 // The call that left the address empty succeeded, so nothing
                 // names the failure.
                 .errstr = "Unknown error",
                 .lines = {"[dl] Impossible error", "[main_loop] Downloading failed"},
                 .pauses = {{3000, 0}}},
        injected{.name = "FiftyMegabytes",
                 .arrange = [](Faults& t) {
                   std::string body = t.first_batch();
                   // The padding goes in ahead of imageByKey, so the parser has to get past all 50
                   // MiB before it meets the first entry.
                   size_t at = body.find("\"imageByKey\"");
                   // The trailing comma makes the padding a member of its own and keeps the JSON
                   // valid, and the x bytes need no escaping. The row expects no pause, so the
                   // batch must be taken at the first request.
                   body.insert(at, "\"padding\":\"" + std::string(50 * mib, 'x') + "\",");
                   t.api.script(mapillary::model_path,
                                fault::reply(200, body, "application/json"));
                 },
                 .pauses = {{3000, 0}}}),
    name_of);
// clang-format on

}  // namespace fault_table
