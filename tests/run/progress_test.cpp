#include <gtest/gtest.h>

#include "core/state.hpp"
#include "core/test_hooks.hpp"
#include "core/util.hpp"
#include "http/handles.hpp"
#include "run/progress.hpp"
#include "standins/backend.hpp"
#include "support/library.hpp"
#include "support/process.hpp"

namespace {

using standin::fault;

class Progress : public testing::Test {
 protected:
  void SetUp() override {
    support::init_library();
    quorvel::aim_backend(backend.base());
    run().request.task_id = "task-1";
    handle = quorvel::curl_init_backend();
  }
  quorvel::run_state& run() { return run_; }
  quorvel::run_state run_;
  standin::backend backend;
  quorvel::http_handle_ptr handle;
  support::log_capture capture;
};

// The comparison is exact: a trailing line break, lower case or a leading space each turn an OK
// into a refusal. The status is judged before the body, so a 500 with the body OK logs the code
// alone. A line break in the reply is logged as a backslash and an n, which keeps the message on
// one line.
TEST_F(Progress, AcknowledgedOnlyByExactlyOkWithStatus200) {
  struct row {
    int status;
    std::string body;
    bool acknowledged;
    std::string line;
  } rows[] = {
      // clang-format off
      {200, "OK", true, "[progress] OK"},
      {200, "OK\n", false, "[progress] Server returned: OK\\n"},
      {200, "ok", false, "[progress] Server returned: ok"},
      {200, " OK", false, "[progress] Server returned:  OK"},
      {200, "", false, "[progress] Server returned: "},
      {500, "OK", false, "[progress] Server returned code: 500"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body + " / " + std::to_string(r.status));
    backend.script(standin::backend::path, fault::reply(r.status, r.body));
    // The capture grows over all rows, so only the text past this offset belongs to the current
    // one.
    size_t before = capture.text().size();
    EXPECT_EQ(quorvel::progress(run(), handle.get(), false, false, nullptr), r.acknowledged);
    std::string logged = capture.text().substr(before);
    EXPECT_EQ(support::messages(logged), std::vector<std::string>{r.line});
  }
}

TEST_F(Progress, DroppedConnectionIsATransferFailure) {
  backend.script(standin::backend::path, fault::dropped());
  EXPECT_FALSE(quorvel::progress(run(), handle.get(), false, false, nullptr));
  // Only the prefix is matched, as the rest is left to the transfer's error.
  EXPECT_NE(capture.text().find("[progress] Curl returned: "), std::string::npos);
  EXPECT_EQ(run().copy_last_error(), "");  // a report never writes last_error
}

TEST_F(Progress, FirstReportCarriesZeroesAndEmptyTexts) {
  ASSERT_TRUE(quorvel::progress(run(), handle.get(), false, false, nullptr));
  ASSERT_TRUE(quorvel::progress(run(), handle.get(), true, true, ""));
  auto sent = backend.requests(standin::backend::path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].param("task"), "quorvel");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  auto first = standin::backend::parse(sent[0]);
  EXPECT_EQ(first.task_id, "task-1");
  // Compared as text, not as parsed JSON, so the order of the keys and the bare zeroes are fixed
  // too.
  EXPECT_EQ(first.progress_text,
            "{\"images_discovered\":0,\"images_downloaded\":0,\"images_uploaded\":0,"
            "\"dw_speed\":0,\"ul_speed\":0,\"bytes_uploaded\":0,\"osc_sequence_id\":\"\","
            "\"errstr\":\"\"}");
  EXPECT_EQ(first.finished, 0);
  EXPECT_EQ(first.success, 0);
  // The fields go out in this order, and a null message equals an empty one.
  EXPECT_EQ(sent[0].body.rfind("task_id=task-1&progress=", 0), 0u);
  auto second = standin::backend::parse(sent[1]);
  EXPECT_EQ(second.progress_text, first.progress_text);
  EXPECT_EQ(second.finished, 1);
  EXPECT_EQ(second.success, 1);
  EXPECT_NE(sent[1].body.find("&finished=1&success=1"), std::string::npos);
}

TEST_F(Progress, CountersAndTextsSurviveReservedCharacters) {
  run().progress_images_discovered = 41;
  run().progress_images_downloaded = 17;
  run().progress_images_uploaded = 12;
  run().progress_dw_speed = 2000000;
  run().progress_ul_speed = 499;
  // Does not fit in 32 bits, whose unsigned maximum is 4294967295, so a narrowed counter would
  // show up here.
  run().progress_bytes_uploaded = 5000000000LL;
  run().set_openstreetcam_sequence_id("12\"34");
  // Unencoded, the & would end the field, the + would read as a space and the % would begin an
  // escape.
  run().request.task_id = "a&b=c+d%e f";
  // Keys and texts of the services are UTF-8: "Straße", "東京".
  std::string message =
      "Failed to \"x\" \\ y & z=1 +%\r\n\ttab \x01 Stra\xc3\x9f"
      "e \xe6\x9d\xb1\xe4\xba\xac";
  // A long message is sent whole, with every field still present.
  message += std::string(3000, 'm');
  // The message passes through two layers, JSON escaping inside the progress field and form
  // encoding around it, and must come back unchanged from both.
  ASSERT_TRUE(quorvel::progress(run(), handle.get(), true, false, message.c_str()));
  auto sent = backend.reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task_id, "a&b=c+d%e f");
  // Text that is not valid JSON parses to a discarded value; the test stops here and shows the raw
  // text before any key is looked up.
  ASSERT_FALSE(sent[0].progress.is_discarded()) << sent[0].progress_text;
  const auto& p = sent[0].progress;
  EXPECT_EQ(p["images_discovered"], 41);
  EXPECT_EQ(p["images_downloaded"], 17);
  EXPECT_EQ(p["images_uploaded"], 12);
  EXPECT_EQ(p["dw_speed"], 2000000);
  EXPECT_EQ(p["ul_speed"], 499);
  EXPECT_EQ(p["bytes_uploaded"], 5000000000LL);
  EXPECT_EQ(p["osc_sequence_id"], "12\"34");
  EXPECT_EQ(p["errstr"], message);
  // The two flags differ here, so passing them on in the wrong order would fail; the reports with
  // equal flags could not tell.
  EXPECT_EQ(sent[0].finished, 1);
  EXPECT_EQ(sent[0].success, 0);
}

TEST(JsonEscape, EscapesQuoteBackslashAndControls) {
  struct row {
    std::string text, escaped;
  } rows[] = {
      // clang-format off
      {"plain 1234567", "plain 1234567"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\r\n\t\x1f", "\\r\\n\\t\\u001f"},
      {std::string("\0x", 2), "\\u0000x"},
      // DEL and every byte of UTF-8 pass as they are.
      {"\x7f \x20", "\x7f \x20"},
      {"Stra\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xb7",
       "Stra\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x93\xb7"},
      // clang-format on
  };
  for (const row& r : rows) EXPECT_EQ(quorvel::json_escape(r.text), r.escaped) << r.escaped;
}

}  // namespace
