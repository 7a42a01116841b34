// The model reply walk and the attribute reader behind it, over a table of
// three entries whose keys look like the service's.
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "source/parse.hpp"
#include "source/source.hpp"

namespace {

const char* keys[] = {"LwrHXqFRN_pszCopTKHF_Q", "Aufjv2hdCKwg9LySWWVSwg", "-EVZ1tp-PmrwtqhSwdW9fQ"};

void fresh_table() {
  quorvel::images.reset(new quorvel::image_entry[3]());
  for (int i = 0; i < 3; ++i) std::strcpy(quorvel::images[i].key, keys[i]);
  quorvel::progress_images_discovered = 3;
  quorvel::progress_images_uploaded = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet_logging();
  std::string body = as_text(data, size);
  fresh_table();
  const int32_t indices[] = {0, 1, 2};
  quorvel::mapillary_read_links_reply(body.c_str(), indices, 3);
  for (int i = 0; i < 3; ++i) {
    const quorvel::image_entry& e = quorvel::images[i];
    if (e.original_url[sizeof e.original_url - 1] != '\0' ||
        e.captured_at[sizeof e.captured_at - 1] != '\0')
      __builtin_trap();
  }
  // The attribute reader on its own, with the object as long as the input.
  fresh_table();
  quorvel::mapillary_parse_metadata(body.c_str(), std::strlen(body.c_str()), 1);
  return 0;
}
