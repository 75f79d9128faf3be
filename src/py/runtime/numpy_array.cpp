// The only translation unit that includes NumPy's headers: its API table is
// private to this file and filled on the first array use.
#include "py/runtime/numpy_array.hpp"

// Defining NPY_NO_DEPRECATED_API before including arrayobject.h hides NumPy's pre-1.7 API, so this
// file reaches array fields only through accessor macros such as PyArray_DIMS and PyArray_DATA.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ostrel::py {

// make_array_view and wrap_buffer call this before any PyArray_ macro, because the API table stays
// empty until PyArray_ImportNumPyAPI succeeds; the caller receives the error left by that import.
PyResult<void> ensure_numpy() {
  // Guarded by the interpreter lock; a failed import is retried next time.
  static bool loaded = false;
  if (loaded) return {};
  if (PyArray_ImportNumPyAPI() < 0) return fail(PendingPyError::fetch());
  loaded = true;
  return {};
}

// The product of the extents: a zero-dimensional array gives 1, and any zero extent gives 0, so
// shape (3, 0, 5) has size 0.
std::size_t ArrayView::size() const noexcept {
  std::size_t n = 1;
  for (std::size_t e : shape_) n *= e;
  return n;
}

namespace {

const char* element_name(ArrayElement e) {
  switch (e) {
    case ArrayElement::Float64: return "float64";
    case ArrayElement::Bool: return "bool";
    case ArrayElement::UInt64: return "uint64";
  }
  return "?";
}

// "two-dimensional " and the like; nothing for any number of dimensions.
std::string dimensions_text(int ndim) {
  static constexpr const char* kWords[] = {"zero", "one", "two", "three"};
  // With ndim 2 this gives "two-dimensional ", with 7 it gives "7-dimensional ", and with -1 it
  // gives "", so the message reads "expected a float64 numpy array".
  if (ndim < 0) return {};
  if (ndim < 4) return fmt::format("{}-dimensional ", kWords[ndim]);
  return fmt::format("{}-dimensional ", ndim);
}

std::string dtype_text(PyArrayObject* array) {
  // Any failure while making or reading the dtype text is cleared, so the TypeError being built is
  // not displaced and the text falls back to "<unknown>".
  Ref text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  if (text) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n)) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "<unknown>";
}

// Exactly the element type in native byte order; nothing is cast.
bool matches(PyArrayObject* array, ArrayElement e) {
  const int type = PyArray_TYPE(array);
  switch (e) {
    // EquivTypenums accepts any type number of the same kind and size as float64, and ISNOTSWAPPED
    // refuses non-native byte order; bool elements are single bytes, so the Bool case checks only
    // the type number.
    case ArrayElement::Float64: return PyArray_EquivTypenums(type, NPY_FLOAT64) && PyArray_ISNOTSWAPPED(array);
    case ArrayElement::Bool: return type == NPY_BOOL;
    case ArrayElement::UInt64: return PyArray_EquivTypenums(type, NPY_UINT64) && PyArray_ISNOTSWAPPED(array);
  }
  return false;
}

PendingPyError not_contiguous() { return type_error("The given array is not contiguous"); }

// Element k of the data; memcpy, because the buffer need not be aligned.
double load_f64(const void* data, std::size_t k) {
  double v;
  // The offset is in bytes, so element 3 starts 24 bytes past data.
  std::memcpy(&v, static_cast<const char*>(data) + k * sizeof(double), sizeof v);
  return v;
}

// Element (i, j) of a contiguous rows x cols array in logical order.
template <class T, class Read>
std::vector<std::vector<T>> cut_rows(const ArrayView& v, Read read) {
  const std::size_t rows = v.extent(0), cols = v.extent(1);
  std::vector<std::vector<T>> out(rows);
  // In C order element (i, j) is at i * cols + j; otherwise rows_of has already required
  // contiguity, so the array is Fortran ordered and (i, j) is at j * rows + i. For a 2 x 3 array,
  // (0, 1) is at 1 or at 2.
  if (v.c_contiguous()) {
    for (std::size_t i = 0; i < rows; ++i) {
      auto& row = out[i];
      row.reserve(cols);
      for (std::size_t j = 0; j < cols; ++j) row.push_back(read(i * cols + j));
    }
  } else {
    for (std::size_t i = 0; i < rows; ++i) {
      auto& row = out[i];
      row.reserve(cols);
      for (std::size_t j = 0; j < cols; ++j) row.push_back(read(j * rows + i));
    }
  }
  return out;
}

template <class T, class Read>
PyResult<std::vector<std::vector<T>>> rows_of(std::string_view name, ArrayView view, Read read) {
  // Zero rows pass these checks and give an empty vector, while zero columns are refused.
  if (view.ndim() != 2) return fail(value_error(fmt::format("{} must be two-dimensional", name)));
  if (!view.contiguous()) return fail(not_contiguous());
  if (view.extent(1) == 0) return fail(value_error(fmt::format("{} must have at least one column", name)));
  return cut_rows<T>(view, read);
}

}  // namespace

