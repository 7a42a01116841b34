// The requests made on the handles of http/handles.hpp: performing one,
// posting a form, reading the outcome of a remote call, and the write
// callback that collects every reply.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/handles.hpp"

namespace quorvel {

// Host and port of an address; the port is the scheme's own when the
// address names none. Nothing when it cannot be read.
struct peer {
  std::string host;  // "127.0.0.1", "[::1]", "a.mapillary.com"
  std::string port;  // "8080"
};
std::optional<peer> peer_of_address(const char* address);

// Performs the request set up on handle, its error buffer emptied first, so
// that a text found there afterwards belongs to this transfer.
CURLcode curl_perform(http_handle* handle);

// The text for a failed transfer on handle: libcurl's detailed message when
// the transfer left one (it names the address, the certificate problem),
// else libcurl's short text for result; then, where the message does not
// name them, the host and port that the request went to, as " (host:port)".
std::string curl_failure_text(const http_handle* handle, int result);

// Formats a form body and POSTs it to url; returns libcurl's result code.
// The caller sets the write target and reads the response code; most go
// through remote_call, which does both.
CURLcode curl_post(http_handle* handle, const std::string& url, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Ceilings of a reply body, far above anything the services send: one that
// would pass its ceiling ends as a failed transfer.
inline constexpr size_t api_reply_ceiling = size_t{64} << 20;
inline constexpr size_t image_file_ceiling = size_t{256} << 20;

// Appends a block of a reply to text and returns length; returns 0, which
// makes libcurl abort the transfer with a write error, when text would pass
// ceiling or memory runs out. Nothing may be thrown through libcurl.
size_t append_reply(std::string& text, const char* bytes, size_t length, size_t ceiling) noexcept;

// Write callback of every profile: appends every block to the std::string
// behind target, up to api_reply_ceiling; with no target set it fails the
// transfer rather than write anywhere.
size_t curl_callback(char* bytes, size_t size, size_t count, void* target);

// Percent-encoding for values going into a URL query or a form body.
std::string url_escape(std::string_view text);

// How a remote call is told when it fails: the tag that starts its log
// lines and the failure text it hands back. An empty failure hands back
// none; refused_body_logged false leaves out the body of a refused reply.
struct call_texts {
  const char* tag;      // "[sequence_create]"
  std::string failure;  // "Failed to create sequence"
  bool refused_body_logged = true;
  std::string subject = {};  // " for image 3", after a refused status
};

// Whether a reply's status counts as an answer; by default only 200.
using status_check = std::function<bool(long status)>;
bool status_is_ok(long status);

// What a remote call came to: the status of an accepted reply, or 0 and
// the failure text for the caller to use.
struct call_result {
  long status = 0;
  std::string failure;  // empty when accepted, or when call_texts names no failure
};

// One remote call. body is emptied and made the handle's write target;
// perform sets up and performs the request and returns libcurl's result;
// then the target is unset again, so that no handle keeps pointing at a
// string that is gone. A failed transfer logs "<tag> Curl returned: <text>"
// (one aborted for a stop says so) and hands back "<failure>, curl error
// <code>"; a status that accepted refuses logs "<tag> Server returned code:
// <status><subject>", then "<tag> Server said: <body>", and hands back
// "<failure>, server returned code <status>".
call_result remote_call(http_handle* handle, std::string& body, const call_texts& texts,
                        const std::function<CURLcode()>& perform,
                        const status_check& accepted = status_is_ok);

}  // namespace quorvel
