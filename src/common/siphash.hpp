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

}  // namespace ostrel::common
