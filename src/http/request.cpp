#include "http/request.hpp"

#include <cstdarg>
#include <memory>
#include <new>
#include <string>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/util.hpp"

namespace quorvel {

CURLcode curl_post(http_handle* handle, const std::string& url, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string body = format_text_v(format, args);
  va_end(args);

  CURL* easy = easy_of(handle);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode result = curl_perform(handle);
  // The body dies with this call; leave no pointer to it behind.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  return result;
}

CURLcode curl_perform(http_handle* handle) {
  if (handle == nullptr) return curl_easy_perform(nullptr);
  handle->error[0] = '\0';
  handle->refused.clear();
  return curl_easy_perform(handle->easy.get());
}

namespace {
struct url_deleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct text_deleter {
  void operator()(char* text) const { curl_free(text); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

text_ptr url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return nullptr;
  return text_ptr(text);
}
}  // namespace

std::optional<peer> peer_of_address(const char* address) {
  std::unique_ptr<CURLU, url_deleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK) return std::nullopt;
  text_ptr host = url_part(url.get(), CURLUPART_HOST, 0);
  text_ptr port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  return peer{host.get(), port.get()};
}

namespace {

// Host and port of the address that the handle's last request went to;
// empty when there is none. Taken from the address rather than from the
// connection, so that a request that failed before it connected has them
// too; the path, the query and any user part stay out.
peer peer_of(const http_handle* handle) {
  if (handle == nullptr || !handle->easy) return {};
  char* address = nullptr;
  if (curl_easy_getinfo(handle->easy.get(), CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK ||
      address == nullptr || *address == '\0')
    return {};
  return peer_of_address(address).value_or(peer{});
}

// Whether libcurl's own text already names the peer, as in "Failed to
// connect to 127.0.0.1 port 8080 after 0 ms: ...".
bool names_peer(const std::string& text, const peer& to) {
  std::string host = to.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return text.find(host) != std::string::npos &&
         (text.find(" port " + to.port) != std::string::npos ||
          text.find(":" + to.port) != std::string::npos);
}

}  // namespace

// e.g. "Operation timed out after 30001 milliseconds with 0 bytes received
// (127.0.0.1:8080)"
std::string curl_failure_text(const http_handle* handle, int result) {
  if (handle != nullptr && !handle->refused.empty() && result == CURLE_COULDNT_CONNECT) {
    // libcurl's own text would only say that it could not connect.
    std::string text = "Address " + handle->refused;
    peer to = peer_of(handle);
    if (!to.host.empty()) text += " (" + to.host + ":" + to.port + ")";
    return text;
  }
  std::string text = handle == nullptr ? std::string() : std::string(handle->error);
  // Some messages end in a line break; a log line carries its own.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(static_cast<CURLcode>(result));
  peer to = peer_of(handle);
  if (!to.host.empty() && !names_peer(text, to)) text += " (" + to.host + ":" + to.port + ")";
  return text;
}

size_t append_reply(std::string& text, const char* bytes, size_t length, size_t ceiling) noexcept {
  if (length > ceiling || text.size() > ceiling - length) return 0;
  try {
    if (fails_here(failure_point::reply)) throw std::bad_alloc();
    text.append(bytes, length);
  } catch (...) {
    return 0;
  }
  return length;
}

size_t curl_callback(char* bytes, size_t size, size_t count, void* target) {
  if (target == nullptr) return 0;
  return append_reply(*static_cast<std::string*>(target), bytes, size * count, api_reply_ceiling);
}

bool status_is_ok(long status) { return status == 200; }

call_result remote_call(http_handle* handle, std::string& body, const call_texts& texts,
                        const std::function<CURLcode()>& perform, const status_check& accepted) {
  body.clear();
  CURL* easy = easy_of(handle);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode result = perform();
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  bool failure_left = !texts.failure.empty();
  if (result != CURLE_OK) {
    // Only the stop's callback aborts a transfer.
    int stop = stop_signal.load(std::memory_order_relaxed);
    std::string abandoned = result == CURLE_ABORTED_BY_CALLBACK && stop != 0
                                ? format_text(", request abandoned for the stop by signal %i", stop)
                                : std::string();
    // A request cut short by the end of the run was given up, not failed.
    log_at(result == CURLE_ABORTED_BY_CALLBACK ? priority::warning : priority::err,
           "%s Curl returned: %s%s\r\n", texts.tag, curl_failure_text(handle, result).c_str(),
           abandoned.c_str());
    if (!failure_left) return {};
    return {0, format_text("%s, curl error %i", texts.failure.c_str(), static_cast<int>(result))};
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (accepted(status)) return {status, {}};
  log_at(priority::err, "%s Server returned code: %li%s\r\n", texts.tag, status,
         texts.subject.c_str());
  if (texts.refused_body_logged)
    log_at(priority::err, "%s Server said: %s\r\n", texts.tag, printable_excerpt(body).c_str());
  if (!failure_left) return {};
  return {0, format_text("%s, server returned code %li", texts.failure.c_str(), status)};
}

std::string url_escape(std::string_view text) {
  if (text.empty()) return {};
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

}  // namespace quorvel
