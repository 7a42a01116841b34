// What an operation came to, handed up to its caller: the caller, not the
// operation, decides what of it enters the run's failure text.
#pragma once

#include <string>
#include <utility>

namespace quorvel {

struct outcome {
  bool ok = true;
  std::string
      failure;  // why it failed, e.g. "Failed to upload image 3, curl error 7"; may be empty
  bool given_up = false;  // every attempt used up, not cut short by the end of the run

  static outcome done() { return {}; }
  static outcome failed(std::string text) { return {false, std::move(text), false}; }
  explicit operator bool() const { return ok; }
};

}  // namespace quorvel
