// The model reply walk and the image object reader behind it, for three
// keys that look like the service's.
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "source/parse.hpp"

namespace {

const char* const keys[] = {"LwrHXqFRN_pszCopTKHF_Q", "Aufjv2hdCKwg9LySWWVSwg",
                            "-EVZ1tp-PmrwtqhSwdW9fQ"};

// Every image read fits its field of the image table.
void check(const quorvel::image_links& image) {
  if (image.original_url.size() > 255 || image.captured_at.size() > 31) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = as_text(data, size);
  quorvel::links_reply reply = quorvel::read_links_reply(body.c_str(), keys);
  bool whole = reply.failure.fault == quorvel::links_fault::none;
  // All three when nothing failed, those before the failure otherwise.
  if (whole ? reply.images.size() != 3 : reply.images.size() >= 3) __builtin_trap();
  for (const quorvel::image_links& image : reply.images) check(image);
  // The object reader on its own, with the object as long as the input.
  quorvel::image_links image;
  quorvel::links_failure failure = quorvel::read_image_object(body.c_str(),
                                                              std::strlen(body.c_str()), image);
  if (failure.fault == quorvel::links_fault::none) check(image);
  return 0;
}
