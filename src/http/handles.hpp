// The four preconfigured HTTP handles, one per remote party; the requests
// made on them are in http/request.hpp.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "core/state.hpp"

namespace quorvel {

struct curl_easy_deleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct curl_slist_deleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct curl_mime_deleter {
  void operator()(curl_mime* form) const { curl_mime_free(form); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;
using curl_mime_ptr = std::unique_ptr<curl_mime, curl_mime_deleter>;

// A TCP connection begun ahead of a handle's first request (http/ahead.hpp).
struct ahead_connection {
  ahead_connection() = default;
  ahead_connection(const ahead_connection&) = delete;
  ahead_connection& operator=(const ahead_connection&) = delete;
  ~ahead_connection();

  int fd = -1;      // connecting or connected; -1 once handed to libcurl or given up
  int handed = -1;  // handed to libcurl, until libcurl has been told it is connected
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
};

// The grace that a finish_despite_stop lends the request in flight.
struct stop_grace {
  long grace_ms;
  const char* note;
  double heard = -1;  // when the request heard the end, on the monotonic clock
};

// An easy handle together with the header list and the error buffer it
// points into. libcurl keeps both addresses, so the whole never moves; the
// handle is declared last and therefore cleaned up first.
struct http_handle {
  http_handle() = default;
  http_handle(const http_handle&) = delete;
  http_handle& operator=(const http_handle&) = delete;

  curl_slist_ptr headers;
  char error[CURL_ERROR_SIZE] = {};         // libcurl's detailed text of a failed transfer
  std::unique_ptr<ahead_connection> ahead;  // its callbacks point here
  // An address of the last request that the downloader would not connect
  // to, with its range (http/address_guard.hpp); empty when none was.
  std::string refused;
  // For a worker's handle (abort_on_workers_stop): the run whose end aborts
  // its requests, and the grace of the finish_despite_stop that lives, if any.
  const run_state* run = nullptr;
  stop_grace* grace = nullptr;
  curl_easy_ptr easy;
};
using http_handle_ptr = std::unique_ptr<http_handle>;

// The easy handle of a possibly absent handle. libcurl answers a request on
// a null easy handle with a bad-argument result, which callers report like
// any transfer failure.
inline CURL* easy_of(http_handle* handle) {
  return handle == nullptr ? nullptr : handle->easy.get();
}

// Profiles; each returns null when libcurl cannot make a handle or cannot
// hold it to HTTP and HTTPS.
http_handle_ptr curl_init_openstreetcam();
http_handle_ptr curl_init_downloader();
http_handle_ptr curl_init_mapillary(const std::string& token);  // the bearer token
http_handle_ptr curl_init_backend();

// Keeps what a connection has not yet sent to 128 KiB. libcurl counts a
// byte as sent once the system has taken it, and the system takes as much
// as its send buffer grows to, megabytes on a path with a deep queue; the
// time a slow uplink then needs to drain it would look like a stall. The
// profiles with a stall limit call it for every connection they open; a
// handle given a socket-options callback of its own must call it there.
void limit_unsent_bytes(curl_socket_t socket);

// Lowers the total time limit of every later request on handle.
void limit_total_time(http_handle* handle, long seconds);

// While on, a stop signal (stop_signal set) aborts the request in flight
// on handle within about a second, and every later one at once; for the
// handles of the main thread, which must hear a stop at once.
void abort_on_stop(http_handle* handle, bool on);

// For a worker's handle: once the workers of run are told to end
// (workers_stop_requested) or a stop signal has come, the request in
// flight on handle is aborted within about a second, and every later one
// at once. run must outlive the handle's requests.
void abort_on_workers_stop(http_handle* handle, const run_state& run);

// For a request on such a handle whose effect the run must learn, as the
// id of a sequence that the service creates: while one lives, the end of
// the workers aborts the request in flight only once grace has passed
// since the request first heard it (the test build divides it, as it does
// the time limits), and the request's own time limits hold meanwhile.
// note is logged when it first hears it.
class finish_despite_stop {
 public:
  finish_despite_stop(http_handle* handle, long grace_seconds, const char* note);
  ~finish_despite_stop();
  finish_despite_stop(const finish_despite_stop&) = delete;
  finish_despite_stop& operator=(const finish_despite_stop&) = delete;

 private:
  http_handle* handle_;
  stop_grace state_;
};

}  // namespace quorvel
