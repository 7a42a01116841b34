// The answers to a photo upload and to a progress report. The first two
// bytes choose the status; the rest is the body.
#include <cstdint>

#include "common.hpp"
#include "destination/parse.hpp"
#include "run/progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  long statuses[] = {200, 400, 500, 502, 201, 404, 301, 0};
  long status = statuses[data[0] % 8];
  std::string body = as_text(data + 2, size - 2);
  quorvel::upload_reply kind = quorvel::classify_upload(status, body.c_str());
  if (kind == quorvel::upload_reply::duplicate && status != 400) __builtin_trap();
  if (kind == quorvel::upload_reply::stored && status != 200) __builtin_trap();
  if (quorvel::backend_acknowledged(status, body.c_str()) &&
      (status != 200 || body.rfind("OK", 0) != 0))
    __builtin_trap();
  return 0;
}
