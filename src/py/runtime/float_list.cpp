#include "py/runtime/float_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "py/runtime/convert.hpp"

namespace ostrel::py {

namespace {

bool is_exact_ndarray(PyObject* object) { return std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") == 0; }

bool is_native_f64_format(const char* format) {
  if (format == nullptr) return false;
  if (format[0] == '@' || format[0] == '=' || format[0] == (PY_LITTLE_ENDIAN ? '<' : '>')) ++format;
  return format[0] == 'd' && format[1] == '\0';
}

// Reads a one-dimensional float64 array through the buffer protocol (no
// NumPy import needed). Iterating such an array yields float64 scalars whose
// float() is the stored value, so reading the memory gives the same list.
// Returns false, with no error set, when the array is not of that kind.
// Room for `more` values after the current ones; a caller appending row
// after row grows geometrically rather than by one row at a time.
void make_room(std::vector<double>& out, std::size_t more) {
  if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// The values are appended to `out`.
bool read_f64_array(PyObject* object, std::vector<double>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool usable = view.ndim == 1 && view.itemsize == 8 && is_native_f64_format(view.format);
  if (usable) {
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const std::size_t first = out.size();
    make_room(out, n);
    out.resize(first + n);
    double* dst = out.data() + first;
    const Py_ssize_t stride = view.strides ? view.strides[0] : 8;
    const auto* base = static_cast<const char*>(view.buf);
    if (stride == 8) {
      if (n > 0) std::memcpy(dst, base, n * sizeof(double));
    } else {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i, base + static_cast<Py_ssize_t>(i) * stride, 8);
    }
  }
  PyBuffer_Release(&view);
  return usable;
}

// An exact list or tuple: exact floats are read directly; any other item
// goes through the float conversion, which may run Python code (and change a
// list), so the list's length is read again at every step, as its iterator does.
// The values are appended to `out`.
PyResult<void> read_list_or_tuple(PyObject* object, std::vector<double>& out) {
  const bool list = PyList_CheckExact(object);
  auto size = [&] { return list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object); };
  make_room(out, static_cast<std::size_t>(size()));
  for (Py_ssize_t i = 0; i < size(); ++i) {
    PyObject* item = list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    if (PyFloat_CheckExact(item)) {
      out.push_back(PyFloat_AS_DOUBLE(item));
      continue;
    }
    Ref hold = Ref::borrow(item);
    auto v = FromPy<double>::convert(hold.get());
    if (!v) return fail(std::move(v).error());
    out.push_back(*v);
  }
  return {};
}

}  // namespace

FloatList::FloatList(FloatList&& other) noexcept
    : owned_(std::move(other.owned_)), view_(other.view_), has_view_(other.has_view_) {
  values_ = has_view_ ? other.values_ : std::span<const double>(owned_);
  other.has_view_ = false;
  other.view_ = Py_buffer{};
  other.values_ = {};
}

FloatList& FloatList::operator=(FloatList&& other) noexcept {
  if (this != &other) {
    release();
    owned_ = std::move(other.owned_);
    view_ = other.view_;
    has_view_ = other.has_view_;
    values_ = has_view_ ? other.values_ : std::span<const double>(owned_);
    other.has_view_ = false;
    other.view_ = Py_buffer{};
    other.values_ = {};
  }
  return *this;
}

FloatList::~FloatList() { release(); }

void FloatList::release() noexcept {
  if (has_view_) PyBuffer_Release(&view_);
  has_view_ = false;
}

PyResult<FloatList> FromPy<FloatList>::convert(PyObject* object) {
  FloatList out;
  if (is_exact_ndarray(object)) {
    if (PyObject_GetBuffer(object, &out.view_, PyBUF_RECORDS_RO) == 0) {
      const Py_buffer& v = out.view_;
      const bool in_place = v.ndim == 1 && v.itemsize == 8 && is_native_f64_format(v.format) &&
                            (v.strides == nullptr || v.strides[0] == 8 || v.shape[0] <= 1) &&
                            reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) == 0;
      if (in_place) {
        out.has_view_ = true;
        out.values_ = std::span<const double>(static_cast<const double*>(v.buf), static_cast<std::size_t>(v.shape[0]));
        return out;
      }
      PyBuffer_Release(&out.view_);
      out.view_ = Py_buffer{};
    } else {
      PyErr_Clear();
    }
  }
  auto values = float_list_from_py(object);
  if (!values) return fail(std::move(values).error());
  out.owned_ = std::move(*values);
  out.values_ = out.owned_;
  return out;
}

FloatRows::FloatRows(FloatRows&& other) noexcept
    : lists_(std::move(other.lists_)), view_(other.view_), has_view_(other.has_view_) {
  other.has_view_ = false;
  other.view_ = Py_buffer{};
}

FloatRows& FloatRows::operator=(FloatRows&& other) noexcept {
  if (this != &other) {
    release();
    lists_ = std::move(other.lists_);
    view_ = other.view_;
    has_view_ = other.has_view_;
    other.has_view_ = false;
    other.view_ = Py_buffer{};
  }
  return *this;
}

FloatRows::~FloatRows() { release(); }

void FloatRows::release() noexcept {
  if (has_view_) PyBuffer_Release(&view_);
  has_view_ = false;
}

PyResult<FloatRows> FromPy<FloatRows>::convert(PyObject* object) {
  FloatRows out;
  if (is_exact_ndarray(object)) {
    if (PyObject_GetBuffer(object, &out.view_, PyBUF_RECORDS_RO) == 0) {
      const Py_buffer& v = out.view_;
      const bool c_contiguous =
          v.ndim == 2 && v.itemsize == 8 && is_native_f64_format(v.format) &&
          (v.strides == nullptr ||
           ((v.shape[1] <= 1 || v.strides[1] == 8) && (v.shape[0] <= 1 || v.strides[0] == 8 * v.shape[1]))) &&
          reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) == 0;
      if (c_contiguous) {
        out.has_view_ = true;
        return out;
      }
      PyBuffer_Release(&out.view_);
      out.view_ = Py_buffer{};
    } else {
      PyErr_Clear();
    }
  }
  auto lists = FromPy<std::vector<std::vector<double>>>::convert(object);
  if (!lists) return fail(std::move(lists).error());
  out.lists_ = std::move(*lists);
  return out;
}

PyResult<std::vector<double>> float_list_from_py(PyObject* object) {
  std::vector<double> out;
  if (auto ok = append_float_list_from_py(object, out); !ok) return fail(std::move(ok).error());
  return out;
}

PyResult<void> append_float_list_from_py(PyObject* object, std::vector<double>& out) {
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return read_list_or_tuple(object, out);
  if (is_exact_ndarray(object) && read_f64_array(object, out)) return {};
  auto values = detail::SequenceFromPy<double>::convert(object);
  if (!values) return fail(std::move(values).error());
  if (out.empty()) {
    out = std::move(*values);
  } else {
    make_room(out, values->size());
    out.insert(out.end(), values->begin(), values->end());
  }
  return {};
}

}  // namespace ostrel::py
