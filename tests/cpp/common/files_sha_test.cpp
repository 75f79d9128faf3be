#include "common/files.hpp"
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

TEST(Files, SymlinksModesAndLongNames) {
  auto d = fresh_dir("special");
  // A link is followed: the file it names is replaced, the link stays.
  auto real = (d / "real.json").string(), link = (d / "link.json").string();
  ASSERT_TRUE(write_file_atomic(real, "one").has_value());
  fs::create_symlink("real.json", link);
  ASSERT_TRUE(write_file_atomic(link, "two").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real).value(), "two");
  // A dangling link creates its target.
  fs::create_symlink("made.json", d / "dangling.json");
  ASSERT_TRUE(write_file_atomic((d / "dangling.json").string(), "three").has_value());
  EXPECT_EQ(read_file((d / "made.json").string()).value(), "three");
  // An existing file keeps its permission bits; one we may not write is refused.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(real, "four").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(real.c_str(), 0440), 0);
    auto refused = write_file_atomic(real, "five");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EACCES);
    EXPECT_FALSE(refused.error().while_writing);
    EXPECT_EQ(read_file(real).value(), "four");
  }
  // Names up to NAME_MAX bytes can be saved to; longer ones are refused.
  for (std::size_t len : {245u, 250u, 255u}) {
    auto p = (d / std::string(len, 'n')).string();
    ASSERT_TRUE(write_file_atomic(p, "long").has_value()) << len;
    EXPECT_EQ(read_file(p).value(), "long");
  }
  auto too_long = write_file_atomic((d / std::string(256, 'n')).string(), "x");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, ENAMETOOLONG);
  // Nothing but the files written is left in the folder.
  EXPECT_EQ(entries(d), 7u);
  fs::remove_all(d);
}

TEST(Files, SpecialFilesAreWrittenInPlace) {
  auto d = fresh_dir("devices");
  // A device node is written, not replaced; a failed write is a writing error.
  ASSERT_TRUE(write_file_atomic("/dev/null", "discarded").has_value());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  if (fs::exists("/dev/full")) {
    auto full = write_file_atomic("/dev/full", "no room");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, ENOSPC);
    EXPECT_TRUE(full.error().while_writing);
  }
  // A FIFO without a reader fails at once instead of waiting for one.
  auto fifo = (d / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto no_reader = write_file_atomic(fifo, "x");
  ASSERT_FALSE(no_reader.has_value());
  EXPECT_EQ(no_reader.error().code, ENXIO);
  EXPECT_TRUE(fs::is_fifo(fifo));
  fs::remove_all(d);
}

TEST(Files, NulBytePathRefused) {
  std::string p("a\0b", 3);
  EXPECT_EQ(write_file_atomic(p, "x").error().display(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_file(p).error().display(), "file name contained an unexpected NUL byte");
}

TEST(Files, ReadRefusesDevicesAndReadsPipes) {
  EXPECT_EQ(read_file("/dev/zero").error().display(), "/dev/zero is not a regular file or a pipe");
  EXPECT_EQ(read_file("/dev/null").error().display(), "/dev/null is not a regular file or a pipe");
  EXPECT_EQ(read_file("/").error().code, EISDIR);
  // A pipe is read to its end.
  const fs::path d = fresh_dir("read_pipe");
  const std::string fifo = (d / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, "{\"a\": 1}", 8) == 8;
    ::_exit(ok ? 0 : 1);
  }
  EXPECT_EQ(read_file(fifo).value(), "{\"a\": 1}");
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  fs::remove_all(d);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
