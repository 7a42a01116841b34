#include "http/handles.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/system.hpp"
#include "core/test_hooks.hpp"
#include "http/address_guard.hpp"
#include "http/request.hpp"

namespace quorvel {

namespace {

// Addresses handed out by the services are never opened with anything but
// HTTP(S), not even after a redirect. A libcurl that cannot be held to that
// gets no handle at all.
bool restrict_protocols(CURL* easy) {
#if defined(QUORVEL_CURL_PROTOCOL_BITMASK) || LIBCURL_VERSION_NUM < 0x075500
  // The masks are deprecated from 7.85.0 on, and still work.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  constexpr long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS, web) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, web) == CURLE_OK;
#pragma GCC diagnostic pop
#else
  // An older libcurl at run time answers CURLE_UNKNOWN_OPTION.
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
#endif
}

bool trust_ca_file(CURL* easy) {
  const char* path = trusted_ca_file();
  return path == nullptr || curl_easy_setopt(easy, CURLOPT_CAINFO, path) == CURLE_OK;
}

// A time limit in milliseconds; the test build divides it, but never below
// a second: a loaded machine, or one under a sanitizer, must not turn a
// slow answer into a time-out.
long time_limit_ms(long seconds) {
  long divisor = time_limit_divisor();
  if (divisor == 1) return seconds * 1000;
  return std::max(seconds * 1000 / divisor, 1000L);
}

// A transfer of the three parties of the copy fails as a time-out once its
// rate has stayed below floor_bytes_per_second for stall_seconds: a dead
// connection, and a drip that a byte now and then would keep alive for
// the whole ceiling, cost an attempt in seconds. No real link of these
// services moves less; one that moves more is never cut short but by the
// ceiling.
constexpr long floor_bytes_per_second = 1024;
constexpr long stall_seconds = 30;
constexpr long ceiling_seconds = 3600;

constexpr int unsent_ceiling = 128 * 1024;

int socket_options(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) limit_unsent_bytes(socket);
  return CURL_SOCKOPT_OK;
}

struct profile {
  long connect_timeout;
  long total_timeout;
  long stall_timeout;  // 0: none, the whole-transfer limit alone
  bool accept_encoding;
  bool post;
  failure_point point;
};

// Shared by all four profiles; rows in the order the options are set.
http_handle_ptr make_handle(const profile& settings,
                            std::initializer_list<std::string> header_lines) {
  CURL* easy = fails_here(settings.point) ? nullptr : curl_easy_init();
  if (easy == nullptr) return nullptr;
  auto handle = std::make_unique<http_handle>();
  handle->easy.reset(easy);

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
  // No target until a call sets one: libcurl's default would be stdout.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, time_limit_ms(settings.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, time_limit_ms(settings.total_timeout));
  if (settings.stall_timeout > 0) {
    // libcurl's speed is taken over the last five seconds, so a transfer
    // that stops fails up to five seconds later.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, floor_bytes_per_second);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, time_limit_ms(settings.stall_timeout) / 1000);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_options);
  }
  if (!restrict_protocols(easy)) return nullptr;
  if (!trust_ca_file(easy)) return nullptr;
  return handle;
}

}  // namespace

void limit_unsent_bytes(curl_socket_t socket) {
  // A system without the option keeps its own buffer.
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_ceiling, sizeof unsent_ceiling);
}

void limit_total_time(http_handle* handle, long seconds) {
  curl_easy_setopt(easy_of(handle), CURLOPT_TIMEOUT_MS, time_limit_ms(seconds));
}

namespace {
// libcurl's progress callback: called while a transfer runs, about once a
// second at the least even when nothing moves; non-zero aborts it.
int abort_when_stopped(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_signal.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}
int abort_when_workers_stop(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* handle = static_cast<http_handle*>(data);
  if (!handle->run->workers_stopping()) return 0;
  stop_grace* shield = handle->grace;
  if (shield == nullptr) return 1;
  double now = microtime();
  if (shield->heard < 0) {
    shield->heard = now;
    log_at(priority::warning, "%s", shield->note);
  }
  return (now - shield->heard) * 1000 >= static_cast<double>(shield->grace_ms) ? 1 : 0;
}
}  // namespace

finish_despite_stop::finish_despite_stop(http_handle* handle, long grace_seconds, const char* note)
    : handle_(handle), state_{time_limit_ms(grace_seconds), note} {
  if (handle_ != nullptr) handle_->grace = &state_;
}

finish_despite_stop::~finish_despite_stop() {
  if (handle_ != nullptr) handle_->grace = nullptr;
}

void abort_on_workers_stop(http_handle* handle, const run_state& run) {
  CURL* easy = easy_of(handle);
  if (handle != nullptr) handle->run = &run;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abort_when_workers_stop);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, handle);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void abort_on_stop(http_handle* handle, bool on) {
  CURL* easy = easy_of(handle);
  curl_xferinfo_callback callback = on ? abort_when_stopped : nullptr;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, callback);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, on ? 0L : 1L);
}

// Laid out by hand: the figures of each profile stay on one line.
// clang-format off
http_handle_ptr curl_init_openstreetcam() {
  // "Expect:" saves the 100-continue round trip before every upload.
  return make_handle(
      {30, ceiling_seconds, stall_seconds, false, false, failure_point::openstreetcam_handle},
      {"Connection: keep-alive", "Expect:"});
}

http_handle_ptr curl_init_downloader() {
  // "Accept:" drops libcurl's default Accept header on image downloads.
  http_handle_ptr handle = make_handle(
      {30, ceiling_seconds, stall_seconds, false, false, failure_point::downloader_handle},
      {"Connection: keep-alive", "Accept:"});
  // Its addresses come from a reply, not from the build.
  if (handle != nullptr) guard_addresses(handle.get());
  return handle;
}

http_handle_ptr curl_init_mapillary(const std::string& token) {
  return make_handle(
      {30, ceiling_seconds, stall_seconds, true, false, failure_point::mapillary_handle},
      {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "Connection: keep-alive",
       "Authorization: Bearer " + token});
}

// clang-format on

http_handle_ptr curl_init_backend() {
  return make_handle({10, 30, 0, false, true, failure_point::backend_handle},
                     {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                      "Connection: keep-alive"});
}

}  // namespace quorvel
