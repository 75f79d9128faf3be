/*
 * Converts between Python objects and native values. FromPy<T>::convert reads an argument object,
 * while from_default turns a parsed signature default into T. A conversion failure becomes a
 * PendingPyError for the caller to raise; a default of the wrong kind or range is an internal
 * fault, because defaults come from docstrings. The to_py overloads build new objects, with a
 * separate path for texts of 4 MiB and more.
 */
#include "py/runtime/convert.hpp"
#include "py/runtime/float_list.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <span>

#include "common/json/writer.hpp"

namespace ostrel::py {

// Cannot fail. A missing or non-str __qualname__, or a failed UTF-8 read, is cleared and replaced
// by the placeholder, so it is usable while another error message is being built.
std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

// A dict passed where a str is expected gives "'dict' object cannot be converted to 'PyString'".
PendingPyError conversion_type_error(PyObject* object, std::string_view target) {
  return type_error(fmt::format("'{}' object cannot be converted to '{}'", type_qualname(object), target));
}

void bad_default(std::string_view target) {
  internal_fault(fmt::format("signature default cannot be converted to {}", target));
}

namespace {

PendingPyError out_of_range() { return PendingPyError(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Non-int objects go through __index__, so a float is refused with a TypeError while an object
// with __index__ is accepted. -1 counts as an error only when an exception is set, since -1 is
// also a valid value.
PyResult<std::int64_t> as_i64(PyObject* object) {
  long long v;
  if (PyLong_Check(object)) {
    v = PyLong_AsLongLong(object);
  } else {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return fail(PendingPyError::fetch());
    v = PyLong_AsLongLong(index.get());
  }
  if (v == -1 && PyErr_Occurred()) return fail(PendingPyError::fetch());
  return static_cast<std::int64_t>(v);
}

// PyLong_AsUnsignedLongLong raises OverflowError for negative ints, so -1 is rejected here. The
// all-ones sentinel is an error only with an exception pending, because 2^64-1 is a valid value.
PyResult<std::uint64_t> as_u64(PyObject* object) {
  unsigned long long v;
  if (PyLong_Check(object)) {
    v = PyLong_AsUnsignedLongLong(object);
  } else {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return fail(PendingPyError::fetch());
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(PendingPyError::fetch());
  return static_cast<std::uint64_t>(v);
}

// Reads a full 64-bit value and then range-checks it: 300 for int8_t gives OverflowError "out of
// range integral type conversion attempted".
template <class T>
PyResult<T> narrow_signed(PyObject* object) {
  auto v = as_i64(object);
  if (!v) return fail(std::move(v).error());
  if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return fail(out_of_range());
  return static_cast<T>(*v);
}
template <class T>
PyResult<T> narrow_unsigned(PyObject* object) {
  auto v = as_u64(object);
  if (!v) return fail(std::move(v).error());
  if (*v > std::numeric_limits<T>::max()) return fail(out_of_range());
  return static_cast<T>(*v);
}

// Integer defaults are checked against the target's range once, here.
template <class T>
PyResult<T> int_default(const DefaultValue& d) {
  if (d.kind != DefaultValue::Kind::Int) bad_default("an integer");
  if (d.negative) {
    if constexpr (std::is_unsigned_v<T>) {
      bad_default("an unsigned integer");
    } else {
      if (d.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) bad_default("an integer");
      return static_cast<T>(-static_cast<std::int64_t>(d.magnitude - 1) - 1);
    }
  }
  if (d.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) bad_default("an integer");
  return static_cast<T>(d.magnitude);
}

// Matches by type name, so numpy does not need to be imported; both the older and the newer name
// of the scalar type are accepted.
bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

// Only True, False and numpy booleans are accepted; an int such as 1 is a TypeError.
PyResult<bool> FromPy<bool>::convert(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    int t = PyObject_IsTrue(object);
    if (t < 0) return fail(PendingPyError::fetch());
    return t == 1;
  }
  return fail(conversion_type_error(object, "PyBool"));
}
PyResult<bool> FromPy<bool>::from_default(const DefaultValue& d) {
  if (d.kind != DefaultValue::Kind::Bool) bad_default("a bool");
  return d.boolean;
}

// Exact floats are read directly. Anything else goes through PyFloat_AsDouble, where -1.0 is an
// error only when an exception is set.
PyResult<double> FromPy<double>::convert(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double v = PyFloat_AsDouble(object);
  if (v == -1.0 && PyErr_Occurred()) return fail(PendingPyError::fetch());
  return v;
}
PyResult<double> FromPy<double>::from_default(const DefaultValue& d) {
  if (d.kind != DefaultValue::Kind::Float && d.kind != DefaultValue::Kind::Int) bad_default("a float");
  return d.number;
}
PyResult<float> FromPy<float>::convert(PyObject* object) {
  auto v = FromPy<double>::convert(object);
  if (!v) return fail(std::move(v).error());
  return static_cast<float>(*v);
}
PyResult<float> FromPy<float>::from_default(const DefaultValue& d) {
  return static_cast<float>(*FromPy<double>::from_default(d));
}

PyResult<std::int64_t> FromPy<std::int64_t>::convert(PyObject* o) { return as_i64(o); }
PyResult<std::int64_t> FromPy<std::int64_t>::from_default(const DefaultValue& d) { return int_default<std::int64_t>(d); }
PyResult<std::int32_t> FromPy<std::int32_t>::convert(PyObject* o) { return narrow_signed<std::int32_t>(o); }
PyResult<std::int32_t> FromPy<std::int32_t>::from_default(const DefaultValue& d) { return int_default<std::int32_t>(d); }
PyResult<std::int8_t> FromPy<std::int8_t>::convert(PyObject* o) { return narrow_signed<std::int8_t>(o); }
PyResult<std::int8_t> FromPy<std::int8_t>::from_default(const DefaultValue& d) { return int_default<std::int8_t>(d); }
PyResult<std::uint64_t> FromPy<std::uint64_t>::convert(PyObject* o) { return as_u64(o); }
PyResult<std::uint64_t> FromPy<std::uint64_t>::from_default(const DefaultValue& d) { return int_default<std::uint64_t>(d); }
PyResult<std::uint32_t> FromPy<std::uint32_t>::convert(PyObject* o) { return narrow_unsigned<std::uint32_t>(o); }
PyResult<std::uint32_t> FromPy<std::uint32_t>::from_default(const DefaultValue& d) { return int_default<std::uint32_t>(d); }
PyResult<std::uint8_t> FromPy<std::uint8_t>::convert(PyObject* o) { return narrow_unsigned<std::uint8_t>(o); }
PyResult<std::uint8_t> FromPy<std::uint8_t>::from_default(const DefaultValue& d) { return int_default<std::uint8_t>(d); }

// Only str is accepted, so bytes give a TypeError. Text that cannot be encoded as UTF-8, such as
// lone surrogates, fails in PyUnicode_AsUTF8AndSize.
PyResult<std::string> FromPy<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) return fail(conversion_type_error(object, "PyString"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(object, &n);
  if (!p) return fail(PendingPyError::fetch());
  return std::string(p, static_cast<std::size_t>(n));
}
PyResult<std::string> FromPy<std::string>::from_default(const DefaultValue& d) {
  if (d.kind != DefaultValue::Kind::Str) bad_default("a str");
  return d.text;
}

PyResult<Ref> FromPy<Ref>::convert(PyObject* object) { return Ref::borrow(object); }
PyResult<Ref> FromPy<Ref>::from_default(const DefaultValue& d) {
  if (d.kind != DefaultValue::Kind::None) bad_default("an object");
  return Ref::borrow(Py_None);
}

// Returns a capacity hint for the list readers. A str is a sequence but is refused with the
// module's text. A failing length is cleared and taken as 0.
PyResult<Py_ssize_t> sequence_length(PyObject* object) {
  // The module's documented text for a str where a list is expected.
  if (PyUnicode_Check(object)) return fail(type_error("Can't extract `str` to `Vec`"));
  if (!PySequence_Check(object)) return fail(conversion_type_error(object, "Sequence"));
  Py_ssize_t n = PySequence_Size(object);
  if (n < 0) {
    PyErr_Clear();  // only a capacity hint
    n = 0;
  }
  // Lists and tuples hold their items already; any other sequence's length
  // is only a claim (it may say 10**12 and end early), so it gets a small
  // first capacity and the vector grows as items really arrive.
  if (!PyList_Check(object) && !PyTuple_Check(object)) n = std::min<Py_ssize_t>(n, 4096);
  return n;
}

PyResult<Ref> sequence_iter(PyObject* object) {
  Ref it = Ref::steal(PyObject_GetIter(object));
  if (!it) return fail(PendingPyError::fetch());
  return it;
}

PyResult<void> check_dict(PyObject* object) {
  if (!PyDict_Check(object)) return fail(conversion_type_error(object, "PyDict"));
  return {};
}

// A 3-tuple where 2 is expected gives "expected tuple of length 2, but got tuple of length 3".
PyResult<void> check_tuple(PyObject* object, std::size_t length) {
  if (!PyTuple_Check(object)) return fail(conversion_type_error(object, "PyTuple"));
  auto actual = static_cast<std::size_t>(PyTuple_GET_SIZE(object));
  if (actual != length)
    return fail(value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", length, actual)));
  return {};
}

namespace {
PyResult<Ref> checked(PyObject* p) {
  if (!p) return fail(PendingPyError::fetch());
  return Ref::steal(p);
}
}  // namespace

// None and the two booleans are singletons, so these return new references to them rather than
// creating objects.
PyResult<Ref> none() { return Ref::borrow(Py_None); }
PyResult<Ref> to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
PyResult<Ref> to_py(double v) { return checked(PyFloat_FromDouble(v)); }
PyResult<Ref> to_py(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
PyResult<Ref> to_py(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
namespace {
// Texts from this size on (model files, predictions with every draw) are
// copied into the new str on the pool. The engine's texts are nearly always
// ASCII, which the copy checks as it goes; any other text is decoded by the
// interpreter as UTF-8, exactly as a small one is.
constexpr std::size_t kLargeText = std::size_t{4} << 20;

PyResult<Ref> utf8_str(std::string_view v) {
  return checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// The str of the joined pieces when they are all ASCII, else none.
PyResult<Ref> ascii_str(std::span<const std::string_view> pieces, std::size_t total) {
  // maxchar 127 allocates a compact ASCII str with one byte per character. When copy_joined
  // reports a non-ASCII byte, the partly filled object is released and an empty Ref tells the
  // caller to fall back to UTF-8 decoding.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
  if (!s) return fail(PendingPyError::fetch());
  if (common::json::copy_joined(pieces, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)))) return Ref::steal(s);
  Py_DECREF(s);
  return Ref();
}
}  // namespace

// A 5 MiB ASCII text is copied once into the new str. A 5 MiB text containing "é" fails the ASCII
// copy and is decoded again as UTF-8.
PyResult<Ref> to_py(std::string_view v) {
  if (v.size() < kLargeText) return utf8_str(v);
  OSTREL_TRY(Ref s, ascii_str(std::span<const std::string_view>(&v, 1), v.size()));
  return s ? std::move(s) : utf8_str(v);
}

// The total size comes from the pieces without joining them; the joined string is built only for
// small texts or after the ASCII copy fails.
PyResult<Ref> to_py(const common::json::TextPieces& v) {
  const std::size_t total = v.size();
  if (total < kLargeText) return utf8_str(v.join());
  OSTREL_TRY(Ref s, ascii_str(v.views(), total));
  return s ? std::move(s) : utf8_str(v.join());
}

// Defines both members of FromPy<std::vector<T>> for each listed element type through the generic
// SequenceFromPy reader.
#define OSTREL_PY_LIST(T)                                                                                    \
  PyResult<std::vector<T>> FromPy<std::vector<T>>::convert(PyObject* object) {                               \
    return detail::SequenceFromPy<T>::convert(object);                                                       \
  }                                                                                                          \
  PyResult<std::vector<T>> FromPy<std::vector<T>>::from_default(const DefaultValue& d) {                     \
    return detail::SequenceFromPy<T>::from_default(d);                                                       \
  }
OSTREL_PY_LIST(std::uint64_t)
OSTREL_PY_LIST(std::int8_t)
OSTREL_PY_LIST(std::string)
OSTREL_PY_LIST(std::vector<double>)
OSTREL_PY_LIST(std::vector<std::uint64_t>)
OSTREL_PY_LIST(std::vector<std::vector<std::uint64_t>>)
#undef OSTREL_PY_LIST

// Float lists take the fast paths of float_list.cpp.
PyResult<std::vector<double>> FromPy<std::vector<double>>::convert(PyObject* object) {
  // Only the conversion of a float list uses the fast path; its default still goes through the
  // generic reader.
  return float_list_from_py(object);
}
PyResult<std::vector<double>> FromPy<std::vector<double>>::from_default(const DefaultValue& d) {
  return detail::SequenceFromPy<double>::from_default(d);
}

}  // namespace ostrel::py
