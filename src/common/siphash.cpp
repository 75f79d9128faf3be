/*
 * Implements SipHash-1-3 with a zero key in two forms: a one-shot hash over a contiguous message,
 * which may be preceded by one 8-byte word, and an incremental hasher. Both use SipState's rounds.
 * The incremental class keeps the four state words in its own fields and copies them into a
 * SipState for each compressed word. It buffers partial words in tail_ and counts bytes in total_,
 * so finish() builds the same last block as the one-shot path. Writes split at any point give the
 * same digest as hashing the joined bytes.
 */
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
  // The prefix goes in as the first block, so the word loop can read data in place without copying
  // it into a joined buffer.
  if (prefix_len == 8) s.compress(load_le(prefix));
  for (; n >= 8; p += 8, n -= 8) s.compress(load_le(p));
  // The last block holds the low byte of the total length in its top byte and the 0..7 leftover
  // bytes below it. For example, an 8-byte prefix with 13 text bytes puts 21 on top and 5 leftover
  // bytes below.
  std::uint64_t last = total << 56;
  for (std::size_t i = 0; i < n; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return s.finish(last);
}

}  // namespace

std::uint64_t siphash13(std::string_view data) { return hash_message(nullptr, 0, data); }

std::uint64_t shard_content_hash(std::string_view text) {
  char prefix[8];
  std::uint64_t len = text.size();
  // The length is written as little-endian bytes whatever the host: 300 gives 0x2c, 0x01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return hash_message(prefix, 8, text);
}

void SipHasher13::take_word(std::uint64_t m) {
  // The state is copied in, compressed and copied back, so SipState stays the single
  // implementation of the round.
  SipState s{v0_, v1_, v2_, v3_};
  s.compress(m);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write_u8(std::uint8_t b) {
  // The byte lands at position total_ mod 8 of the pending word, and the eighth byte completes the
  // word, which is then compressed.
  tail_ |= static_cast<std::uint64_t>(b) << (8 * (total_ & 7));
  ++total_;
  if ((total_ & 7) == 0) {
    take_word(tail_);
    tail_ = 0;
  }
}

void SipHasher13::write_u64_le(std::uint64_t v) {
  const unsigned fill = static_cast<unsigned>(total_ & 7);
  if (fill == 0) {
    take_word(v);
    total_ += 8;
    return;
  }
  // With fill pending bytes (1..7), the low 8-fill bytes of v complete that word and its high fill
  // bytes become the new tail. With fill 3, five bytes finish the word and three are kept. Because
  // fill is never 0 here, both shifts stay below 64.
  take_word(tail_ | (v << (8 * fill)));
  tail_ = v >> (8 * (8 - fill));
  total_ += 8;
}

void SipHasher13::write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // Bytes are fed one at a time until a word boundary, so the next loop can load whole words
  // straight from the input.
  while (n > 0 && (total_ & 7) != 0) {
    write_u8(static_cast<std::uint8_t>(*p++));
    --n;
  }
  for (; n >= 8; p += 8, n -= 8) {
    take_word(load_le(p));
    total_ += 8;
  }
  for (; n > 0; --n) write_u8(static_cast<std::uint8_t>(*p++));
}

std::uint64_t SipHasher13::finish() const {
  SipState s{v0_, v1_, v2_, v3_};
  // This builds the same last block as hash_message. Working on a copy leaves the hasher usable
  // for further writes.
  return s.finish(tail_ | (total_ << 56));
}

}  // namespace ostrel::common
