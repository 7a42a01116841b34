// The listing reply: marker search, count and the three array scans.
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "source/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = as_text(data, size);
  // Low enough for inputs of the fuzzer's size to pass it.
  constexpr int32_t ceiling = 1000;
  quorvel::listing_reply reply = quorvel::read_listing(body.c_str(), ceiling);
  if (reply.fault == quorvel::listing_fault::too_many && reply.count <= ceiling) __builtin_trap();
  if (reply.fault != quorvel::listing_fault::none) {
    if (!reply.images.empty()) __builtin_trap();
    return 0;
  }
  // As many images as counted, each text terminated within its field.
  if (reply.count < 1 || reply.count > ceiling ||
      reply.images.size() != static_cast<size_t>(reply.count))
    __builtin_trap();
  for (const quorvel::listed_image& image : reply.images)
    if (image.key[sizeof image.key - 1] != '\0' || image.cas[sizeof image.cas - 1] != '\0' ||
        image.lon[sizeof image.lon - 1] != '\0' || image.lat[sizeof image.lat - 1] != '\0')
      __builtin_trap();
  return 0;
}
