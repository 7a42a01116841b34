/*
 * Hashes a byte string with OpenSSL's SHA-256 and returns 64 lowercase hex digits, high nibble
 * first, so a byte of 10 gives "0a"; a failed hash throws.
 */
#include "standins/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace standin {

std::string digest_of(std::string_view bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[sum[i] >> 4];
    text += hex[sum[i] & 15];
  }
  return text;
}

}  // namespace standin
