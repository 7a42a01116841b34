// The sandbox: the four services that the worker talks to, with one
// generated sequence to copy, and a status page on a fifth port that shows,
// task by task, what each task's last acknowledged report says, the verdict
// of its final report and what its destination sequence holds.
//
//   standin::sandbox box({});              // every port picked by the OS
//   box.backend->base(), box.api->base(), box.osc->base(), box.page->base()
//   GET /status   the page; 200 once the task that reported last ended in
//                 success with its sequence complete, byte for byte, closed
//   GET /reports  every report received, one per line
//   GET /figures  the two arguments that continue the task of the last
//                 acknowledged report; ?task=ID those of task ID; nothing
//                 while no sequence is known (start afresh); 404 while no
//                 report of the task (or none at all) was acknowledged
//   GET /held     how many uploads have reached the photo hold so far
//   POST /release lets them go on and holds no more
//
// quorvel_sandbox puts it on fixed ports for the demo and the walkthrough;
// the tests let the OS pick them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"

namespace standin {

struct sandbox_settings {
  int port_base = 0;  // N the coordinating service, N+1 Mapillary, N+2 the
                      // image host, N+3 OpenStreetCam, N+4 the status page;
                      // 0: each port picked by the OS
  int images = 40;
  size_t image_size = 256 * 1024;
  double download_rate = 0;  // bytes per second out of the image host; 0: unlimited
  double upload_rate = 0;    // bytes per second into OpenStreetCam; 0: unlimited
  int workers = 32;          // at once: each service answers with two threads a worker
  int hold_photo = -1;       // uploads of the photo at this index held until
                             // POST /release (see openstreetcam::hold_photo); -1: none
};

class sandbox_page;

struct sandbox {
  static constexpr const char* sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
  static constexpr const char* osc_token = "osc-sandbox-token";

  explicit sandbox(const sandbox_settings& settings);
  ~sandbox();
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  // The bytes that the image host serves for image i.
  std::string expected(size_t i) const;
  // The texts of the status page's three routes.
  std::string status(bool& verified) const;
  std::string report_record() const;
  // "" for task: the last acknowledged report's task; none: no such report.
  std::optional<std::string> figures(const std::string& task) const;

  std::unique_ptr<standin::backend> backend;
  std::unique_ptr<image_host> host;
  std::unique_ptr<mapillary> api;
  std::unique_ptr<openstreetcam> osc;
  std::vector<image> images;

 private:
  std::vector<std::string> expected_digests_;  // of what the image host serves, by image

 public:
  // Last, so that it goes first: its routes read everything above.
  std::unique_ptr<sandbox_page> page;

 private:
  size_t identical_photos(const stored_sequence& s) const;
  std::string task_status(const std::string& task, const std::vector<report>& acknowledged,
                          size_t received, bool& verified) const;
  std::string destination() const;
};

class sandbox_page : public service {
 public:
  explicit sandbox_page(const sandbox& box);
};

}  // namespace standin
