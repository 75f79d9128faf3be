/*
 * Turns Python path arguments into byte strings for FsPath and FsBytesPath. path_text resolves
 * os.PathLike objects through PyOS_FSPath, copies bytes unchanged when they are accepted, and
 * encodes str with the file system encoding before copying it.
 */
#include "py/runtime/path.hpp"

#include <fmt/format.h>

#include "common/result.hpp"

namespace ostrel::py {

namespace {
PendingPyError not_a_path(PyObject* object, bool bytes) {
  return type_error(fmt::format("expected a str{} or os.PathLike object, got {}", bytes ? ", bytes" : "",
                                type_qualname(object)));
}

PyResult<std::string> bytes_text(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &n) != 0) return fail(PendingPyError::fetch());
  // The copy is made with the size, so embedded NUL bytes are kept.
  return std::string(data, static_cast<std::size_t>(n));
}

PyResult<std::string> path_text(PyObject* object, bool accept_bytes) {
  Ref path = Ref::borrow(object);
  if (!PyUnicode_Check(object) && !PyBytes_Check(object)) {
    path = Ref::steal(PyOS_FSPath(object));
    // The error from __fspath__ is dropped and replaced by the TypeError naming the original
    // object's type.
    if (!path) {
      PyErr_Clear();
      return fail(not_a_path(object, accept_bytes));
    }
  }
  if (accept_bytes && PyBytes_Check(path.get())) return bytes_text(path.get());
  // For FsPath, a bytes object, or bytes returned by __fspath__, ends here with the TypeError.
  if (!PyUnicode_Check(path.get())) return fail(not_a_path(path.get(), accept_bytes));
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return fail(PendingPyError::fetch());
  return bytes_text(encoded.get());
}
}  // namespace

PyResult<FsPath> FromPy<FsPath>::convert(PyObject* object) {
  OSTREL_TRY(auto text, path_text(object, false));
  return FsPath{std::move(text)};
}
PyResult<FsPath> FromPy<FsPath>::from_default(const DefaultValue&) { bad_default("a path"); }

PyResult<FsBytesPath> FromPy<FsBytesPath>::convert(PyObject* object) {
  OSTREL_TRY(auto text, path_text(object, true));
  return FsBytesPath{std::move(text)};
}
PyResult<FsBytesPath> FromPy<FsBytesPath>::from_default(const DefaultValue&) { bad_default("a path"); }

}  // namespace ostrel::py
