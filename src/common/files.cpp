#include "common/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace ostrel::common {

IoError IoError::from_errno(int code) { return IoError{code, {}}; }
IoError IoError::custom(std::string message) { return IoError{0, std::move(message)}; }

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

}  // namespace

Result<void, IoError> write_file_atomic(std::string_view path, std::string_view contents) {
  OSTREL_TRY_VOID(check_path(path));
  if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  std::string target(path);
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  FdGuard guard(fd);
  auto fail = [&](IoError e) -> Result<void, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (::fchmod(fd, 0666 & ~current_umask()) != 0) return fail(IoError::from_errno(errno));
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
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ostrel::common
