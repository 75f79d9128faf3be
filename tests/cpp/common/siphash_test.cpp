#include "common/files.hpp"
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel::common;
namespace fs = std::filesystem;

namespace {

struct SipVector {
  std::size_t length;
  std::uint64_t seed;
  std::uint64_t plain;
  std::uint64_t prefixed;
};

constexpr SipVector kSipVectors[] = {
#include "siphash_vectors.inc"
};

// The byte stream the vector table was generated from (xorshift64).
std::string vector_bytes(std::size_t n, std::uint64_t seed) {
  std::uint64_t x = seed != 0 ? seed : 1;
  std::string out(n, '\0');
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace

TEST(SipHash, MatchesCPythonOnBothForms) {
  for (const auto& v : kSipVectors) {
    const std::string bytes = vector_bytes(v.length, v.seed);
    EXPECT_EQ(siphash13(bytes), v.plain) << "length " << v.length;
    EXPECT_EQ(shard_content_hash(bytes), v.prefixed) << "length " << v.length;
  }
}

TEST(SipHash, KnownTexts) {
  EXPECT_EQ(shard_content_hash("abc"), 5378393838603134665ULL);
  // The prefixed form is the plain hash of the joined message.
  const std::string text = "graph transformer shard";
  std::string joined(8, '\0');
  for (int i = 0; i < 8; ++i) joined[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  EXPECT_EQ(shard_content_hash(text), siphash13(joined + text));
  EXPECT_EQ(shard_content_hash(""), siphash13(std::string(8, '\0')));
}

TEST(Files, AtomicWriteCreatesMissingParents) {
  const fs::path root = fs::temp_directory_path() / ("ostrel_parents_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path target = root / "a" / "b" / "checkpoint.json";
  ASSERT_TRUE(write_file_atomic_creating_parents(target.string(), "{}").has_value());
  EXPECT_EQ(read_file(target.string()).value(), "{}");
  // Existing folders are fine; the file is replaced.
  ASSERT_TRUE(write_file_atomic_creating_parents(target.string(), "[1]").has_value());
  EXPECT_EQ(read_file(target.string()).value(), "[1]");
  // A plain file standing where a folder must go fails without writing.
  const fs::path blocked = root / "a" / "b" / "checkpoint.json" / "x.json";
  auto r = write_file_atomic_creating_parents(blocked.string(), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(read_file(target.string()).value(), "[1]");
  // A NUL byte is refused before any folder is made.
  EXPECT_FALSE(write_file_atomic_creating_parents(std::string("bad\0name", 8), "{}").has_value());
  fs::remove_all(root);
}
