// The command line, read into the request of one run: what the run is to
// copy, or the answer to give without running (usage, --version, --help,
// a refusal).
#pragma once

#include <optional>
#include <string>

#include "core/state.hpp"

namespace quorvel {

// Set when the process ends without a run: its exit status, and the text
// for standard output.
struct command_line {
  std::optional<int> status;
  std::string output;
};

// Reads argv into request and blanks the two tokens in argv, so that
// process listings stop showing them; touches nothing else.
command_line read_command_line(int argc, char** argv, run_request& request);

}  // namespace quorvel
