// SipHash-1-3 with both 64-bit keys zero: one compression round per 8-byte
// block, three finalisation rounds. The same function CPython's hash() of
// bytes uses with PYTHONHASHSEED=0, so stored hashes can be checked from
// Python.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::common {

// The hash of the bytes as they stand.
std::uint64_t siphash13(std::string_view data);

// The hash of the message: the text's length as an 8-byte little-endian
// unsigned integer followed by the text's bytes. Binds shard files and
// rounds to the exact texts they were made from.
std::uint64_t shard_content_hash(std::string_view text);

// The same hash fed piece by piece, for messages assembled from many fields
// (a frame's ids, numbers and arrays) that are never joined in memory.
class SipHasher13 {
 public:
  void write(std::string_view bytes);
  void write_u8(std::uint8_t b);
  // Eight bytes, little-endian whatever the host.
  void write_u64_le(std::uint64_t v);
  // The digest of everything written; the hasher is not changed.
  std::uint64_t finish() const;

 private:
  void take_word(std::uint64_t m);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;   // bytes of the unfinished word, little-endian
  std::uint64_t total_ = 0;  // bytes written so far
};

}  // namespace ostrel::common
