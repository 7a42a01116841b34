#include "run/command_line.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/state.hpp"
#include "core/util.hpp"

namespace quorvel {

namespace {

// The arguments a run reads, by position, named as in the usage text.
constexpr const char* argument_names[] = {
    nullptr,   "mapillary_client_id",    "mapillary_key", "mapillary_sequence", "openstreetcam_key",
    "task_id", "openstreetcam_sequence", "resume_from"};
constexpr int arguments_read = 7;
constexpr size_t sequence_id_length = sizeof run_state::openstreetcam_sequence_id - 1;

std::string usage(const char* program) {
  return format_text(
      "Usage: %s mapillary_client_id mapillary_key mapillary_sequence "
      "openstreetcam_key task_id [openstreetcam_sequence [resume_from]]\r\n",
      program);
}

// "quorvel --help": the usage, then one line for each argument and option.
std::string help(const char* program) {
  return usage(program) +
         format_text(
             "       %s --version\r\n"
             "       %s --help\r\n"
             "Copies one Mapillary sequence into an OpenStreetCam sequence for a lumicart task,\r\n"
             "from a working directory that holds log/.\r\n"
             "  mapillary_client_id     Mapillary API client id\r\n"
             "  mapillary_key           Mapillary bearer token\r\n"
             "  mapillary_sequence      key of the Mapillary sequence to copy\r\n"
             "  openstreetcam_key       OpenStreetCam access token\r\n"
             "  task_id                 lumicart's task id; names log/quorvel_<task_id>.log and "
             "every report\r\n"
             "  openstreetcam_sequence  optional: the OpenStreetCam sequence to continue; empty "
             "creates one\r\n"
             "  resume_from             optional: index of the first image to copy, with a "
             "sequence id\r\n"
             "  --version               prints the version, libcurl's and the three endpoints\r\n"
             "  --help                  prints this text\r\n"
             "Exit statuses, the log, stopping and continuing a run: man quorvel (quorvel(1)).\r\n",
             program, program);
}

// "quorvel --version": what a binary is and where it was built to go; two
// builds for different services package alike.
std::string version() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return format_text(
      "quorvel %s\nlibcurl %s\nMapillary API: %s\nOpenStreetCam API: %s\n"
      "lumicart: %s\n",
      program_version, curl->version, mapillary_api_base().c_str(),
      openstreetcam_api_base().c_str(), backend_url().c_str());
}

// The code point of the white space that starts at text (ASCII space or a
// character of Unicode's White_Space in UTF-8), or 0.
char32_t white_space_at(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(0) == 0x20) return 0x20;
  if (byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return byte(1);
  if (byte(0) == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 0x1680;
  if (byte(0) == 0xE2 && byte(1) == 0x80 &&
      ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 ||
       byte(2) == 0xAF))
    return 0x2000 + (byte(2) - 0x80);
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 0x205F;
  if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 0x3000;
  return 0;
}

// A control character or white space in an argument goes on into a header
// line, a URL, a file name or a report, where it splits or changes what it
// lands in; most often it is the CR of a line copied from a CRLF log, or
// the blank of a pasted key. An argument is named by its position and
// role, never printed: two of them are tokens. E.g.
//   "Argument 6 (openstreetcam_sequence) holds control character 0x0D, can't continue"
//   "Argument 3 (mapillary_sequence) holds white space 0x20, can't continue"
std::string character_refusal(int position, std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F)
      return format_text("Argument %i (%s) holds control character 0x%02X, can't continue\r\n",
                         position, argument_names[position], byte);
    char32_t space = white_space_at(text.substr(at));
    if (space == 0x20)
      return format_text("Argument %i (%s) holds white space 0x20, can't continue\r\n", position,
                         argument_names[position]);
    if (space != 0)
      return format_text("Argument %i (%s) holds white space U+%04X, can't continue\r\n", position,
                         argument_names[position], static_cast<unsigned>(space));
  }
  return {};
}

// A task id becomes part of a path, so it must name one plain file.
bool task_id_is_safe(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos;
}

// Decimal digits only, within a signed 32-bit value: "017" is 17. A sign,
// a blank, trailing text or an empty text is no index.
std::optional<int32_t> read_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

