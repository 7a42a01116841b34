#include <gtest/gtest.h>

#include "core/test_hooks.hpp"
#include "destination/destination.hpp"
#include "destination/fixture.hpp"
#include "http/handles.hpp"
#include "support/curl_cause.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

// Adds to the common fixture what both operations need: three resolved images and an OpenStreetCam
// handle.
class Sequence : public fixture::Destination {
 protected:
  void SetUp() override {
    Destination::SetUp();
    fixture::make_resolved_table(run(), 3);
    handle = quorvel::curl_init_openstreetcam();
  }
  quorvel::http_handle_ptr handle;
};

// progress_images_uploaded picks the image that decides the projection, so a run that resumes at
// position 2 is judged by its third image and not by its first.
TEST_F(Sequence, CreationBodyTakesProjectionFromTheImageAtTheUploadPosition) {
  struct row {
    int position, width, height;
    std::string suffix;
    int sphere;
  } rows[] = {
      // clang-format off
      {0, 800, 400, "&projection=SPHERE", 1},
      {0, 800, 600, "", 0},
      {0, 801, 400, "", 0},
      {0, 0, 0, "", 0},
      {2, 8000, 4000, "&projection=SPHERE", 1},
      // clang-format on
  };
  // A key of 30 characters goes out as its first 25; values are
  // percent-encoded, so a stray "&" cannot add a field.
  run().request.mapillary_sequence = "LMlIPUNhaj24h_q9v4ArNw-30chars";
  // "&", "=" and the blank must go out as %26, %3D and %20; the expected body below spells this
  // out.
  run().request.openstreetcam_key = "osc&token=1 2";
  openstreetcam strict("osc&token=1 2");
  quorvel::aim_openstreetcam_api(strict.base());
  auto handle = quorvel::curl_init_openstreetcam();  // closed before strict stops
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
    // Clears the id of the row before, so the comparison below can only hold if this creation
    // stored its own.
    run().set_openstreetcam_sequence_id("");
    run().progress_images_uploaded = r.position;
    // Only the entry at the upload position counts.
    for (int i = 0; i < 3; ++i) {
      // The other entries get 800x400, itself a sphere, so in the flat rows reading a wrong entry
      // would add a projection and fail the test.
      run().images[i].width = i == r.position ? r.width : 800;
      run().images[i].height = i == r.position ? r.height : 400;
    }
    // Marks the end of the log so far, so that only this row's lines are examined.
    size_t before = capture.text().size();
    ASSERT_TRUE(quorvel::openstreetcam_new_sequence(run(), handle.get()));

    auto sent = strict.requests(openstreetcam::create_path).back();
    EXPECT_EQ(sent.body,
              "obdInfo=0&platformName=lumicart&platformVersion=LMlIPUNhaj24h_q9v4ArNw-30"
              "&access_token=osc%26token%3D1%202" +
                  r.suffix);
    // The first 25 characters are the 22 of the key, then "-30"; "chars" is dropped.
    auto stored = strict.sequences().back();
    EXPECT_EQ(stored.platform_version, "LMlIPUNhaj24h_q9v4ArNw-30");
    EXPECT_EQ(run().copy_openstreetcam_sequence_id(), stored.id);
    auto logged = support::messages(capture.text().substr(before));
    // The raw reply is logged before the line that sums it up.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], openstreetcam::created_body(stored.id));
    EXPECT_EQ(logged[1], "[sequence_create] Sequence created, id: " + stored.id +
                             ", sphere=" + std::to_string(r.sphere));
  }
}

