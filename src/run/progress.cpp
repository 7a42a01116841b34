/*
 * Turns the run's shared counters and a message into one JSON object, posts it as a form field to
 * the coordinating service and judges the reply. The counters are atomics read one by one without
 * a lock, so a report holds recent values, not a picture of a single moment. Trying again after a
 * false result is left to the callers.
 */
#include "run/progress.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/log.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "http/request.hpp"

namespace quorvel {

// {"images_discovered":3,"images_downloaded":2,"images_uploaded":1,
//  "dw_speed":812345,"ul_speed":401234,"bytes_uploaded":1500000,
//  "osc_sequence_id":"1234567","errstr":""}
std::string progress_json(const run_state& run, const std::string& sequence_id,
                          const std::string& message) {
  int64_t bytes_uploaded = run.progress_bytes_uploaded.load(std::memory_order_relaxed);
  // Read before downloaded, and with acquire, so that the later load cannot move ahead of it: the
  // other way round, a photo finishing in between could show 1 uploaded but 0 downloaded.
  int32_t uploaded = run.progress_images_uploaded.load(std::memory_order_acquire);
  int32_t downloaded = run.progress_images_downloaded.load(std::memory_order_acquire);
  int32_t discovered = run.progress_images_discovered.load(std::memory_order_relaxed);
  int32_t ul_speed = run.progress_ul_speed.load(std::memory_order_relaxed);
  int32_t dw_speed = run.progress_dw_speed.load(std::memory_order_relaxed);
  // A text cut in a character, or one that a reply brought in, may hold
  // bytes that are not UTF-8: a strict decoder would refuse the report.
  std::string id = json_escape(well_formed_utf8(sequence_id));
  std::string error = json_escape(well_formed_utf8(message));
  return format_text(
      "{\"images_discovered\":%i,\"images_downloaded\":%i,\"images_uploaded\":%i,"
      "\"dw_speed\":%i,\"ul_speed\":%i,\"bytes_uploaded\":%" PRId64
      ",\"osc_sequence_id\":\"%s\",\"errstr\":\"%s\"}",
      discovered, downloaded, uploaded, dw_speed, ul_speed, bytes_uploaded, id.c_str(),
      error.c_str());
}

// The match is exact: 200 with "OK\n" is no acknowledgement, nor is 201 with "OK".
bool backend_acknowledged(long status, const char* body) {
  return status == 200 && std::strcmp(body, "OK") == 0;
}

bool progress(const run_state& run, http_handle* handle, bool finished, bool success,
              const char* message) {
  // First contact passes a null message, which must become an empty errstr: a std::string cannot
  // be built from null.
  std::string json = progress_json(run, run.copy_openstreetcam_sequence_id(),
                                   message == nullptr ? std::string() : std::string(message));
  std::string response;
  // A report leaves no failure text, and a refusal's body is not logged.
  long status = remote_call(handle, response, {"[progress]", "", false}, [&] {
                  // The JSON is escaped a second time, for the form: a bare & in an error text
                  // would end the progress field early.
                  return curl_post(handle, backend_url(),
                                   "task_id=%s&progress=%s&finished=%i&success=%i",
                                   url_escape(run.request.task_id).c_str(),
                                   url_escape(json).c_str(), finished ? 1 : 0, success ? 1 : 0);
                }).status;
  if (status == 0) return false;
  if (backend_acknowledged(status, response.c_str())) {
    log("[progress] OK\r\n");
    return true;
  }
  log_at(priority::err, "[progress] Server returned: %s\r\n", printable_excerpt(response).c_str());
  return false;
}

}  // namespace quorvel