bool is_sequence_id(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Once every argument is read, the tokens leave the argument vector, and so
// do their lengths: blanks as long as a token would tell it. The arguments
// are written again as one text, blanks between them (no argument holds
// one) and each token as "***", into the room the vector took. Its last
// byte is then no zero, and the kernel shows the text up to its first zero,
// as for a process that set its own title, never the rest of the room.
void hide_tokens(int argc, char** argv) {
  char* start = argv[0];
  for (int i = 1; i < argc; ++i)
    if (argv[i] != argv[i - 1] + std::strlen(argv[i - 1]) + 1) {
      // A vector laid out otherwise keeps its layout; the tokens go all the same.
      std::memset(argv[2], '*', std::strlen(argv[2]));
      std::memset(argv[4], '*', std::strlen(argv[4]));
      return;
    }
  size_t room = static_cast<size_t>(argv[argc - 1] + std::strlen(argv[argc - 1]) + 1 - start);
  std::string shown = argv[0];
  for (int i = 1; i < argc; ++i) {
    shown += ' ';
    shown += i == 2 || i == 4 ? "***" : argv[i];
  }
  // Tokens shorter than their blanks cut the end off.
  shown.resize(std::min(shown.size(), room - 2));
  std::memset(start, ' ', room);
  std::memcpy(start, shown.data(), shown.size());
  start[shown.size()] = '\0';
}

// The refusals of the arguments' forms, one line each; empty when the run
// may go ahead.
std::string form_refusals(int argc, char** argv, run_request& request) {
  std::string refused;
  if (!task_id_is_safe(request.task_id))
    refused += format_text("Task id \"%s\" must not be empty nor hold \"/\", can't continue\r\n",
                           printable(request.task_id).c_str());
  if (argc > 6) {
    request.openstreetcam_sequence = argv[6];
    if (request.openstreetcam_sequence->size() > sequence_id_length)
      refused += format_text(
          "Argument 6 (openstreetcam_sequence) is %zu bytes long, but a "
          "sequence id has at most %zu, can't continue\r\n",
          request.openstreetcam_sequence->size(), sequence_id_length);
    // The service's ids are figures; a continuation given anything else
    // would retry a sequence that does not exist. Empty creates one.
    else if (!is_sequence_id(*request.openstreetcam_sequence))
      refused += format_text(
          "Argument 6 (openstreetcam_sequence) is \"%s\", not a sequence id of decimal "
          "digits, can't continue\r\n",
          printable(*request.openstreetcam_sequence).c_str());
  }
  if (argc > 7) {
    request.resume_from = read_index(argv[7]);
    if (!request.resume_from)
      refused += format_text(
          "Argument 7 (resume_from) is \"%s\", not a whole number from 0 to "
          "2147483647, can't continue\r\n",
          printable(argv[7]).c_str());
    // A resume index skips images of the sequence it continues; skipped in
    // a new sequence, they would be missing from it for good.
    else if (*request.resume_from > 0 && request.openstreetcam_sequence->empty())
      refused += format_text(
          "Argument 7 (resume_from) is %i, but argument 6 "
          "(openstreetcam_sequence) is empty: a continuation needs its "
          "sequence id, can't continue\r\n",
          *request.resume_from);
  }
  return refused;
}

}  // namespace

command_line read_command_line(int argc, char** argv, run_request& request) {
  command_line line;
  const char* program = argc > 0 ? argv[0] : "quorvel";
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    line.status = 0;
    line.output = version();
    return line;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    line.status = 0;
    line.output = help(program);
    return line;
  }
  if (argc < 6) {
    line.status = 1;
    line.output = usage(program);
    return line;
  }

  request.mapillary_client_id = argv[1];
  request.mapillary_key = argv[2];
  request.mapillary_sequence = argv[3];
  request.openstreetcam_key = argv[4];
  request.task_id = argv[5];

  // Arguments after the 7th are not read, nor checked.
  std::string refused;
  for (int position = 1; position < argc && position <= arguments_read; ++position)
    refused += character_refusal(position, position == 2   ? request.mapillary_key
                                           : position == 4 ? request.openstreetcam_key
                                                           : std::string(argv[position]));
  if (refused.empty()) refused = form_refusals(argc, argv, request);
  hide_tokens(argc, argv);
  if (!refused.empty()) {
    line.status = 1;
    line.output = std::move(refused);
  }
  return line;
}

}  // namespace quorvel
