// Image download: one GET of an entry's address into its data, accepted
// only when it starts with the JPEG signature.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/util.hpp"
#include "http/request.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

// A length announced beyond this is not believed; the body then grows as
// it arrives.
constexpr unsigned long long largest_reserve = 64ull << 20;

// Sizes the entry's data from the announced length before the body
// arrives, so that a photo of several megabytes is not copied over and over
// while it grows, and held with no slack until its upload. Memory that
// cannot be had aborts the transfer.
size_t reserve_announced_length(char* line, size_t size, size_t count, void* target) {
  size_t length = size * count;
  static const char name[] = "content-length:";
  constexpr size_t name_length = sizeof name - 1;
  if (length > name_length && strncasecmp(line, name, name_length) == 0) {
    try {
      std::string value(line + name_length, length - name_length);
      unsigned long long announced = std::strtoull(value.c_str(), nullptr, 10);
      if (fails_here(failure_point::reserved_image)) throw std::bad_alloc();
      if (announced > 0 && announced <= largest_reserve)
        static_cast<std::string*>(target)->reserve(static_cast<size_t>(announced));
    } catch (...) {
      return 0;
    }
  }
  return length;
}

// The write callback of a download: the file's ceiling, not a reply's.
size_t collect_file(char* bytes, size_t size, size_t count, void* target) {
  return append_reply(*static_cast<std::string*>(target), bytes, size * count, image_file_ceiling);
}

// A reply that ends with its connection, without a length, is whole only
// when it ends as a JPEG file does (FF D9); one with a length, when it
// holds that many bytes. A cut one is a failed attempt, never a photo.
bool cut_short(CURL* easy, const std::string& data) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    announced = -1;
  switch (read_image_ending(data, static_cast<long long>(announced))) {
    case image_ending::whole:
      return false;
    case image_ending::short_of_length:
      log_at(priority::err, "[dl] Image cut short, %zu of %lld bytes\r\n", data.size(),
             static_cast<long long>(announced));
      return true;
    case image_ending::without_end_marker:
      log_at(priority::err,
             "[dl] Image cut short, %zu bytes without a length nor the JPEG end marker\r\n",
             data.size());
      return true;
  }
  return true;
}

}  // namespace

// Downloads entry index; on success logs e.g.
//   [dl] 1/3, 48213 bytes in 0.052s DW speed: 927173 bytes/s, 4000x3000, 2019-07-21 14:56:25
outcome mapillary_download(run_state& run, http_handle* handle, int32_t index) {
  image_entry& entry = run.images[index];
  CURL* easy = easy_of(handle);
  double elapsed = 0;
  auto get = [&] {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_file);
    curl_easy_setopt(easy, CURLOPT_POST, 0L);
    curl_easy_setopt(easy, CURLOPT_URL, entry.original_url.c_str());
    // The entry outlives every transfer: the header hook may keep it.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, reserve_announced_length);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &entry.data);
    double started = microtime();
    CURLcode result = curl_perform(handle);
    elapsed = microtime() - started;
    return result;
  };
  std::string failure = format_text("Failed to download image %i", index);
  call_result answer = remote_call(handle, entry.data,
                                   {"[dl]", failure, true, format_text(" for image %i", index)},
                                   get);
  if (answer.status == 0) {
    if (handle != nullptr && !handle->refused.empty())
      return outcome::failed(
          format_text("Failed to download image %i, address %s", index, handle->refused.c_str()));
    return outcome::failed(std::move(answer.failure));
  }
  int32_t size = entry.data.size() > INT32_MAX ? INT32_MAX
                                               : static_cast<int32_t>(entry.data.size());
  if (!has_jpeg_signature(entry.data)) {
    log_at(priority::err, "[dl] Not a jpeg image\r\n");
    return outcome::failed(format_text("Failed to download image %i, not a jpeg image", index));
  }
  if (cut_short(easy, entry.data))
    return outcome::failed(format_text("Failed to download image %i, image cut short", index));
  int32_t speed = transfer_speed(size, elapsed);
  run.progress_dw_speed.store(speed, std::memory_order_relaxed);
  run.progress_bytes_downloaded.fetch_add(size, std::memory_order_relaxed);
  log("[dl] %i/%i, %i bytes in %.3fs DW speed: %i bytes/s, %ix%i, %s\r\n", index + 1,
      run.progress_images_discovered.load(std::memory_order_relaxed), size, elapsed, speed,
      entry.width, entry.height, entry.captured_at);
  return outcome::done();
}

}  // namespace quorvel
