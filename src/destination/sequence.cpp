// The two requests that bracket the uploads: creating the destination
// sequence and marking it as completely uploaded. Both run on the upload
// worker's handle, inside its retry loops.
#include <string>

#include "core/handover.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "destination/destination.hpp"
#include "destination/parse.hpp"
#include "http/request.hpp"

namespace quorvel {

namespace {

constexpr size_t platform_version_length = 25;

// The entry at the upload position decides the projection of a new
// sequence; a position outside the table is never read.
bool upload_position_is_spherical(const run_state& run) {
  int32_t position = upload_position(run);
  if (run.images == nullptr || position < 0 ||
      position >= run.progress_images_discovered.load(std::memory_order_relaxed))
    return false;
  return is_spherical(run.images[position]);
}

}  // namespace

// "[sequence_create] Sequence created, id: 1234567, sphere=0"
outcome openstreetcam_new_sequence(run_state& run, http_handle* handle) {
  bool sphere = upload_position_is_spherical(run);
  std::string version = url_escape(
      run.request.mapillary_sequence.substr(0, platform_version_length));
  std::string response;
  auto post = [&] {
    return curl_post(handle, openstreetcam_api_base() + "/1.0/sequence/",
                     "obdInfo=0&platformName=lumicart&platformVersion=%s&access_token=%s%s",
                     version.c_str(), url_escape(run.request.openstreetcam_key).c_str(),
                     sphere ? "&projection=SPHERE" : "");
  };
  call_result answer = remote_call(handle, response,
                                   {"[sequence_create]", "Failed to create sequence"}, post);
  if (answer.status == 0) return outcome::failed(std::move(answer.failure));
  log("%s\r\n", printable_excerpt(response).c_str());

  std::string id;
  switch (read_sequence_id(response.c_str(), id)) {
    case sequence_reply::created:
      break;
    case sequence_reply::invalid_json:
      log_at(priority::err, "[sequence_create] Invalid json returned\r\n");
      return outcome::failed("Failed to create sequence, invalid json returned");
    case sequence_reply::parse_failure:
      log_at(priority::err, "[sequence_create] Parse failure\r\n");
      return outcome::failed("Failed to create sequence, parser error");
    case sequence_reply::too_long_id:
      log_at(priority::err, "[sequence_create] Too long sequence id\r\n");
      return outcome::failed("Failed to create sequence, too long sequence id");
    case sequence_reply::not_digits:
      log_at(priority::err, "[sequence_create] Sequence id not decimal digits\r\n");
      return outcome::failed("Failed to create sequence, sequence id not decimal digits");
    case sequence_reply::unconfirmed:
      log_at(priority::err, "[sequence_create] No success status in the reply\r\n");
      return outcome::failed("Failed to create sequence, no success status in the reply");
  }
  run.set_openstreetcam_sequence_id(id);
  log("[sequence_create] Sequence created, id: %s, sphere=%i\r\n", id.c_str(), sphere ? 1 : 0);
  return outcome::done();
}

outcome openstreetcam_close_sequence(const run_state& run, http_handle* handle) {
  std::string response;
  auto post = [&] {
    return curl_post(handle, openstreetcam_api_base() + "/1.0/sequence/finished-uploading/",
                     "sequenceId=%s&access_token=%s",
                     url_escape(run.copy_openstreetcam_sequence_id()).c_str(),
                     url_escape(run.request.openstreetcam_key).c_str());
  };
  call_result answer = remote_call(handle, response,
                                   {"[sequence_close]", "Failed to close sequence"}, post);
  if (answer.status == 0) return outcome::failed(std::move(answer.failure));
  // A page of whatever stood between, with status 200, closed nothing.
  if (!confirms_success(response.c_str())) {
    log_at(priority::err, "[sequence_close] No success status in the reply\r\n");
    log_at(priority::err, "[sequence_close] Server said: %s\r\n",
           printable_excerpt(response).c_str());
    return outcome::failed("Failed to close sequence, no success status in the reply");
  }
  log("[sequence_close] Sequence closed\r\n");
  return outcome::done();
}

}  // namespace quorvel
