// One photo as one multipart POST. The photo part reads the entry's bytes
// in place through a callback, so an image of several megabytes is never
// copied into the form; the seek callback lets libcurl rewind it when it
// has to send the body again (a redirect, a connection that went stale).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/util.hpp"
#include "destination/destination.hpp"
#include "destination/parse.hpp"
#include "http/request.hpp"

namespace quorvel {

namespace {

constexpr size_t max_filename_length = 127;

struct photo_reader {
  const char* bytes;
  size_t size;
  size_t offset;
};

size_t read_photo(char* buffer, size_t size, size_t count, void* arg) {
  auto* reader = static_cast<photo_reader*>(arg);
  size_t n = std::min(size * count, reader->size - reader->offset);
  std::memcpy(buffer, reader->bytes + reader->offset, n);
  reader->offset += n;
  return n;
}

int seek_photo(void* arg, curl_off_t offset, int origin) {
  auto* reader = static_cast<photo_reader*>(arg);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (offset < 0 || static_cast<uint64_t>(offset) > reader->size) return CURL_SEEKFUNC_FAIL;
  reader->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool add_text(curl_mime* form, const char* name, const char* value) {
  curl_mimepart* part = curl_mime_addpart(form);
  return part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
         curl_mime_data(part, value, CURL_ZERO_TERMINATED) == CURLE_OK;
}

bool add_photo(curl_mime* form, const char* filename, photo_reader* reader) {
  curl_mimepart* part = curl_mime_addpart(form);
  return part != nullptr && curl_mime_name(part, "photo") == CURLE_OK &&
         curl_mime_data_cb(part, static_cast<curl_off_t>(reader->size), read_photo, seek_photo,
                           nullptr, reader) == CURLE_OK &&
         curl_mime_filename(part, filename) == CURLE_OK &&
         curl_mime_type(part, "image/jpeg") == CURLE_OK;
}

// The photo's form: its fields, then the photo part, which reads the
// entry's bytes through reader; null when any part cannot be added.
// libcurl copies every text; reader and the entry must outlive the form.
curl_mime_ptr build_form(CURL* easy, const run_state& run, const image_entry& entry, int32_t index,
                         const std::string& sequence_id, photo_reader* reader) {
  curl_mime_ptr form(fails_here(failure_point::upload_form) ? nullptr : curl_mime_init(easy));
  if (form == nullptr) return nullptr;
  std::string index_text = format_text("%i", index);
  std::string coordinate = format_text("%s,%s", entry.lat, entry.lon);
  std::string filename = std::string(entry.key) + ".jpg";
  if (filename.size() > max_filename_length) filename.resize(max_filename_length);
  bool built = add_text(form.get(), "sequenceId", sequence_id.c_str()) &&
               add_text(form.get(), "sequenceIndex", index_text.c_str()) &&
               add_text(form.get(), "coordinate", coordinate.c_str()) &&
               add_text(form.get(), "headers", entry.cas) &&
               add_text(form.get(), "access_token", run.request.openstreetcam_key.c_str()) &&
               add_photo(form.get(), filename.c_str(), reader) &&
               (entry.captured_at[0] == '\0' ||
                add_text(form.get(), "shotDate", entry.captured_at)) &&
               (!is_spherical(entry) || add_text(form.get(), "projection", "SPHERE"));
  if (!built) return nullptr;
  return form;
}

// What the destination's accepted reply means for the photo: logged, and
// for a stored one counted with its speed.
void read_reply(run_state& run, long status, const std::string& response, const image_entry& entry,
                int32_t index, double elapsed) {
  log("%s\r\n", printable_excerpt(response).c_str());
  if (classify_upload(status, response.c_str()) == upload_reply::duplicate) {
    log("[ul] Skipping duplicate image %i\r\n", index);
    return;
  }
  auto size = static_cast<int32_t>(entry.data.size());
  run.progress_bytes_uploaded.fetch_add(size, std::memory_order_relaxed);
  int32_t speed = transfer_speed(size, elapsed);  // 0 for a zero time
  run.progress_ul_speed.store(speed, std::memory_order_relaxed);
  log("[ul] %i/%i, %i bytes in %.3fs UL speed: %i bytes/s, sphere=%i\r\n", index + 1,
      run.progress_images_discovered.load(std::memory_order_relaxed), size, elapsed, speed,
      is_spherical(entry) ? 1 : 0);
}

}  // namespace

// "[ul] 3/40, 812345 bytes in 0.214s UL speed: 3796004 bytes/s, sphere=0"
outcome openstreetcam_upload(run_state& run, http_handle* handle, int32_t index) {
  if (run.images == nullptr || index < 0 ||
      index >= run.progress_images_discovered.load(std::memory_order_relaxed))
    return outcome::failed(format_text("Failed to upload image %i, no such image", index));
  const image_entry& entry = run.images[index];
  std::string sequence_id = run.copy_openstreetcam_sequence_id();
  photo_reader reader{entry.data.data(), entry.data.size(), 0};
  CURL* easy = easy_of(handle);
  curl_mime_ptr form = build_form(easy, run, entry, index, sequence_id, &reader);

  std::string url = openstreetcam_api_base() + "/1.0/photo/";
  double elapsed = 0;
  auto post = [&] {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (form == nullptr) {
      // A form that could not be built leaves no detailed text behind.
      if (handle != nullptr) handle->error[0] = '\0';
      return CURLE_OUT_OF_MEMORY;
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
    double started = microtime();
    CURLcode result = curl_perform(handle);
    elapsed = microtime() - started;
    // The form points into this frame; neither outlives the call.
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    return result;
  };
  std::string response;
  auto answered = [&](long status) {
    return classify_upload(status, response.c_str()) != upload_reply::failed;
  };
  call_result answer = remote_call(handle, response,
                                   {"[ul]", format_text("Failed to upload image %i", index), true,
                                    format_text(" for image %i", index)},
                                   post, answered);
  form.reset();
  if (answer.status == 0) return outcome::failed(std::move(answer.failure));
  // A 200 that is not the service's word, a proxy's or a portal's page,
  // stored nothing.
  if (classify_upload(answer.status, response.c_str()) == upload_reply::unconfirmed) {
    log_at(priority::err, "[ul] No success status in the reply for image %i\r\n", index);
    log_at(priority::err, "[ul] Server said: %s\r\n", printable_excerpt(response).c_str());
    return outcome::failed(
        format_text("Failed to upload image %i, no success status in the reply", index));
  }
  read_reply(run, answer.status, response, entry, index, elapsed);
  return outcome::done();
}

}  // namespace quorvel
