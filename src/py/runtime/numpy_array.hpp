// NumPy arrays at the Python boundary: read-only views of array arguments,
// their rows copied out in logical order, and result arrays that take over a
// native buffer.
//
// NumPy's C API is loaded on the first array use, never at import, so the
// module imports without NumPy being loaded. All of this needs the
// interpreter lock, except reading the data of a view that the caller keeps
// alive (native work may read it with the lock released).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "py/runtime/convert.hpp"
#include "py/runtime/error.hpp"
#include "py/runtime/gil.hpp"

namespace ostrel::py {

enum class ArrayElement : std::uint8_t { Float64, Bool, UInt64 };

// Loads NumPy's C API once; an ImportError when NumPy cannot be imported.
PyResult<void> ensure_numpy();

// A read-only view of one array argument. It keeps one reference to the
// array; the array's memory is never written through it.
class ArrayView {
 public:
  ArrayView() = default;

  ArrayElement element() const noexcept { return element_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  std::size_t extent(std::size_t axis) const noexcept { return shape_[axis]; }
  const std::vector<std::size_t>& shape() const noexcept { return shape_; }
  std::size_t size() const noexcept;
  bool c_contiguous() const noexcept { return c_contiguous_; }
  bool f_contiguous() const noexcept { return f_contiguous_; }
  bool contiguous() const noexcept { return c_contiguous_ || f_contiguous_; }
  // Elements lie on their natural alignment (arrays made over a foreign
  // buffer at an odd offset may not).
  bool aligned() const noexcept { return aligned_; }
  const void* data() const noexcept { return data_; }
  PyObject* object() const noexcept { return array_.get(); }

 private:
  friend PyResult<ArrayView> make_array_view(PyObject*, ArrayElement, int);
  Ref array_;
  ArrayElement element_ = ArrayElement::Float64;
  std::vector<std::size_t> shape_;
  bool c_contiguous_ = false;
  bool f_contiguous_ = false;
  bool aligned_ = true;
  const void* data_ = nullptr;
};

// The view of `object`, which must be an ndarray with exactly this element
// type in native byte order and, when ndim >= 0, that many dimensions.
// TypeErrors, in Python's words: "expected a two-dimensional float64 numpy
// array, got " followed by the object's type (list), the array's element
// type (int64) or its dimensions (a one-dimensional array).
PyResult<ArrayView> make_array_view(PyObject* object, ArrayElement element, int ndim = -1);

// An array argument type for Args::get: element type and (-1: any) dimensions.
template <ArrayElement E, int N = -1>
struct ReadonlyArray {
  ArrayView view;
};
using ArrayF64 = ReadonlyArray<ArrayElement::Float64>;
using ArrayBool = ReadonlyArray<ArrayElement::Bool>;
using ArrayF64x1 = ReadonlyArray<ArrayElement::Float64, 1>;
using ArrayF64x2 = ReadonlyArray<ArrayElement::Float64, 2>;
using ArrayBoolx1 = ReadonlyArray<ArrayElement::Bool, 1>;
using ArrayU64x1 = ReadonlyArray<ArrayElement::UInt64, 1>;

template <ArrayElement E, int N>
struct FromPy<ReadonlyArray<E, N>> {
  static PyResult<ReadonlyArray<E, N>> convert(PyObject* object) {
    auto v = make_array_view(object, E, N);
    if (!v) return fail(std::move(v).error());
    return ReadonlyArray<E, N>{std::move(*v)};
  }
  static PyResult<ReadonlyArray<E, N>> from_default(const DefaultValue&) { bad_default("an array"); }
};

// The rows of a two-dimensional array, copied out in logical order whatever
// the memory order. `name` is the argument name used in messages:
//   ValueError "{} must be two-dimensional"
//   TypeError  "The given array is not contiguous"
//   ValueError "{} must have at least one column" (rows need a length)
// The view is taken over and released on every path.
PyResult<std::vector<std::vector<double>>> array_to_rows_f64(std::string_view name, ArrayView view);
PyResult<std::vector<std::vector<bool>>> array_to_rows_bool(std::string_view name, ArrayView view);

// The elements of a one-dimensional array in index order, copied.
//   ValueError "{} must be one-dimensional"
//   TypeError  "The given array is not contiguous"
PyResult<std::vector<double>> array_to_vector_f64(std::string_view name, ArrayView view);
PyResult<std::vector<bool>> array_to_vector_bool(std::string_view name, ArrayView view);
PyResult<std::vector<std::uint64_t>> array_to_vector_u64(std::string_view name, ArrayView view);

// A three-dimensional float64 array (T, N, F) cut into T blocks of N rows of
// F values; element (t, n, f) is row n, value f of block t.
//   ValueError "{} must be three-dimensional"
//   TypeError  "The given array is not contiguous"
//   ValueError "{} must have at least one row and one column per block" (N x F = 0)
PyResult<std::vector<std::vector<std::vector<double>>>> array_to_blocks(std::string_view name, ArrayView view);

// The values of a float64 array in logical row-major order. An aligned
// C-contiguous array is read in place (no copy; valid while the view lives);
// a Fortran-ordered or unaligned one is copied once. TypeError "The given array is not
// contiguous" for other layouts.
class RowMajorF64 {
 public:
  std::span<const double> values() const noexcept { return values_; }
  // True when values() points into the array's own memory.
  bool in_place() const noexcept { return in_place_; }

 private:
  friend PyResult<RowMajorF64> read_row_major_f64(const ArrayView&);
  std::vector<double> owned_;
  std::span<const double> values_;
  bool in_place_ = false;
};
PyResult<RowMajorF64> read_row_major_f64(const ArrayView& view);

// The elements of a bool array in logical row-major order, as 0 or 1, in
// one pass whatever the memory order. TypeError "The given array is not
// contiguous" for other layouts.
PyResult<std::vector<std::uint8_t>> read_row_major_bool(const ArrayView& view);

// An empty vector with room for n values, its memory advised to the kernel
// as huge-page backed (NumPy does the same for its large arrays): a large
// block copied out of an array then faults in 2 MiB at a time rather than
// 4 KiB. Only a hint; small blocks are left alone.
void advise_huge_pages(const void* data, std::size_t bytes);
template <class T>
std::vector<T> block_with_capacity(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  return v;
}

// New float64 arrays that own the given buffer (no copy): one-dimensional,
// and rows x cols in C order (values.size() must equal rows * cols).
PyResult<Ref> vector_to_array(std::vector<double> values);
PyResult<Ref> matrix_to_array(std::vector<double> values, std::size_t rows, std::size_t cols);

}  // namespace ostrel::py