PyResult<ArrayView> make_array_view(PyObject* object, ArrayElement element, int ndim) {
  if (auto ok = ensure_numpy(); !ok) return fail(std::move(ok).error());
  const std::string expected = fmt::format("expected a {}{} numpy array", dimensions_text(ndim), element_name(element));
  // Checks run in this order (ndarray, then element type, then dimensions), so a one-dimensional
  // int64 array is reported by its dtype, not by its dimensions.
  if (!PyArray_Check(object)) return fail(type_error(fmt::format("{}, got {}", expected, type_qualname(object))));
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!matches(array, element)) return fail(type_error(fmt::format("{}, got {}", expected, dtype_text(array))));
  if (ndim >= 0 && PyArray_NDIM(array) != ndim) {
    return fail(type_error(fmt::format("{}, got a {}array", expected, dimensions_text(PyArray_NDIM(array)))));
  }
  ArrayView v;
  v.array_ = Ref::borrow(object);
  v.element_ = element;
  const npy_intp* dims = PyArray_DIMS(array);
  v.shape_.assign(dims, dims + PyArray_NDIM(array));
  // The flags and data pointer are taken once, here; the readers below decide their paths from
  // these stored values.
  v.c_contiguous_ = PyArray_IS_C_CONTIGUOUS(array);
  v.f_contiguous_ = PyArray_IS_F_CONTIGUOUS(array);
  // read_row_major_f64 reads the data in place as doubles only when this is set.
  v.aligned_ = PyArray_ISALIGNED(array);
  v.data_ = PyArray_DATA(array);
  return v;
}

PyResult<std::vector<std::vector<double>>> array_to_rows_f64(std::string_view name, ArrayView view) {
  // The data pointer is taken before the view is moved into rows_of, so the lambda never touches a
  // moved-from view, and rows_of keeps the array alive until the copy ends.
  const void* data = view.data();
  return rows_of<double>(name, std::move(view), [data](std::size_t k) { return load_f64(data, k); });
}

PyResult<std::vector<std::vector<bool>>> array_to_rows_bool(std::string_view name, ArrayView view) {
  const auto* data = static_cast<const npy_bool*>(view.data());
  return rows_of<bool>(name, std::move(view), [data](std::size_t k) { return data[k] != 0; });
}

namespace {

template <class T, class Read>
PyResult<std::vector<T>> vector_of(std::string_view name, const ArrayView& view, Read read) {
  if (view.ndim() != 1) return fail(value_error(fmt::format("{} must be one-dimensional", name)));
  if (!view.contiguous()) return fail(not_contiguous());
  // A zero-length array gives an empty vector, and a contiguous one-dimensional array is in index
  // order under either flag, so read(i) indexes it directly.
  std::vector<T> out(view.extent(0));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = read(i);
  return out;
}

}  // namespace

PyResult<std::vector<double>> array_to_vector_f64(std::string_view name, ArrayView view) {
  const void* data = view.data();
  return vector_of<double>(name, view, [data](std::size_t k) { return load_f64(data, k); });
}

PyResult<std::vector<bool>> array_to_vector_bool(std::string_view name, ArrayView view) {
  const auto* data = static_cast<const npy_bool*>(view.data());
  return vector_of<bool>(name, view, [data](std::size_t k) { return data[k] != 0; });
}

PyResult<std::vector<std::uint64_t>> array_to_vector_u64(std::string_view name, ArrayView view) {
  const void* data = view.data();
  return vector_of<std::uint64_t>(name, view, [data](std::size_t k) {
    std::uint64_t v;
    // memcpy is used, as in load_f64, because the uint64 data need not be aligned.
    std::memcpy(&v, static_cast<const char*>(data) + k * sizeof v, sizeof v);
    return v;
  });
}

PyResult<std::vector<std::vector<std::vector<double>>>> array_to_blocks(std::string_view name, ArrayView view) {
  if (view.ndim() != 3) return fail(value_error(fmt::format("{} must be three-dimensional", name)));
  if (!view.contiguous()) return fail(not_contiguous());
  const std::size_t t_count = view.extent(0), n_count = view.extent(1), f_count = view.extent(2);
  if (n_count == 0 || f_count == 0) {
    return fail(value_error(fmt::format("{} must have at least one row and one column per block", name)));
  }
  const void* data = view.data();
  std::vector<std::vector<std::vector<double>>> blocks(t_count);
  for (std::size_t t = 0; t < t_count; ++t) {
    auto& block = blocks[t];
    block.resize(n_count);
    for (std::size_t n = 0; n < n_count; ++n) {
      auto& row = block[n];
      row.resize(f_count);
      // In C order row (t, n) is F adjacent doubles starting at (t * N + n) * F and is copied
      // whole; in Fortran order (t, n, f) is at t + n * T + f * T * N, so with T = 2 and N = 3,
      // (1, 2, 0) is at 7.
      if (view.c_contiguous()) {
        std::memcpy(row.data(), static_cast<const char*>(data) + (t * n_count + n) * f_count * sizeof(double),
                    f_count * sizeof(double));
      } else {
        for (std::size_t f = 0; f < f_count; ++f) row[f] = load_f64(data, t + n * t_count + f * t_count * n_count);
      }
    }
  }
  return blocks;
}

