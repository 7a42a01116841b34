// The digest by which stand-ins keep what they were sent: a long rehearsal
// holds no photos, and what was stored is still checked byte for byte
// against what was served.
#pragma once

#include <string>
#include <string_view>

namespace standin {

// SHA-256 of the bytes, in hexadecimal.
std::string digest_of(std::string_view bytes);

}  // namespace standin
