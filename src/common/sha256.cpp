/*
 * Computes SHA-256 digests with OpenSSL's one-shot EVP_Digest, and writes a digest as 64
 * lower-case hex characters.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

namespace ostrel::common {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-256 short of allocation failure.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = sha256(data);
  std::string s;
  s.reserve(64);
  for (auto b : digest) {
    // Each byte becomes two characters, high nibble first, so 0x3f writes "3f".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace ostrel::common
