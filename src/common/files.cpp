#include "common/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/text/utf8.hpp"

namespace ostrel::common {

IoError IoError::from_errno(int code) { return IoError{code, {}, false}; }
IoError IoError::custom(std::string message) { return IoError{0, std::move(message), false}; }

std::string IoError::display() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Result<void, IoError> check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(IoError::custom(std::string(kNulInPathMessage)));
  return {};
}

namespace {

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes and reports the close's own failure (a deferred write error).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<void, IoError> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The file a path names once symbolic links are followed (the link's own
// name when it dangles: saving then creates the file it points to).
Result<std::string, IoError> follow_links(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hops == 40) return std::unexpected(IoError::from_errno(ELOOP));
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    link.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
}

IoError writing_error(IoError e) {
  e.while_writing = true;
  return e;
}

// A device, FIFO or other special file cannot be replaced by renaming: it is
// written in place. A FIFO without a reader fails (ENXIO) instead of waiting.
Result<void, IoError> write_in_place(const std::string& target, std::string_view contents) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdGuard guard(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::from_errno(errno));
  if (auto r = write_all(fd, contents); !r) return std::unexpected(writing_error(r.error()));
  if (guard.close() != 0) return std::unexpected(writing_error(IoError::from_errno(errno)));
  return {};
}

}  // namespace

Result<void, IoError> write_file_atomic(std::string_view path, std::string_view contents) {
  OSTREL_TRY_VOID(check_path(path));
  if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  OSTREL_TRY(std::string target, follow_links(std::string(path)));
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, contents);
  // Replacing a file we may not write would bypass its permissions.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(IoError::from_errno(errno));

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > NAME_MAX) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  // The temporary's name stays within NAME_MAX however long the target's is.
  constexpr std::string_view kSuffix = ".tmp-XXXXXX";
  std::string tmp = dir + base.substr(0, NAME_MAX - kSuffix.size()) + std::string(kSuffix);
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdGuard guard(fd);
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(writing_error(std::move(e)));
  };
  // An existing file keeps its permission bits; a new one gets a plain create's.
  const mode_t mode = exists ? (st.st_mode & 0777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0) return fail(IoError::from_errno(errno));
  if (auto r = write_all(fd, contents); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(IoError::from_errno(errno));
  if (guard.close() != 0) return fail(IoError::from_errno(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<std::string, IoError> read_file(std::string_view path) {
  OSTREL_TRY_VOID(check_path(path));
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  // A device (/dev/zero, a terminal) can stream for ever: only files and
  // pipes are read, and never beyond this process's memory.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    return std::unexpected(IoError::custom(fmt::format("{} is not a regular file or a pipe", p)));
  const std::uint64_t budget = physical_memory_bytes();
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > budget)
    return std::unexpected(IoError::from_errno(EFBIG));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    // A pipe whose writer never stops or never writes ends on Ctrl-C.
    if (interrupt_requested()) return std::unexpected(IoError::from_errno(EINTR));
    if (S_ISFIFO(st.st_mode)) {
      // Wait in short slices: Ctrl-C can be taken by another thread, so a
      // read that blocks until data comes would not notice it.
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 100);
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled < 0) return std::unexpected(IoError::from_errno(errno));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > budget) return std::unexpected(IoError::from_errno(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, IoError> read_text_file(std::string_view path) {
  OSTREL_TRY(std::string text, read_file(path));
  if (!text::is_valid_utf8(text)) return std::unexpected(IoError::custom(std::string(kNotUtf8Message)));
  return text;
}

Result<void, IoError> write_file_atomic_creating_parents(std::string_view path, std::string_view contents) {
  OSTREL_TRY_VOID(check_path(path));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // mkdir with 0777; the umask applies as it does to a plain create.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
  }
  return write_file_atomic(path, contents);
}

}  // namespace ostrel::common
