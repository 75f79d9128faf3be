#include "common/siphash.hpp"

#include <bit>
#include <cstring>

namespace ostrel::common {

namespace {

// The hash state; bytes are taken in little-endian order whatever the host.
struct SipState {
  // "somepseudorandomlygeneratedbytes" xor a zero key.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finish(std::uint64_t last) {
    compress(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const char* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

// Hashes `prefix_len` leading bytes of `prefix` (0 or 8) followed by `data`,
// without building the joined message.
std::uint64_t hash_message(const char* prefix, std::size_t prefix_len, std::string_view data) {
  SipState s;
  const std::uint64_t total = prefix_len + data.size();
  const char* p = data.data();
  std::size_t n = data.size();
  if (prefix_len == 8) s.compress(load_le(prefix));
  for (; n >= 8; p += 8, n -= 8) s.compress(load_le(p));
  std::uint64_t last = total << 56;
  for (std::size_t i = 0; i < n; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return s.finish(last);
}

}  // namespace

std::uint64_t siphash13(std::string_view data) { return hash_message(nullptr, 0, data); }

std::uint64_t shard_content_hash(std::string_view text) {
  char prefix[8];
  std::uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return hash_message(prefix, 8, text);
}

}  // namespace ostrel::common
