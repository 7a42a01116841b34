// Download-link resolution: one model query names up to a batch of pending
// entries; read_links_reply walks the reply for exactly those entries, and
// what it read is stored, or what it could not read told, here.
#include <string>
#include <string_view>
#include <vector>

#include "core/handover.hpp"
#include "core/log.hpp"
#include "core/retry.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/util.hpp"
#include "http/request.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::seconds;

constexpr int query_attempts = 4;
constexpr size_t query_bound = 2048;  // address plus its terminating zero

// The closing "%5D" replaces the last segment's trailing "%2C".
constexpr const char segment_head[] = "%5B%22imageByKey%22%2C%22";
constexpr const char segment_tail[] =
    "%22%2C%5B%22height%22%2C%22width%22%2C%22original_url%22%2C%22captured_at%22%5D%5D%2C";

// Tells why an image of a model reply could not be read; returns the
// failure text.
std::string tell_links_failure(const links_failure& failure, const char* key,
                               std::string_view body) {
  std::string text;
  switch (failure.fault) {
    case links_fault::none:
      return text;
    case links_fault::image_missing:
      log_at(priority::err, "[links] Failed to retrieve image metadata for image %s\r\n", key);
      log_at(priority::err, "%s\r\n", printable_excerpt(body).c_str());
      log_at(priority::err, "%s\r\n", model_object_marker(key).c_str());
      return format_text("Failed to get image metadata, can't find image %s in API response", key);
    case links_fault::parse_failure:
      log_at(priority::err, "[links] Parse failure\r\n");
      return "Failed to get metadata, parser error";
    case links_fault::field_missing:
      log_at(priority::err, "[links] Failed to find %s field for image %s\r\n", failure.field, key);
      text = format_text("Failed to parse image metadata, can't find %s field for image %s",
                         failure.field, key);
      break;
    case links_fault::field_unterminated:
      log_at(priority::err, "[links] Parser failure on field %s for image %s\r\n", failure.field,
             key);
      text = format_text(
          "Failed to parse image metadata, parser failure on field %s field for image %s",
          failure.field, key);
      break;
    case links_fault::url_too_long:
      log_at(priority::err, "[links] Too long URL (%i)\r\n", static_cast<int>(failure.url_length));
      text = "Failed to get download link, too long url";
      break;
    case links_fault::bad_timestamp:
      log_at(priority::err, "[links] Failed to parse timestamp\r\n");
      text = "Failed to parse timestamp";
      break;
    case links_fault::bad_size:
      log_at(priority::err, "[links] Size out of range on field %s for image %s: %s\r\n",
             failure.field, key, failure.value.c_str());
      text =
          format_text("Failed to parse image metadata, size out of range on field %s for image %s",
                      failure.field, key);
      break;
  }
  // The faults within an image's object.
  log_at(priority::err, "[links] mapillary_parse_metadata() failed\r\n");
  return text;
}

// Stores what the reply says of the batch's images and tells the first
// that could not be read.
outcome store_links(run_state& run, const std::string& body, const std::vector<int32_t>& batch) {
  std::vector<const char*> keys;
  keys.reserve(batch.size());
  for (int32_t index : batch) keys.push_back(run.images[index].key);
  links_reply reply = read_links_reply(body.c_str(), keys);
  for (size_t n = 0; n < reply.images.size(); ++n) {
    const image_links& read = reply.images[n];
    image_entry& entry = run.images[batch[n]];
    read.captured_at.copy(entry.captured_at, sizeof entry.captured_at - 1);
    entry.captured_at[read.captured_at.size()] = '\0';
    entry.width = read.width;
    entry.height = read.height;
    // The address last: it is what marks the entry as resolved.
    entry.original_url = read.original_url;
  }
  if (reply.failure.fault == links_fault::none) return outcome::done();
  return outcome::failed(tell_links_failure(reply.failure, keys[reply.images.size()], body));
}

}  // namespace

// Resolves the next pending entries from the upload position on, e.g.
//   GET /v3/model.json?client_id=abc&method=get&paths=%5B%5B%22imageByKey%22
//       %2C%22KEY%22%2C%5B%22height%22%2C...%22captured_at%22%5D%5D%5D
outcome mapillary_get_download_links(run_state& run, http_handle* handle, int32_t batch_size) {
  std::string url = mapillary_api_base() +
                    "/v3/model.json?client_id=" + url_escape(run.request.mapillary_client_id) +
                    "&method=get&paths=%5B";
  std::vector<int32_t> batch;
  batch.reserve(batch_size > 0 ? static_cast<size_t>(batch_size) : 0);
  int32_t discovered = run.progress_images_discovered.load(std::memory_order_relaxed);
  for (int32_t i = upload_position(run);
       i < discovered && static_cast<int32_t>(batch.size()) < batch_size; ++i) {
    if (!run.images[i].original_url.empty()) continue;
    std::string segment = segment_head + url_escape(json_escape(run.images[i].key)) + segment_tail;
    // The batch ends at the first entry that would push the address past
    // its bound; the first entry always goes in.
    if (!batch.empty() && url.size() + segment.size() + 1 > query_bound) break;
    url += segment;
    batch.push_back(i);
  }
  // Nothing pending: a query without paths would cost a call for nothing.
  if (batch.empty()) return outcome::done();
  url.replace(url.size() - 3, 3, "%5D");

  std::string body;
  auto get = [&] {
    CURL* easy = easy_of(handle);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    return curl_perform(handle);
  };
  // Only the last attempt has a failure text.
  std::string failure;
  auto query = [&](int attempt) {
    call_texts texts{"[links]", attempt == query_attempts ? "Failed to get download link" : ""};
    call_result answer = remote_call(handle, body, texts, get);
    failure = std::move(answer.failure);
    return answer.status != 0;
  };
  retry_plan plan{query_attempts, seconds(3)};
  plan.pause_after_last = false;
  if (with_retries(plan, query) != retry_outcome::succeeded) return outcome::failed(failure);
  return store_links(run, body, batch);
}

}  // namespace quorvel
