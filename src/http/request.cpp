#include <cstdarg>
#include <cstdio>
#include <new>

#include "core/failure_points.hpp"
#include "http/handles.hpp"

namespace quorvel {

int curl_post(http_handle* handle, const std::string& url, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string body(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(body.data(), body.size() + 1, format, args);
  va_end(args);

  CURL* easy = easy_of(handle);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  int result = curl_perform(handle);
  // The body dies with this call; leave no pointer to it behind.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  return result;
}

CURLcode curl_perform(http_handle* handle) {
  if (handle == nullptr) return curl_easy_perform(nullptr);
  handle->error[0] = '\0';
  return curl_easy_perform(handle->easy.get());
}

std::string curl_failure_text(const http_handle* handle, int result) {
  std::string text = handle == nullptr ? std::string() : std::string(handle->error);
  // Some messages end in a line break; a log line carries its own.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(static_cast<CURLcode>(result));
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
  return append_reply(*static_cast<std::string*>(target), bytes, size * count, api_reply_ceiling);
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
