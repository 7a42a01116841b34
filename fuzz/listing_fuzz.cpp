// The listing reply: marker search, count and the three array scans.
#include <cstdint>

#include "common.hpp"
#include "source/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet_logging();
  std::string body = as_text(data, size);
  if (quorvel::mapillary_parse_image_list(body.c_str())) {
    // Every stored text stays terminated within its field.
    int32_t n = quorvel::progress_images_discovered.load();
    for (int32_t i = 0; i < n; ++i) {
      const quorvel::image_entry& e = quorvel::images[static_cast<size_t>(i)];
      if (e.key[sizeof e.key - 1] != '\0' || e.cas[sizeof e.cas - 1] != '\0' ||
          e.lon[sizeof e.lon - 1] != '\0' || e.lat[sizeof e.lat - 1] != '\0')
        __builtin_trap();
    }
  }
  return 0;
}
