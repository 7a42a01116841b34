#include "destination/parse.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "core/system.hpp"

namespace quorvel {

namespace {

constexpr size_t sequence_id_capacity = 32;  // openstreetcam_sequence_id

// The members of the first status object of a JSON object text, between
// its braces; nothing when the body is no object or holds none. Strings
// are stepped over, so a brace inside a message does not end it.
std::optional<std::string_view> status_object(const char* body) {
  const char* at = body;
  while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n') ++at;
  if (*at != '{') return std::nullopt;
  const char* start = strstr_right(at, "\"status\":{");
  if (start == nullptr) return std::nullopt;
  int depth = 0;
  bool in_text = false;
  for (const char* c = start; *c != '\0'; ++c) {
    if (in_text) {
      if (*c == '\\' && c[1] != '\0') ++c;
      else if (*c == '"') in_text = false;
    } else if (*c == '"') {
      in_text = true;
    } else if (*c == '{') {
      ++depth;
    } else if (*c == '}' && depth-- == 0) {
      return std::string_view(start, static_cast<size_t>(c - start));
    }
  }
  return std::nullopt;  // cut short
}

// Whether the members hold "apiCode" with the code, as 600 or "600".
bool has_api_code(std::string_view members, std::string_view code) {
  constexpr std::string_view name = "\"apiCode\":";
  for (size_t at = members.find(name); at != std::string_view::npos;
       at = members.find(name, at + 1)) {
    if (at != 0 && members[at - 1] != ',') continue;  // inside another member
    std::string_view value = members.substr(at + name.size());
    bool quoted = !value.empty() && value.front() == '"';
    if (quoted) value.remove_prefix(1);
    if (value.substr(0, code.size()) != code) continue;
    value.remove_prefix(code.size());
    if (quoted) return !value.empty() && value.front() == '"';
    return value.empty() || value.front() == ',';
  }
  return false;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

}  // namespace

bool confirms_success(const char* body) {
  std::optional<std::string_view> members = status_object(body);
  return members && has_api_code(*members, "600");
}

sequence_reply read_sequence_id(const char* body, std::string& id) {
  const char* start = strstr_right(body, "\"sequence\":{\"id\":\"");
  if (start == nullptr) return sequence_reply::invalid_json;
  const char* end = std::strchr(start, '"');
  if (end == nullptr || end == start) return sequence_reply::parse_failure;
  auto length = static_cast<size_t>(end - start);
  if (length >= sequence_id_capacity) return sequence_reply::too_long_id;
  // A continuation names the sequence and the index as two figures; an id
  // with a blank in it would split there.
  if (!all_digits(std::string_view(start, length))) return sequence_reply::not_digits;
  if (!confirms_success(body)) return sequence_reply::unconfirmed;
  id.assign(start, end);
  return sequence_reply::created;
}

upload_reply classify_upload(long status, const char* body) {
  if (status == 200)
    return confirms_success(body) ? upload_reply::stored : upload_reply::unconfirmed;
  if (status != 400) return upload_reply::failed;
  std::optional<std::string_view> members = status_object(body);
  if (members && has_api_code(*members, "660") &&
      members->find("You are not allowed to add a duplicate entry") != std::string_view::npos)
    return upload_reply::duplicate;
  return upload_reply::failed;
}

}  // namespace quorvel