void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The range start is rounded up and its end down to 2 MiB boundaries: data 0x100100 with
  // 0x500000 bytes advises 0x200000 to 0x600000. Under 4 MiB the rounded range may be empty, so it
  // is skipped, and madvise's result is dropped because the advice is only a hint.
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (data == nullptr || bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

PyResult<std::vector<std::uint8_t>> read_row_major_bool(const ArrayView& view) {
  if (view.element() != ArrayElement::Bool) internal_fault("row-major read of a non-bool array");
  if (!view.contiguous()) return fail(not_contiguous());
  const auto* data = static_cast<const npy_bool*>(view.data());
  const std::size_t n = view.size();
  std::vector<std::uint8_t> out(n);
  // With at most one dimension, memory order is logical order whichever contiguity flag is set.
  if (view.c_contiguous() || view.ndim() <= 1) {
    for (std::size_t k = 0; k < n; ++k) out[k] = data[k] != 0 ? 1 : 0;
    return out;
  }
  // Fortran order: logical index (i0, ..., ik) lies at i0 + e0 * (i1 + e1 * (...)).
  const auto& shape = view.shape();
  const std::size_t k = shape.size();
  std::vector<std::size_t> index(k, 0);
  // index advances like an odometer, last axis fastest, so pos follows row-major order while src
  // is built from the last axis down; for shape (2, 3), pos 1 is index (0, 1) and reads src 2.
  for (std::size_t pos = 0; pos < n; ++pos) {
    std::size_t src = 0;
    for (std::size_t a = k; a-- > 0;) src = src * shape[a] + index[a];
    out[pos] = data[src] != 0 ? 1 : 0;
    for (std::size_t a = k; a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  }
  return out;
}

PyResult<RowMajorF64> read_row_major_f64(const ArrayView& view) {
  if (view.element() != ArrayElement::Float64) internal_fault("row-major read of a non-float64 array");
  if (!view.contiguous()) return fail(not_contiguous());
  const void* data = view.data();
  const std::size_t n = view.size();
  RowMajorF64 out;
  if (view.c_contiguous() || view.ndim() <= 1) {
    // Only aligned data is exposed as a span of double; unaligned C-ordered data is copied
    // byte-wise into owned_ instead.
    if (view.aligned()) {
      out.values_ = std::span<const double>(static_cast<const double*>(data), n);
      out.in_place_ = true;
      return out;
    }
    out.owned_.resize(n);
    if (n) std::memcpy(out.owned_.data(), data, n * sizeof(double));
    out.values_ = out.owned_;
    return out;
  }
  // Fortran order: logical index (i0, ..., ik) lies at i0 + e0 * (i1 + e1 * (...)).
  out.owned_.resize(n);
  const auto& shape = view.shape();
  const std::size_t k = shape.size();
  std::vector<std::size_t> index(k, 0);
  for (std::size_t pos = 0; pos < n; ++pos) {
    std::size_t src = 0;
    for (std::size_t a = k; a-- > 0;) src = src * shape[a] + index[a];
    out.owned_[pos] = load_f64(data, src);
    for (std::size_t a = k; a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  }
  out.values_ = out.owned_;
  return out;
}

namespace {

void free_buffer(PyObject* capsule) {
  // The capsule name must match the one given to PyCapsule_New in wrap_buffer; deleting the vector
  // here frees the array's memory once NumPy drops the array's base.
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "ostrel.buffer"));
}

PyResult<Ref> wrap_buffer(std::vector<double> values, int nd, npy_intp* dims) {
  if (auto ok = ensure_numpy(); !ok) return fail(std::move(ok).error());
  // Until release, the unique_ptr frees the vector if the capsule cannot be made; afterwards a
  // failure to create the array drops the capsule Ref, whose destructor frees it.
  auto owner = std::make_unique<std::vector<double>>(std::move(values));
  Ref capsule = Ref::steal(PyCapsule_New(owner.get(), "ostrel.buffer", free_buffer));
  if (!capsule) return fail(PendingPyError::fetch());
  auto* buffer = owner.release();  // the capsule frees it from now on
  // The array points straight into the vector's buffer; setting the capsule as its base ties the
  // buffer's lifetime to the array, and PyArray_SetBaseObject takes the capsule reference even
  // when it fails.
  Ref array = Ref::steal(PyArray_SimpleNewFromData(nd, dims, NPY_DOUBLE, buffer->data()));
  if (!array) return fail(PendingPyError::fetch());
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return fail(PendingPyError::fetch());
  }
  return array;
}

}  // namespace

PyResult<Ref> vector_to_array(std::vector<double> values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return wrap_buffer(std::move(values), 1, dims);
}

PyResult<Ref> matrix_to_array(std::vector<double> values, std::size_t rows, std::size_t cols) {
  // The count is checked before rows and cols are cast to npy_intp, so the array never claims more
  // elements than the buffer holds.
  if (values.size() != rows * cols) internal_fault("matrix_to_array: value count does not match the shape");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return wrap_buffer(std::move(values), 2, dims);
}

}  // namespace ostrel::py
