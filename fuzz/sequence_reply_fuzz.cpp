// The answer to a sequence creation.
#include <cstdint>

#include "common.hpp"
#include "destination/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = as_text(data, size);
  std::string id;
  quorvel::sequence_reply kind = quorvel::read_sequence_id(body.c_str(), id);
  // A created reply must carry an id of 1 to 31 characters, so 32 traps; other kinds leave id
  // unchecked.
  if (kind == quorvel::sequence_reply::created && (id.empty() || id.size() > 31)) __builtin_trap();
  return 0;
}
