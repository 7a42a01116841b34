// The sandbox's status page, which the walkthrough and a person trying the
// worker read to learn how each task ended and where to continue it: each
// task under its own last report, verdict and figures.
#include <gtest/gtest.h>

#include <string>

#include "standins/sandbox.hpp"

namespace {

using standin::openstreetcam;
using standin::sandbox;

// Both the generated sequence and images_discovered in report() use this count; the expected texts
// "2 of 4" and "4 of 4" spell it out, so they change with it.
constexpr int image_count = 4;

standin::sandbox_settings small() {
  standin::sandbox_settings s;
  s.images = image_count;
  s.image_size = 2048;
  return s;
}

// Posts one report of a task as a form and requires the answer "OK". sequence and errstr go into
// the JSON unescaped, so they must hold no quotes or backslashes. A failed ASSERT here ends only
// this helper; the calling test runs on.
void report(const sandbox& box, const std::string& task, const std::string& sequence, int uploaded,
            int finished, int success, const std::string& errstr = "") {
  // The 2048 below must match image_size in small(): two photos uploaded give bytes_uploaded 4096.
  std::string progress = "{\"images_discovered\":" + std::to_string(image_count) +
                         ",\"images_downloaded\":" + std::to_string(uploaded) +
                         ",\"images_uploaded\":" + std::to_string(uploaded) +
                         ",\"dw_speed\":0,\"ul_speed\":0,\"bytes_uploaded\":" +
                         std::to_string(uploaded * 2048) + ",\"osc_sequence_id\":\"" + sequence +
                         "\",\"errstr\":\"" + errstr + "\"}";
  httplib::Client client("127.0.0.1", box.backend->port());
  httplib::Params form = {{"task_id", task},
                          {"progress", progress},
                          {"finished", std::to_string(finished)},
                          {"success", std::to_string(success)}};
  auto reply = client.Post(std::string(standin::backend::path) + "?task=quorvel", form);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "OK");
}

// Stores images from..to-1 as the image host served them.
void store(const sandbox& box, const std::string& sequence, int from, int to) {
  // The index must be i on both sides, since the page compares the photo at index i with
  // expected(i).
  for (int i = from; i < to; ++i) box.osc->add_photo(sequence, i, box.expected(i));
}

