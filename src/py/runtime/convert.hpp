// Conversions between Python objects and basic native values.
//
// from Python (FromPy<T>::convert), refusals as the module documents them:
//   bool          a bool or a NumPy boolean; else TypeError "'T' object cannot be converted to 'PyBool'"
//   integers      any object with __index__; out of range OverflowError, non-integers the
//                 interpreter's TypeError; narrower types "out of range integral type conversion attempted"
//   double/float  anything the interpreter's float conversion accepts
//   std::string   a str only; else "... cannot be converted to 'PyString'"
//   optional<T>   None (or an omitted argument) is nullopt
//   vector<T>     any sequence but a str ("Can't extract `str` to `Vec`"); else "... to 'Sequence'"
//   map<string,T> a dict only; else "... to 'PyDict'"
//   tuple<A,...>  a tuple only ("... to 'PyTuple'") of exactly that length, else ValueError
//                 "expected tuple of length N, but got tuple of length M"
//   Ref           the object itself, unconverted
// FromPy<T>::from_default turns a signature default into T.
//
// to Python: to_py(value) for the same shapes, returning a new reference.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/matrix.hpp"
#include "py/runtime/error.hpp"
#include "py/runtime/signature.hpp"

namespace ostrel::common::json {
class TextPieces;
}

namespace ostrel::py {

// The __qualname__ of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);
// TypeError "'<qualname>' object cannot be converted to '<target>'".
PendingPyError conversion_type_error(PyObject* object, std::string_view target);

template <class T>
struct FromPy;  // specialised below for every supported shape

#define OSTREL_PY_SCALAR(T)                              \
  template <>                                            \
  struct FromPy<T> {                                     \
    static PyResult<T> convert(PyObject* object);        \
    static PyResult<T> from_default(const DefaultValue&); \
  }
OSTREL_PY_SCALAR(bool);
OSTREL_PY_SCALAR(double);
OSTREL_PY_SCALAR(float);
OSTREL_PY_SCALAR(std::int64_t);
OSTREL_PY_SCALAR(std::int32_t);
OSTREL_PY_SCALAR(std::int8_t);
OSTREL_PY_SCALAR(std::uint64_t);  // also std::size_t on this platform
OSTREL_PY_SCALAR(std::uint32_t);
OSTREL_PY_SCALAR(std::uint8_t);
OSTREL_PY_SCALAR(std::string);
OSTREL_PY_SCALAR(Ref);
#undef OSTREL_PY_SCALAR
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "size_t conversions go through uint64_t");

[[noreturn]] void bad_default(std::string_view target);

template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* object) {
    if (object == Py_None) return std::optional<T>();
    auto v = FromPy<T>::convert(object);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
  static PyResult<std::optional<T>> from_default(const DefaultValue& d) {
    if (d.kind == DefaultValue::Kind::None) return std::optional<T>();
    auto v = FromPy<T>::from_default(d);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};

// Iterates a sequence argument (not a str); calls f(item) in order and stops at the first error.
PyResult<Py_ssize_t> sequence_length(PyObject* object);
PyResult<Ref> sequence_iter(PyObject* object);

namespace detail {
template <class T>
struct SequenceFromPy {
  static PyResult<std::vector<T>> convert(PyObject* object) {
    auto n = sequence_length(object);
    if (!n) return fail(std::move(n).error());
    auto it = sequence_iter(object);
    if (!it) return fail(std::move(it).error());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(*n));
    while (PyObject* raw = PyIter_Next(it->get())) {
      Ref item = Ref::steal(raw);
      auto v = FromPy<T>::convert(item.get());
      if (!v) return fail(std::move(v).error());
      out.push_back(std::move(*v));
    }
    if (PyErr_Occurred()) return fail(PendingPyError::fetch());
    return out;
  }
  static PyResult<std::vector<T>> from_default(const DefaultValue&) { bad_default("a list"); }
};
}  // namespace detail

template <class T>
struct FromPy<std::vector<T>> : detail::SequenceFromPy<T> {};

// The lists every binding converts, compiled once in convert.cpp rather than
// in each binding file.
#define OSTREL_PY_LIST(T)                                                 \
  template <>                                                             \
  struct FromPy<std::vector<T>> {                                         \
    static PyResult<std::vector<T>> convert(PyObject* object);            \
    static PyResult<std::vector<T>> from_default(const DefaultValue& d);  \
  }
OSTREL_PY_LIST(double);
OSTREL_PY_LIST(std::uint64_t);
OSTREL_PY_LIST(std::int8_t);
OSTREL_PY_LIST(std::string);
OSTREL_PY_LIST(std::vector<double>);
OSTREL_PY_LIST(std::vector<std::uint64_t>);
OSTREL_PY_LIST(std::vector<std::vector<std::uint64_t>>);
#undef OSTREL_PY_LIST

PyResult<void> check_dict(PyObject* object);

