// File-system path arguments. FsPath: a str, or an os.PathLike object whose
// __fspath__ gives a str; bytes are refused. FsBytesPath: the same, and a
// bytes object (or an os.PathLike giving one) taken as it is. A str is
// encoded with the file system encoding (surrogate escapes included), so
// every name the OS can list passes through unchanged.
#pragma once

#include <string>

#include "py/runtime/convert.hpp"

namespace ostrel::py {

struct FsPath {
  std::string text;
};
struct FsBytesPath {
  std::string text;
};

// Any other object raises TypeError "expected a str or os.PathLike object,
// got <type>" (FsBytesPath: "a str, bytes or os.PathLike object").
template <>
struct FromPy<FsPath> {
  static PyResult<FsPath> convert(PyObject* object);
  static PyResult<FsPath> from_default(const DefaultValue&);
};
template <>
struct FromPy<FsBytesPath> {
  static PyResult<FsBytesPath> convert(PyObject* object);
  static PyResult<FsBytesPath> from_default(const DefaultValue&);
};

}  // namespace ostrel::py
