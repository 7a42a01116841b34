// Sequence listing: one request for the sequence; the reply is read by
// read_listing, and what it found is told and stored here.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/outcome.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/util.hpp"
#include "http/request.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

// Fetches a sequence's image list over HTTP and turns it into the run's image table, which link
// resolution and the download worker then walk by index. get_mapillary_image_list makes the
// request, read_listing checks and scans the body, and store_image_list either turns the fault
// found into log lines and a failure text or copies the images across. The discovered count is
// stored before the table is allocated, so a set count alone does not prove that a table exists.
// The field sizes must agree because the copy takes whole arrays, terminators included.
static_assert(listing_ceiling > 0 && sizeof(listed_image::key) == sizeof(image_entry::key) &&
              sizeof(listed_image::cas) == sizeof(image_entry::cas) &&
              sizeof(listed_image::lon) == sizeof(image_entry::lon) &&
              sizeof(listed_image::lat) == sizeof(image_entry::lat));

// Tells what is wrong with a listing reply, or makes the image table of
// one that holds no fault.
outcome store_image_list(run_state& run, const std::string& body, const listing_reply& reply) {
  if (reply.fault == listing_fault::invalid_json) {
    log_at(priority::err, "[sequence] Invalid json returned\r\n");
    log_at(priority::err, "%s\r\n", printable_excerpt(body).c_str());
    return outcome::failed("Failed to get image list, invalid json returned");
  }
  int32_t n = reply.count;
  log("[sequence] %i images found\r\n", n);
  // Like invalid json, an empty list returns before the run state is touched, so an earlier count
  // and table stay as they were.
  if (reply.fault == listing_fault::empty_list) {
    return outcome::failed("Failed to get image list, empty list returned");
  }

  // The count stays set, and no table is held, whatever fails from here.
  run.progress_images_discovered.store(n, std::memory_order_relaxed);
  run.images.reset();

  switch (reply.fault) {
    case listing_fault::too_many:
      log_at(priority::err, "[sequence] Too many images, at most %i are taken\r\n", reply.ceiling);
      return outcome::failed(
          format_text("Failed to get image list, too many images (%i, at most %i)", n,
                      reply.ceiling));
    case listing_fault::cas:
      log_at(priority::err, "[sequence] Parse failure (cas)\r\n");
      return outcome::failed("Failed to get image list, parser failed (cas)");
    case listing_fault::image_keys:
      log_at(priority::err, "[sequence] Parse failure (image_keys)\r\n");
      return outcome::failed("Failed to get image list, parser failed (image_keys)");
    case listing_fault::coordinates:
      log_at(priority::err, "%s\r\n", printable_excerpt(body).c_str());
      // With three images in cas and only two coordinate pairs, the scan meets one separator and
      // this shows k=1, expected=2.
      log_at(priority::err, "[sequence] Parse failure (coordinates), k=%i, expected=%i\r\n",
             reply.pairs_index, n - 1);
      return outcome::failed("Failed to get image list, parser failed (coordinates)");
    case listing_fault::cut_short:
      // Taking the smaller of the body size and 64 keeps the subtraction from wrapping on a short
      // body.
      log_at(priority::err, "[sequence] Reply cut short, it ends with: %s\r\n",
             printable(
                 std::string_view(body).substr(body.size() - std::min<size_t>(body.size(), 64)))
                 .c_str());
      return outcome::failed("Failed to get image list, reply cut short");
    // Only none and out_of_memory get here; the latter has no case because the null table below
    // reports it.
    default:
      break;
  }

  // The nothrow form yields null instead of throwing, so a failed allocation here and one inside
  // read_listing end in the same message.
  if (reply.fault == listing_fault::none && !fails_here(failure_point::image_table))
    run.images.reset(new (std::nothrow) image_entry[static_cast<size_t>(n)]);
  if (!run.images) {
    log_at(priority::err, "[sequence] Out of memory\r\n");
    return outcome::failed("Failed to get image list, out of memory");
  }
  // Address, capture time and size are not set here; mapillary_get_download_links fills them and
  // takes an empty original_url as pending.
  for (int32_t i = 0; i < n; ++i) {
    const listed_image& listed = reply.images[static_cast<size_t>(i)];
    image_entry& entry = run.images[i];
    std::memcpy(entry.key, listed.key, sizeof entry.key);
    std::memcpy(entry.cas, listed.cas, sizeof entry.cas);
    std::memcpy(entry.lon, listed.lon, sizeof entry.lon);
    std::memcpy(entry.lat, listed.lat, sizeof entry.lat);
    entry.data.clear();
  }
  log("[sequence] Parsed\r\n");
  return outcome::done();
}

}  // namespace

// Lists the sequence named on the command line, e.g.
//   GET /v3/sequences?client_id=abc&sequence_keys=LMlIPUNhaj24h_q9v4ArNw
outcome get_mapillary_image_list(run_state& run, http_handle* handle) {
  // Both values are escaped so that a character such as & cannot start another parameter.
  std::string url = mapillary_api_base() +
                    "/v3/sequences?client_id=" + url_escape(run.request.mapillary_client_id) +
                    "&sequence_keys=" + url_escape(run.request.mapillary_sequence);
  std::string body;
  call_result answer = remote_call(handle, body, {"[sequence]", "Failed to get image list"}, [&] {
    CURL* easy = easy_of(handle);
    // Options persist on a curl handle between transfers, so method and address are set again for
    // this call.
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return curl_perform(handle);
  });
  if (answer.status == 0) return outcome::failed(std::move(answer.failure));
  return store_image_list(run, body, read_listing(body.c_str(), listing_ceiling));
}

}  // namespace quorvel
