// The command line, read into the request of one run: what the run is to
// copy, or the answer to give without running (usage, --version, --help,
// a refusal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// What the seven arguments ask for, each checked for its form.
struct run_request {
  std::string mapillary_client_id;
  std::string mapillary_key;
  std::string mapillary_sequence;
  std::string openstreetcam_key;
  std::string task_id;
  std::optional<std::string> openstreetcam_sequence;  // 6th; empty: a new sequence
  std::optional<int32_t> resume_from;                 // 7th; only with a 6th
};

struct command_line {
  // Set when the process ends without a run: its exit status, and the text
  // for standard output.
  std::optional<int> status;
  std::string output;
  run_request request;
};

// Reads argv and blanks the two tokens in it, so that process listings stop
// showing them; touches nothing else.
command_line read_command_line(int argc, char** argv);

}  // namespace quorvel
