#include <gtest/gtest.h>

#include <regex>

#include "core/test_hooks.hpp"
#include "destination/destination.hpp"
#include "destination/fixture.hpp"
#include "http/handles.hpp"
#include "standins/digest.hpp"
#include "support/curl_cause.hpp"

namespace {

using standin::fault;
using standin::openstreetcam;

class Upload : public fixture::Destination {
 protected:
  void SetUp() override {
    Destination::SetUp();
    fixture::make_resolved_table(run(), 8);
    for (int i = 0; i < 8; ++i) fixture::deliver(run(), i);
    id = osc.add_sequence();
    run().set_openstreetcam_sequence_id(id);
    handle = quorvel::curl_init_openstreetcam();
  }
  std::string id;
  quorvel::http_handle_ptr handle;
};

TEST_F(Upload, PartsInOrderWithThePhotoReadInPlace) {
  // An empty captured_at must leave out the shotDate part, and projection is sent only when the
  // width is exactly twice the height: 800 by 400 has it, 801 by 400 does not. The names are
  // compared in order, so a missing, extra or moved part shows.
  struct row {
    std::string key;
    std::string captured_at;
    int width, height;
    std::vector<std::string> names;
    std::string filename;
  } rows[] = {
      // clang-format off
      {"LwrHXqFRN_pszCopTKHF_Q", "2016-03-14 13:44:53", 4000, 3000,
       {"sequenceId", "sequenceIndex", "coordinate", "headers", "access_token", "photo",
        "shotDate"},
       "LwrHXqFRN_pszCopTKHF_Q.jpg"},
      {"-ufjv2hdCKwg9LySWWVSwg", "", 4000, 3000,
       {"sequenceId", "sequenceIndex", "coordinate", "headers", "access_token", "photo"},
       "-ufjv2hdCKwg9LySWWVSwg.jpg"},
      {"_EVZ1tp-PmrwtqhSwdW9fQ", "2016-03-14 13:44:55", 800, 400,
       {"sequenceId", "sequenceIndex", "coordinate", "headers", "access_token", "photo",
        "shotDate", "projection"},
       "_EVZ1tp-PmrwtqhSwdW9fQ.jpg"},
      {"G_SIwxNcioYeutZuA8Rurw", "", 800, 400,
       {"sequenceId", "sequenceIndex", "coordinate", "headers", "access_token", "photo",
        "projection"},
       "G_SIwxNcioYeutZuA8Rurw.jpg"},
      // The file name is cut to 127 characters.
      {std::string(125, 'k'), "", 801, 400,
       {"sequenceId", "sequenceIndex", "coordinate", "headers", "access_token", "photo"},
       std::string(125, 'k') + ".j"},
      // clang-format on
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.filename);
    quorvel::image_entry& e = run().images[index];
    // The long key of 125 characters must fit the field whole: with ".jpg" it makes 129, of which
    // the first 127 end in ".j".
    std::snprintf(e.key, sizeof e.key, "%s", r.key.c_str());
    std::snprintf(e.captured_at, sizeof e.captured_at, "%s", r.captured_at.c_str());
    std::snprintf(e.lat, sizeof e.lat, "52.1");
    std::snprintf(e.lon, sizeof e.lon, "13.4");
    std::snprintf(e.cas, sizeof e.cas, "333.6223999999");
    e.width = r.width;
    e.height = r.height;
    ASSERT_TRUE(quorvel::openstreetcam_upload(run(), handle.get(), index));

    auto sent = osc.requests(openstreetcam::photo_path).back();
    std::vector<std::string> names;
    for (const auto& p : sent.parts) names.push_back(p.name);
    EXPECT_EQ(names, r.names);
    // Dereferences what find_part returns, so it is asked only for parts that must be there; the
    // absence of the optional ones is covered by the comparison of the names.
    auto value = [&](const char* name) { return sent.find_part(name)->content; };
    EXPECT_EQ(value("sequenceId"), id);
    EXPECT_EQ(value("sequenceIndex"), std::to_string(index));
    EXPECT_EQ(value("coordinate"), "52.1,13.4");
    EXPECT_EQ(value("headers"), "333.6223999999");
    EXPECT_EQ(value("access_token"), "osc-token");
    if (!r.captured_at.empty()) {
      EXPECT_EQ(value("shotDate"), r.captured_at);
    }
    if (r.width == 2 * r.height) {
      EXPECT_EQ(value("projection"), "SPHERE");
    }
    for (const auto& p : sent.parts) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(p.filename, p.name == "photo" ? r.filename : "");
      EXPECT_EQ(p.content_type, p.name == "photo" ? "image/jpeg" : "");
    }
    // The photo arrives byte for byte and the entry keeps its copy: the upload call does not free
    // it, that is left to the upload worker.
    EXPECT_EQ(value("photo"), fixture::photo_bytes(index));
    EXPECT_EQ(run().images[index].data, fixture::photo_bytes(index));  // never changed
    ++index;
  }
  EXPECT_EQ(osc.sequence(id)->photos.size(), std::size(rows));
}

