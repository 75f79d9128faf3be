#include "common/files.hpp"
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>

using namespace ostrel::common;
namespace fs = std::filesystem;

namespace {
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("ostrel_files_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
std::size_t entries(const fs::path& d) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}
}  // namespace

TEST(Files, AtomicWriteReplacesAndReadsBack) {
  auto d = fresh_dir("replace");
  auto p = (d / "model.json").string();
  ASSERT_TRUE(write_file_atomic(p, "old").has_value());
  ASSERT_TRUE(write_file_atomic(p, "new contents").has_value());
  EXPECT_EQ(read_file(p).value(), "new contents");
  EXPECT_EQ(entries(d), 1u);  // no temporary left behind
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u);  // not the 0600 of a bare temporary
  fs::remove_all(d);
}

TEST(Files, FailuresLeaveOldFileAndNoTemporary) {
  auto d = fresh_dir("fail");
  auto p = (d / "model.json").string();
  ASSERT_TRUE(write_file_atomic(p, "keep me").has_value());
  // Target is a folder: rename fails, old content elsewhere untouched, no temp left.
  fs::create_directories(d / "sub");
  auto r = write_file_atomic((d / "sub").string(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("(os error"), std::string::npos);
  EXPECT_EQ(read_file(p).value(), "keep me");
  EXPECT_EQ(entries(d), 2u);
  // Missing folder.
  auto missing = write_file_atomic((d / "nope" / "m.json").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  fs::remove_all(d);
}

TEST(Files, NulBytePathRefused) {
  std::string p("a\0b", 3);
  EXPECT_EQ(write_file_atomic(p, "x").error().display(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_file(p).error().display(), "file name contained an unexpected NUL byte");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
