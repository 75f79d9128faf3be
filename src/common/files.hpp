// Whole-file reads and the one atomic writer every save goes through.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace ostrel::common {

inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

// Writes `contents` to a unique temporary beside `path`, checks every write
// and the close, syncs it, then renames it over `path`. On any failure the
// old file is left as it was and the temporary is removed. A symbolic link
// is followed and the file it names replaced; an existing file keeps its
// permission bits (and is refused, as an open would refuse it, when it is
// not writable), a new one gets 0666 less the process's umask, like a plain
// create. A device, FIFO or other special file is written in place. Errors
// after the temporary (or the special file) was opened carry while_writing.
Result<void, IoError> write_file_atomic(std::string_view path, std::string_view contents);

// Creates the path's parent folder and its missing ancestors (0777 less the
// umask; folders already there are fine), then writes as write_file_atomic
// does. A folder that cannot be created fails with its errno before anything
// is written; folders created before a later failure stay.
Result<void, IoError> write_file_atomic_creating_parents(std::string_view path, std::string_view contents);

// Reads a whole file: a regular file or a pipe (a directory fails with
// EISDIR, a device or socket with "<path> is not a regular file or a pipe").
// More bytes than this process's memory fail with EFBIG, a pending interrupt
// (common/interrupt.hpp) with EINTR: callers report that as an interrupt.
// A pipe is polled in short slices, so a writer that stalls cannot keep
// the read from seeing Ctrl-C.
Result<std::string, IoError> read_file(std::string_view path);

inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

// Reads a whole file as text: bytes that are not UTF-8 are a read failure
// with kNotUtf8Message, as the system's text readers report it.
Result<std::string, IoError> read_text_file(std::string_view path);

// Refuses a path with a NUL byte (the C library would silently cut it).
Result<void, IoError> check_path(std::string_view path);

}  // namespace ostrel::common
