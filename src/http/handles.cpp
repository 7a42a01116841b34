#include "http/handles.hpp"

#include <atomic>
#include <initializer_list>

#include "core/state.hpp"

namespace quorvel {

namespace {

std::atomic<long> time_limit_divisor{1};

struct profile {
  long connect_timeout;
  long total_timeout;
  bool accept_encoding;
  bool post;
};

// Shared by all four profiles; rows in the order the options are set.
http_handle_ptr make_handle(const profile& settings,
                            std::initializer_list<std::string> header_lines) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  auto handle = std::make_unique<http_handle>();
  handle->easy.reset(easy);

  if (libcurl_version != nullptr && profile_needs_nosignal(libcurl_version->version_num))
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (settings.accept_encoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
  curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error);

  curl_slist* list = nullptr;
  for (const std::string& line : header_lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  handle->headers.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (settings.post) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_callback);
  long divisor = time_limit_divisor.load();
  if (divisor == 1) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, settings.total_timeout);
  } else {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout * 1000 / divisor);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, settings.total_timeout * 1000 / divisor);
  }
  // Addresses handed out by the services are never opened with anything
  // but HTTP(S), not even after a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return handle;
}

}  // namespace

void set_time_limit_divisor(long divisor) { time_limit_divisor.store(divisor > 0 ? divisor : 1); }

bool profile_needs_nosignal(unsigned int version_num) { return version_num <= 0x731FF; }

http_handle_ptr curl_init_openstreetcam() {
  // "Expect:" saves the 100-continue round trip before every upload.
  return make_handle({30, 300, false, false}, {"Connection: keep-alive", "Expect:"});
}

http_handle_ptr curl_init_downloader() {
  // "Accept:" drops libcurl's default Accept header on image downloads.
  return make_handle({30, 120, false, false}, {"Connection: keep-alive", "Accept:"});
}

http_handle_ptr curl_init_mapillary() {
  return make_handle({30, 120, true, false},
                     {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                      "Connection: keep-alive", "Authorization: Bearer " + mapillary_key});
}

http_handle_ptr curl_init_backend() {
  return make_handle({10, 30, false, true},
                     {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                      "Connection: keep-alive"});
}

}  // namespace quorvel
