// The float-list conversion (FromPy<std::vector<double>>) with fast paths
// for the two common shapes: an exact list or tuple of exact floats, and a
// one-dimensional float64 NumPy array in native byte order. Both give the
// values, order and errors of the item-by-item rule; anything else takes it.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "py/runtime/convert.hpp"
#include "py/runtime/error.hpp"

namespace ostrel::py {

PyResult<std::vector<double>> float_list_from_py(PyObject* object);
// The same conversion with the values appended to `out` (a caller reading
// rows into one block); on an error `out` may hold part of the row.
PyResult<void> append_float_list_from_py(PyObject* object, std::vector<double>& out);

// A float-list argument read in place when it is a C-contiguous native
// float64 NumPy array (the array stays exported, so it cannot be resized
// while native work reads it without the lock), else converted like
// std::vector<double>. Destroy it with the interpreter lock held.
class FloatList {
 public:
  FloatList() = default;
  FloatList(FloatList&& other) noexcept;
  FloatList& operator=(FloatList&& other) noexcept;
  FloatList(const FloatList&) = delete;
  FloatList& operator=(const FloatList&) = delete;
  ~FloatList();

  std::span<const double> values() const noexcept { return values_; }
  operator std::span<const double>() const noexcept { return values_; }  // NOLINT: used as a span
  std::size_t size() const noexcept { return values_.size(); }
  // True when values() points into the array's own memory.
  bool in_place() const noexcept { return has_view_; }

 private:
  friend struct FromPy<FloatList>;
  void release() noexcept;
  std::vector<double> owned_;
  Py_buffer view_{};
  bool has_view_ = false;
  std::span<const double> values_;
};

// A list-of-float-lists argument read in place when it is a C-contiguous
// native float64 two-dimensional NumPy array (rows() x width() values from
// matrix()), else converted like std::vector<std::vector<double>> into
// lists(). Iterating such an array yields its rows as one-dimensional
// arrays, so both give the same values. Destroy it with the interpreter lock
// held.
class FloatRows {
 public:
  FloatRows() = default;
  FloatRows(FloatRows&& other) noexcept;
  FloatRows& operator=(FloatRows&& other) noexcept;
  FloatRows(const FloatRows&) = delete;
  FloatRows& operator=(const FloatRows&) = delete;
  ~FloatRows();

  // The buffer when read in place, else null.
  const double* matrix() const noexcept { return has_view_ ? static_cast<const double*>(view_.buf) : nullptr; }
  std::size_t rows() const noexcept { return has_view_ ? static_cast<std::size_t>(view_.shape[0]) : lists_.size(); }
  std::size_t width() const noexcept { return has_view_ ? static_cast<std::size_t>(view_.shape[1]) : 0; }
  const std::vector<std::vector<double>>& lists() const noexcept { return lists_; }

 private:
  friend struct FromPy<FloatRows>;
  void release() noexcept;
  std::vector<std::vector<double>> lists_;
  Py_buffer view_{};
  bool has_view_ = false;
};

template <>
struct FromPy<FloatRows> {
  static PyResult<FloatRows> convert(PyObject* object);
  static PyResult<FloatRows> from_default(const DefaultValue&) { bad_default("a list"); }
};

template <>
struct FromPy<FloatList> {
  static PyResult<FloatList> convert(PyObject* object);
  static PyResult<FloatList> from_default(const DefaultValue&) { bad_default("a list"); }
};

}  // namespace ostrel::py