TEST_F(Upload, StoredPhotoMovesTheStatistics) {
  // Starting from 1000 shows that the size is added to the total and does not replace it.
  run().progress_bytes_uploaded = 1000;
  run().images[1].width = 800;
  run().images[1].height = 400;
  ASSERT_TRUE(quorvel::openstreetcam_upload(run(), handle.get(), 1));
  int64_t size = static_cast<int64_t>(fixture::photo_bytes(1).size());
  EXPECT_EQ(run().progress_bytes_uploaded.load(), 1000 + size);
  EXPECT_GT(run().progress_ul_speed.load(), 0);
  auto logged = support::messages(capture.text());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("\"sequenceIndex\":\"1\""), std::string::npos);  // the whole body
  std::smatch m;
  // Index 1 is logged as 2/8, counted from one, and its 800 by 400 pixels give sphere=1. The
  // groups hold the bytes, the seconds and the speed.
  ASSERT_TRUE(std::regex_match(
      logged[1], m,
      std::regex(R"(\[ul\] 2/8, (\d+) bytes in (\d+\.\d{3})s UL speed: (\d+) bytes/s, sphere=1)")));
  EXPECT_EQ(std::stoll(m[1]), size);
  EXPECT_EQ(std::stol(m[3]), run().progress_ul_speed.load());
  EXPECT_EQ(run().copy_last_error(), "");
}

TEST_F(Upload, DuplicateIsASuccessWithoutStatistics) {
  // Stored beforehand as the first upload of index 2; the refused one makes the count 2 below.
  osc.add_photo(id, 2, fixture::photo_bytes(2));
  run().set_last_error("Failed to download image 6, older failure");
  ASSERT_TRUE(quorvel::openstreetcam_upload(run(), handle.get(), 2));
  EXPECT_EQ(run().progress_bytes_uploaded.load(), 0);
  EXPECT_EQ(run().progress_ul_speed.load(), 0);
  EXPECT_EQ(run().copy_last_error(), "Failed to download image 6, older failure");
  EXPECT_EQ(support::messages(capture.text()),
            (std::vector<std::string>{openstreetcam::duplicate_body(),
                                      "[ul] Skipping duplicate image 2"}));
  EXPECT_EQ(osc.sequence(id)->photos.at(2).uploads, 2);
}

TEST_F(Upload, FailuresNameTheImageFromZero) {
  const std::string refusal = openstreetcam::error_body("612", "unknown sequence");
  // Index 7 is the last of the 8 and is named 7, where a progress line would say 8/8. A 409 is a
  // failure even with the body of a duplicate, and the dropped connection ends in curl's code 18,
  // a partial transfer.
  struct row {
    fault answer;
    std::vector<std::string> logged;
    std::string error;
  } rows[] = {
      // clang-format off
      {fault::reply(400, refusal),
       {"[ul] Server returned code: 400 for image 7", "[ul] Server said: " + refusal},
       "Failed to upload image 7, server returned code 400"},
      {openstreetcam::outage(502),
       {"[ul] Server returned code: 502 for image 7", "[ul] Server said: <html>"},
       "Failed to upload image 7, server returned code 502"},
      {fault::reply(409, openstreetcam::duplicate_body()),
       {"[ul] Server returned code: 409 for image 7", "[ul] Server said: " + openstreetcam::duplicate_body()},
       "Failed to upload image 7, server returned code 409"},
      {fault::dropped(), {support::curl_returned("[ul]", "4096 bytes",
                                                 " (127.0.0.1:" + std::to_string(osc.port()) + ")")},
       "Failed to upload image 7, curl error 18"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    osc.script(openstreetcam::photo_path, r.answer);
    size_t before = capture.text().size();
    quorvel::outcome result = quorvel::openstreetcam_upload(run(), handle.get(), 7);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, r.error);
    // The body after "Server said" may span lines; each expected line
    // begins the line logged at its place.
    auto logged = support::messages(capture.text().substr(before));
    ASSERT_GE(logged.size(), r.logged.size());
    for (size_t i = 0; i < r.logged.size(); ++i)
      EXPECT_PRED2(support::begins, logged[i], r.logged[i]);
  }
  EXPECT_EQ(run().progress_bytes_uploaded.load(), 0);
  // The entry still holds its bytes after the failures, so a further attempt can send them again.
  EXPECT_EQ(run().images[7].data, fixture::photo_bytes(7));
  EXPECT_TRUE(osc.sequence(id)->photos.empty());
}

TEST_F(Upload, TimeOutIsReportedWithItsCurlCode) {
  quorvel::set_time_limit_divisor(3000);  // 300 s become a second
  // The time limit is taken when the handle is made, so this test needs a handle of its own; the
  // divisor can go back to 1 straight after.
  auto quick = quorvel::curl_init_openstreetcam();
  quorvel::set_time_limit_divisor(1);
  osc.script(openstreetcam::photo_path, fault::acted_once_given_up());
  quorvel::outcome result = quorvel::openstreetcam_upload(run(), quick.get(), 3);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failure, "Failed to upload image 3, curl error 28");
}

TEST_F(Upload, ResentBodyIsRewoundWhole) {
  // A redirect makes libcurl send the form a second time, which it can only
  // do by seeking the photo back to its start.
  curl_easy_setopt(quorvel::easy_of(handle.get()), CURLOPT_FOLLOWLOCATION, 1L);
  // A 307 keeps the method and the body. It is scripted once and points back to the same path, so
  // the second request gets the usual answer and stores the photo.
  fault redirect = fault::reply(307, "");
  redirect.location = openstreetcam::photo_path;
  osc.script(openstreetcam::photo_path, redirect);
  ASSERT_TRUE(quorvel::openstreetcam_upload(run(), handle.get(), 5));
  auto sent = osc.requests(openstreetcam::photo_path);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.find_part("photo")->content, fixture::photo_bytes(5));
  EXPECT_EQ(osc.sequence(id)->photos.at(5).digest, standin::digest_of(fixture::photo_bytes(5)));
}

}  // namespace