// Closes through the service's own route, with the token the sandbox gave it. The page calls a
// sequence closed, and a task verified, only once a closing is counted.
void close(const sandbox& box, const std::string& sequence) {
  httplib::Client client("127.0.0.1", box.osc->port());
  auto reply = client.Post(openstreetcam::close_path,
                           httplib::Params{{"sequenceId", sequence},
                                           {"access_token", sandbox::osc_token}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
}

struct page {
  int status = 0;
  std::string body;
};

page get(const sandbox& box, const std::string& path) {
  httplib::Client client("127.0.0.1", box.page->port());
  auto reply = client.Get(path);
  if (!reply) return {};
  return {reply->status, reply->body};
}

// The lines of one task on the page.
std::string section(const std::string& text, const std::string& task) {
  // The " (" after the name keeps "killed" from matching the section of "killed-2".
  size_t start = text.find("task " + task + " (");
  if (start == std::string::npos) return "";
  // Lines within a section are indented, so a "task " at the start of a line opens the next one.
  // The last section ends at the destination list.
  size_t end = text.find("\ntask ", start);
  if (end == std::string::npos) end = text.find("\ndestination sequences:", start);
  return text.substr(start, end - start);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SandboxStatus, EachTaskShowsItsOwnLastReportVerdictAndFigures) {
  sandbox box(small());
  // No report has been acknowledged yet, so there is no task to continue.
  EXPECT_EQ(get(box, "/figures").status, 404);
  std::string first = box.osc->add_sequence();
  report(box, "first", first, 0, 0, 0);
  store(box, first, 0, image_count);
  close(box, first);
  report(box, "first", first, image_count, 1, 1);

  // A second task, killed after two photos: no final report.
  std::string second = box.osc->add_sequence();
  report(box, "killed", second, 0, 0, 0);
  store(box, second, 0, 2);
  report(box, "killed", second, 2, 0, 0);

  // "killed" reported last and has no final report, so the page is 409 although "first" is
  // complete.
  page p = get(box, "/status");
  EXPECT_EQ(p.status, 409) << p.body;
  std::string killed = section(p.body, "killed"), done = section(p.body, "first");
  EXPECT_TRUE(has(killed, "verdict:              no final report (killed, or still running)"))
      << p.body;
  EXPECT_TRUE(has(killed, "images copied:        2 of 4")) << p.body;
  EXPECT_TRUE(has(killed, "destination sequence: " + second + " (not closed)")) << p.body;
  EXPECT_TRUE(has(killed, "continue from (/figures?task=killed): " + second + " 2")) << p.body;
  // The newline matters: the last acknowledged line holds "success 0," for this task, while only a
  // successful verdict would end in "success".
  EXPECT_FALSE(has(killed, "success\n")) << p.body;
  EXPECT_TRUE(has(done, "verdict:              success")) << p.body;
  EXPECT_TRUE(has(done, "destination sequence: " + first + " (closed)")) << p.body;
  EXPECT_TRUE(has(done, "byte-identical:       every photo")) << p.body;
  // Without a task, the figures are those of the last acknowledged report, here killed's second
  // one.
  EXPECT_EQ(get(box, "/figures").body, second + " 2\n");
  EXPECT_EQ(get(box, "/figures?task=killed").body, second + " 2\n");
  EXPECT_EQ(get(box, "/figures?task=first").body, first + " " + std::to_string(image_count) + "\n");
  page unknown = get(box, "/figures?task=unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no report of task unknown acknowledged\n");

  // Its continuation completes the same sequence; the killed task keeps
  // its own ending, and a stop's final report shows its own.
  report(box, "killed-2", second, 2, 0, 0);
  store(box, second, 2, image_count);
  close(box, second);
  report(box, "killed-2", second, image_count, 1, 1);
  std::string third = box.osc->add_sequence();
  report(box, "stopped", third, 1, 1, 0, "Stopped by signal 15");

  p = get(box, "/status");
  EXPECT_EQ(p.status, 409) << p.body;
  EXPECT_TRUE(has(section(p.body, "killed"), "no final report")) << p.body;
  // The count comes from the sequence itself, which killed-2 has filled since; killed's own last
  // report still says 2 uploaded.
  EXPECT_TRUE(has(section(p.body, "killed"), "images copied:        4 of 4")) << p.body;
  EXPECT_TRUE(has(section(p.body, "killed-2"), "verdict:              success")) << p.body;
  EXPECT_TRUE(
      has(section(p.body, "stopped"), "verdict:              failure: Stopped by signal 15"))
      << p.body;
  // The figures come from the report, not from the store: third was given no photo, yet the
  // report's 1 is shown.
  EXPECT_TRUE(
      has(section(p.body, "stopped"), "continue from (/figures?task=stopped): " + third + " 1"))
      << p.body;
  // Two reports each from first, killed and killed-2 and one from stopped make 7.
  EXPECT_TRUE(has(p.body, "tasks: 4 (reports received: 7, every one at /reports)")) << p.body;
}

// Green (200) only while the task that reported last ended in success and
// its sequence holds every photo as served, and was closed.
TEST(SandboxStatus, GreenOnlyForACompleteClosedSequenceOfASuccessfulLastTask) {
  struct row {
    const char* name;
    int stored;    // photos stored from 0 on
    bool corrupt;  // the last stored one differs from what was served
    bool closed;
    int finished, success;
    bool other_task_since;  // then another task reports, still running
    int status;
  };
  // Each row after the first breaks one condition of the green page, so a wrong status points at
  // that condition alone.
  const row rows[] = {
      // clang-format off
      {"complete, closed, success", image_count, false, true, 1, 1, false, 200},
      {"one photo missing", image_count - 1, false, true, 1, 1, false, 409},
      {"one photo not as served", image_count, true, true, 1, 1, false, 409},
      {"not closed", image_count, false, false, 1, 1, false, 409},
      {"final report of a failure", image_count, false, true, 1, 0, false, 409},
      {"no final report", image_count, false, true, 0, 0, false, 409},
      {"another task reported since", image_count, false, true, 1, 1, true, 409},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sandbox box(small());
    std::string id = box.osc->add_sequence();
    store(box, id, 0, r.stored);
    // Index 3 is given other bytes: the sequence still counts 4 photos, but only 3 match what was
    // served.
    if (r.corrupt) box.osc->add_photo(id, r.stored - 1, "not the photo");
    if (r.closed) close(box, id);
    report(box, "task", id, r.stored, r.finished, r.success);
    // The later report names no sequence and is not final, so its verdict replaces the green one
    // of "task".
    if (r.other_task_since) report(box, "other", "", 0, 0, 0);
    page p = get(box, "/status");
    EXPECT_EQ(p.status, r.status) << p.body;
  }
}

}  // namespace