template <class T>
struct FromPy<std::map<std::string, T>> {
  static PyResult<std::map<std::string, T>> convert(PyObject* object) {
    if (auto ok = check_dict(object); !ok) return fail(std::move(ok).error());
    std::map<std::string, T> out;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      Ref k = Ref::borrow(key), v = Ref::borrow(value);  // the dict may change under a conversion
      auto ks = FromPy<std::string>::convert(k.get());
      if (!ks) return fail(std::move(ks).error());
      auto vs = FromPy<T>::convert(v.get());
      if (!vs) return fail(std::move(vs).error());
      out.insert_or_assign(std::move(*ks), std::move(*vs));
    }
    return out;
  }
  static PyResult<std::map<std::string, T>> from_default(const DefaultValue&) { bad_default("a dict"); }
};

PyResult<void> check_tuple(PyObject* object, std::size_t length);

template <class... T>
struct FromPy<std::tuple<T...>> {
  static PyResult<std::tuple<T...>> convert(PyObject* object) {
    if (auto ok = check_tuple(object, sizeof...(T)); !ok) return fail(std::move(ok).error());
    return convert_items(object, std::index_sequence_for<T...>());
  }
  static PyResult<std::tuple<T...>> from_default(const DefaultValue&) { bad_default("a tuple"); }

 private:
  template <std::size_t... I>
  static PyResult<std::tuple<T...>> convert_items(PyObject* object, std::index_sequence<I...>) {
    std::tuple<std::optional<T>...> parts;
    std::optional<PendingPyError> error;
    // Items are converted in order and the first failure ends the conversion.
    (void)((convert_one<I>(object, parts, error)) && ...);
    if (error) return fail(std::move(*error));
    return std::tuple<T...>(std::move(*std::get<I>(parts))...);
  }
  template <std::size_t I, class Parts>
  static bool convert_one(PyObject* object, Parts& parts, std::optional<PendingPyError>& error) {
    using Item = std::tuple_element_t<I, std::tuple<T...>>;
    auto v = FromPy<Item>::convert(PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(I)));
    if (!v) {
      error.emplace(std::move(v).error());
      return false;
    }
    std::get<I>(parts).emplace(std::move(*v));
    return true;
  }
};

// ---- to Python ----
PyResult<Ref> none();
PyResult<Ref> to_py(bool v);
PyResult<Ref> to_py(double v);
PyResult<Ref> to_py(std::int64_t v);
PyResult<Ref> to_py(std::uint64_t v);
inline PyResult<Ref> to_py(int v) { return to_py(static_cast<std::int64_t>(v)); }
inline PyResult<Ref> to_py(std::uint32_t v) { return to_py(static_cast<std::uint64_t>(v)); }
inline PyResult<Ref> to_py(float v) { return to_py(static_cast<double>(v)); }
PyResult<Ref> to_py(std::string_view v);
inline PyResult<Ref> to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyResult<Ref> to_py(const char* v) { return to_py(std::string_view(v)); }
// The joined pieces as one str.
PyResult<Ref> to_py(const common::json::TextPieces& v);
// A passed-through object.
inline PyResult<Ref> to_py(Ref v) { return v; }

template <class T>
PyResult<Ref> to_py(const std::optional<T>& v);
template <class T>
PyResult<Ref> to_py(const std::vector<T>& v);
template <class T>
PyResult<Ref> to_py(const std::map<std::string, T>& m);
template <class T>
PyResult<Ref> to_py(const common::Matrix<T>& m);

template <class T>
PyResult<Ref> to_py(const std::optional<T>& v) {
  if (!v) return none();
  return to_py(*v);
}
template <class T>
PyResult<Ref> to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = to_py(v[i]);
    if (!item) return fail(std::move(item).error());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}
// A block as a list of row lists (a block with no columns gives one empty
// list per row).
template <class T>
PyResult<Ref> to_py(const common::Matrix<T>& m) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.rows())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t r = 0; r < m.rows(); ++r) {
    Ref row = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.columns())));
    if (!row) return fail(PendingPyError::fetch());
    const T* values = m.data() + r * m.columns();
    for (std::size_t c = 0; c < m.columns(); ++c) {
      auto item = to_py(values[c]);
      if (!item) return fail(std::move(item).error());
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), item->release());
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}
// A dict in the map's key order (ascending bytes).
template <class T>
PyResult<Ref> to_py(const std::map<std::string, T>& m) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail(PendingPyError::fetch());
  for (const auto& [key, value] : m) {
    auto k = to_py(key);
    if (!k) return fail(std::move(k).error());
    auto v = to_py(value);
    if (!v) return fail(std::move(v).error());
    if (PyDict_SetItem(dict.get(), k->get(), v->get()) != 0) return fail(PendingPyError::fetch());
  }
  return dict;
}
// A tuple of converted items (each a PyResult<Ref>); the first error wins.
template <class... R>
PyResult<Ref> tuple_of(R&&... items) {
  PyResult<Ref> parts[] = {PyResult<Ref>(std::forward<R>(items))...};
  Ref t = Ref::steal(PyTuple_New(sizeof...(R)));
  if (!t) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < sizeof...(R); ++i) {
    if (!parts[i]) return fail(std::move(parts[i]).error());
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), parts[i]->release());
  }
  return t;
}

}  // namespace ostrel::py