// What is logged depends on how far the call got. A status other than 200 logs the code and then
// the body, even for 201 with a good id; a 200 logs the body and then what is wrong with it; a
// transfer that breaks off logs curl's line alone.
TEST_F(Sequence, CreationFailuresLogAndLeaveTheIdEmpty) {
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // Holds no status object, yet the rows built on it report an empty or too long id: the id's form
  // is judged before the success code.
  const std::string id_text = "{\"osv\":{\"sequence\":{\"id\":\"";
  struct row {
    fault answer;
    std::vector<std::string> logged;  // after the stamps; "*" matches any text
    std::string error;
  } rows[] = {
      // clang-format off
      {fault::reply(502, html),
       {"[sequence_create] Server returned code: 502", "[sequence_create] Server said: " + html},
       "Failed to create sequence, server returned code 502"},
      {fault::reply(201, openstreetcam::created_body("1234567")),
       {"[sequence_create] Server returned code: 201", "*"},
       "Failed to create sequence, server returned code 201"},
      {fault::reply(400, openstreetcam::error_body("401", "You are not authorized")),
       {"[sequence_create] Server returned code: 400", "*"},
       "Failed to create sequence, server returned code 400"},
      {fault::reply(200, "{\"osv\":{\"sequence\":{\"id\":1234567}}}"),
       {"{\"osv\":{\"sequence\":{\"id\":1234567}}}", "[sequence_create] Invalid json returned"},
       "Failed to create sequence, invalid json returned"},
      {fault::reply(200, id_text + "\"}}}"),
       {id_text + "\"}}}", "[sequence_create] Parse failure"},
       "Failed to create sequence, parser error"},
      {fault::reply(200, id_text + std::string(32, '1') + "\"}}}"),
       {"*", "[sequence_create] Too long sequence id"},
       "Failed to create sequence, too long sequence id"},
      {fault::dropped(),
       {support::curl_returned("[sequence_create]", "4096 bytes",
                               " (127.0.0.1:" + std::to_string(osc.port()) + ")")},
       "Failed to create sequence, curl error 18"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    // Scripted just before the call, so the row's one request meets this answer.
    osc.script(openstreetcam::create_path, r.answer);
    size_t before = capture.text().size();
    quorvel::outcome result = quorvel::openstreetcam_new_sequence(run(), handle.get());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, r.error);
    // Empty since the run was made; text here would mean that a refused reply had still left an
    // id.
    EXPECT_EQ(run().copy_openstreetcam_sequence_id(), "");
    auto logged = support::messages(capture.text().substr(before));
    // Stops the test on a mismatch, because the loop indexes the expected lines by the count of
    // logged ones.
    ASSERT_EQ(logged.size(), r.logged.size());
    for (size_t i = 0; i < logged.size(); ++i)
      if (r.logged[i] != "*") {
        EXPECT_PRED2(support::matches, logged[i], r.logged[i]);
      }
  }
}

TEST_F(Sequence, ClosingNeedsStatus200AndTheSuccessStatus) {
  run().set_openstreetcam_sequence_id(osc.add_sequence());
  std::string id = run().copy_openstreetcam_sequence_id();
  struct row {
    fault answer;
    bool closed;
    std::string first_line;
    std::string error;
  } rows[] = {
      // clang-format off
      {fault{}, true, "[sequence_close] Sequence closed", ""},
      {fault::reply(200, "not json at all"), false,
       "[sequence_close] No success status in the reply",
       "Failed to close sequence, no success status in the reply"},
      {fault::reply(201, "{}"), false, "[sequence_close] Server returned code: 201",
       "Failed to close sequence, server returned code 201"},
      {openstreetcam::outage(500), false, "[sequence_close] Server returned code: 500",
       "Failed to close sequence, server returned code 500"},
      {fault::dropped(), false, support::curl_returned("[sequence_close]", "4096 bytes",
                                                       " (127.0.0.1:" + std::to_string(osc.port()) + ")"),
       "Failed to close sequence, curl error 18"},
      // clang-format on
  };
  int closings = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.first_line);
    // An older failure placed here shows whether closing overwrites or clears it, in the
    // successful row as well as in the failed ones.
    run().set_last_error("Failed to download image 4, old");
    osc.script(openstreetcam::close_path, r.answer);
    size_t before = capture.text().size();
    quorvel::outcome result = quorvel::openstreetcam_close_sequence(run(), handle.get());
    EXPECT_EQ(result.ok, r.closed);
    EXPECT_EQ(result.failure, r.error);
    // The caller decides what enters it: the operation leaves it alone.
    EXPECT_EQ(run().copy_last_error(), "Failed to download image 4, old");
    EXPECT_PRED2(support::matches, support::messages(capture.text().substr(before))[0],
                 r.first_line);
    // The same id and key go out in each row: a failed closing does not clear the id, so it can be
    // tried again.
    EXPECT_EQ(osc.requests(openstreetcam::close_path).back().body,
              "sequenceId=" + id + "&access_token=osc-token");
    // An answer with a status of its own stands in for the service's action, so only rows without
    // one add a closing.
    if (r.answer.status == 0) ++closings;
  }
  EXPECT_EQ(osc.sequence(id)->closings, closings);
}

}  // namespace
