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
bool upload_position_is_spherical() {
  int32_t position = upload_position();
  if (images == nullptr || position < 0 ||
      position >= progress_images_discovered.load(std::memory_order_relaxed))
    return false;
  return is_spherical(images[position]);
}

}  // namespace

// "[sequence_create] Sequence created, id: 1234567, sphere=0"
bool openstreetcam_new_sequence(http_handle* handle) {
  bool sphere = upload_position_is_spherical();
  std::string version = url_escape(mapillary_sequence.substr(0, platform_version_length));
  std::string response;
  auto post = [&] {
    return curl_post(handle, openstreetcam_api_base() + "/1.0/sequence/",
                     "obdInfo=0&platformName=lumicart&platformVersion=%s&access_token=%s%s",
                     version.c_str(), url_escape(openstreetcam_key).c_str(),
                     sphere ? "&projection=SPHERE" : "");
  };
  if (remote_call(handle, response, {"[sequence_create]", "Failed to create sequence"}, post) == 0)
    return false;
  log("%s\r\n", printable_excerpt(response).c_str());

  std::string id;
  switch (read_sequence_id(response.c_str(), id)) {
    case sequence_reply::created:
      break;
    case sequence_reply::invalid_json:
      log_at(priority::err, "[sequence_create] Invalid json returned\r\n");
      set_last_error("Failed to create sequence, invalid json returned");
      return false;
    case sequence_reply::parse_failure:
      log_at(priority::err, "[sequence_create] Parse failure\r\n");
      set_last_error("Failed to create sequence, parser error");
      return false;
    case sequence_reply::too_long_id:
      log_at(priority::err, "[sequence_create] Too long sequence id\r\n");
      set_last_error("Failed to create sequence, too long sequence id");
      return false;
    case sequence_reply::not_digits:
      log("[sequence_create] Sequence id not decimal digits\r\n");
      set_last_error("Failed to create sequence, sequence id not decimal digits");
      return false;
    case sequence_reply::unconfirmed:
      log("[sequence_create] No success status in the reply\r\n");
      set_last_error("Failed to create sequence, no success status in the reply");
      return false;
  }
  set_openstreetcam_sequence_id(id);
  log("[sequence_create] Sequence created, id: %s, sphere=%i\r\n", id.c_str(), sphere ? 1 : 0);
  return true;
}

bool openstreetcam_close_sequence(http_handle* handle) {
  std::string response;
  auto post = [&] {
    return curl_post(handle, openstreetcam_api_base() + "/1.0/sequence/finished-uploading/",
                     "sequenceId=%s&access_token=%s",
                     url_escape(copy_openstreetcam_sequence_id()).c_str(),
                     url_escape(openstreetcam_key).c_str());
  };
  if (remote_call(handle, response, {"[sequence_close]", "Failed to close sequence"}, post) == 0)
    return false;
  // A page of whatever stood between, with status 200, closed nothing.
  if (!confirms_success(response.c_str())) {
    log("[sequence_close] No success status in the reply\r\n");
    log("[sequence_close] Server said: %s\r\n", printable_excerpt(response).c_str());
    set_last_error("Failed to close sequence, no success status in the reply");
    return false;
  }
  log("[sequence_close] Sequence closed\r\n");
  return true;
}

}  // namespace quorvel
