/*
 * Turns Python arguments into the neural engines' inputs and their results back into Python
 * objects, reporting every failure as a pending Python error. Feature rows try the buffer protocol
 * first, but only for exact ndarrays. An aligned float32 array is borrowed in place, an unaligned
 * one is copied, and float64 is narrowed in parallel blocks. Any other value goes to Args::get.
 * Edge lists likewise try a direct walk of plain list or tuple items before the general
 * conversion, which produces the precise error. Result lists are created at full length and filled
 * slot by slot.
 */
#include "py/bindings/neural/common.hpp"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/pool.hpp"
#include "neural/deep/records.hpp"
#include "py/runtime/numpy_array.hpp"

namespace ostrel::neural {

py::PendingPyError to_py_error(const NeuralError& e) {
  // Interruption is checked first, so an interrupted loop raises KeyboardInterrupt whatever the
  // error's kind.
  if (is_interrupted(e)) return py::interrupted_error();
  // An error of the forecast or boosting layers is raised as they raise it.
  if (e.kind == NeuralError::Kind::Core) return py::to_py_error(e.core);
  return py::value_error(e.display());
}

}  // namespace ostrel::neural

namespace ostrel::py::neural_bindings {

PendingPyError json_argument_error(const neural::NeuralError& e) {
  // Only the JSON reader's own display text is used here, so the message carries its line and
  // column without the neural error's wrapping.
  if (e.kind == neural::NeuralError::Kind::Json) return value_error(e.json.display());
  return neural::to_py_error(e);
}

PyResult<std::vector<std::vector<double>>> json_matrix(std::string_view text) {
  auto m = common::json::from_text<std::vector<std::vector<double>>>(text);
  if (!m) return fail(value_error(m.error().display()));
  return std::move(*m);
}

PyResult<std::string_view> text_argument(const Args& a, std::size_t i) {
  PyObject* o = a.raw(i);
  // Omission is treated as an internal fault rather than a Python error, so only arguments with no
  // default may be read this way.
  if (o == nullptr) internal_fault("a text argument without a default was omitted");
  if (!PyUnicode_Check(o)) return fail(prefix_argument_error(conversion_type_error(o, "PyString"), a.name(i)));
  Py_ssize_t n = 0;
  // The pointer refers to the str's own UTF-8 buffer, so nothing is copied; encoding can still
  // fail (for example on lone surrogates), and that error is fetched and prefixed with the
  // argument name.
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return fail(prefix_argument_error(PendingPyError::fetch(), a.name(i)));
  return std::string_view(p, static_cast<std::size_t>(n));
}

PyResult<std::optional<std::string_view>> text_or_none(const Args& a, std::size_t i) {
  // An argument that is not present gives an empty optional without looking at the object at all.
  if (!a.present(i)) return std::optional<std::string_view>();
  OSTREL_TRY(auto text, text_argument(a, i));
  return std::optional<std::string_view>(text);
}

namespace {

// float64 values (any alignment) narrowed into `out`, in parallel over
// fixed blocks, four at a time through the compiler's vector conversion
// (cvtpd2ps on x86-64), which rounds exactly as a scalar cast does.
void narrow_to_f32(const void* data, std::span<float> out) {
  using F64x4 = double __attribute__((vector_size(32)));
  using F32x4 = float __attribute__((vector_size(16)));
  // Reading through a byte pointer with memcpy lets the source have any alignment; element i
  // starts at byte i * 8.
  const auto* bytes = static_cast<const unsigned char*>(data);
  float* const dst = out.data();
  // Work is split into blocks of 65536 elements, and each callback converts the element range [b,
  // e).
  common::for_blocks(out.size(), std::size_t{1} << 16, [bytes, dst](std::size_t b, std::size_t e) {
    std::size_t i = b;
    // For example, a block of 10 elements converts 0–3 and 4–7 as vectors, then 8 and 9 in the
    // scalar tail below.
    for (; i + 4 <= e; i += 4) {
      F64x4 v;
      std::memcpy(&v, bytes + i * sizeof(double), sizeof v);
      const F32x4 f = __builtin_convertvector(v, F32x4);
      std::memcpy(dst + i, &f, sizeof f);
    }
    for (; i < e; ++i) {
      double v;
      std::memcpy(&v, bytes + i * sizeof(double), sizeof v);
      dst[i] = static_cast<float>(v);
    }
  });
}

// Exact ndarrays only: a subclass may change what iteration yields.
bool is_exact_ndarray(PyObject* o) { return std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0; }

}  // namespace

FeatureArgument::FeatureArgument(FeatureArgument&& other) noexcept
    : block_(std::move(other.block_)), view_(other.view_), holds_view_(other.holds_view_) {
  // The Py_buffer is copied and the source's flag cleared, so exactly one of the two objects
  // releases the export; move assignment is deleted to keep that rule simple.
  other.holds_view_ = false;
}

FeatureArgument::~FeatureArgument() {
  // PyBuffer_Release needs the interpreter lock, so a borrowing argument must be destroyed with
  // the lock held.
  if (holds_view_) PyBuffer_Release(&view_);
}

PyResult<FeatureArgument> feature_block(Args& a, std::size_t i) {
  FeatureArgument out;
  PyObject* o = a.raw(i);
  if (o && is_exact_ndarray(o)) {
    Py_buffer view{};
    // C-contiguity is requested, so strided views such as transposes or stepped slices fail here,
    // and the failure is cleared below.
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      // A null format means unsigned bytes under the buffer protocol, so such a buffer matches
      // neither branch.
      const char* f = view.format ? view.format : "B";
      // Only the native-order prefixes '=' and '@' are stripped, so "=f" matches "f"; explicit '<'
      // or '>' formats fall through to the sequence path.
      if (view.ndim == 2 && (f[0] == '=' || f[0] == '@')) ++f;
      // rows and cols are zero unless the array is 2-D, and they are used only inside the 2-D
      // branches.
      const auto rows = view.ndim == 2 ? static_cast<std::size_t>(view.shape[0]) : 0;
      const auto cols = view.ndim == 2 ? static_cast<std::size_t>(view.shape[1]) : 0;
      const bool aligned = reinterpret_cast<std::uintptr_t>(view.buf) % alignof(float) == 0;
      if (view.ndim == 2 && std::strcmp(f, "f") == 0 && view.itemsize == 4) {
        const float* data = static_cast<const float*>(view.buf);
        if (aligned) {
          // The block points straight at the array's memory (rows * cols floats); keeping view_ in
          // the argument keeps the buffer exported while the block is in use.
          out.block_ = neural::FeatureBlock::borrow(std::span<const float>(data, rows * cols), rows, cols);
          out.view_ = view;
          out.holds_view_ = true;
          return out;
        }
        // For unaligned float32 the bytes are copied into storage the block owns, and memcpy
        // tolerates the source misalignment.
        out.block_ = neural::FeatureBlock::allocate(rows, cols);
        const auto values = out.block_.owned_values();
        // The empty check skips memcpy when rows or cols is 0, where the pointers may be null.
        if (!values.empty()) std::memcpy(values.data(), view.buf, values.size_bytes());
        PyBuffer_Release(&view);
        return out;
      }
      if (view.ndim == 2 && std::strcmp(f, "d") == 0 && view.itemsize == 8) {
        out.block_ = neural::FeatureBlock::allocate(rows, cols);
        const auto values = out.block_.owned_values();
        advise_huge_pages(values.data(), values.size_bytes());
        narrow_to_f32(view.buf, values);
        PyBuffer_Release(&view);
        return out;
      }
      // Other dtypes, non-2-D arrays and mismatched item sizes release the buffer here and
      // continue to the generic conversion.
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();  // not contiguous: the sequence protocol reads it
    }
  }
  OSTREL_TRY(auto lists, a.get<std::vector<std::vector<double>>>(i));
  neural::FeatureRows rows(lists.size());
  // Each double is narrowed to float by assign, so this path rounds exactly as the narrowing above
  // does.
  for (std::size_t r = 0; r < lists.size(); ++r) rows[r].assign(lists[r].begin(), lists[r].end());
  out.block_ = neural::FeatureBlock(rows);
  return out;
}

namespace {

// The common case of pair lists (an exact list or tuple of exact 2-tuples
// of exact ints) read straight from the items, without a result per item;
// anything else, or any refusal, goes back to the general conversion,
// which gives the exact error. No Python code runs here, so the sequence
// cannot change while it is read.
std::optional<std::vector<neural::Edge>> plain_edge_list(PyObject* o) {
  // Returning nullopt never reports an error; it only sends the value to the general conversion.
  if (o == nullptr || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return std::nullopt;
  // The macros index the list or tuple storage directly, which the exact-type check above
  // guarantees is valid.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  PyObject** items = PySequence_Fast_ITEMS(o);
  std::vector<neural::Edge> edges;
  edges.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* t = items[k];
    // A list [1, 2], a named tuple or a 3-tuple falls back, so the general conversion either
    // accepts it or names the fault.
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 2) return std::nullopt;
    PyObject* s = PyTuple_GET_ITEM(t, 0);
    PyObject* d = PyTuple_GET_ITEM(t, 1);
    if (!PyLong_CheckExact(s) || !PyLong_CheckExact(d)) return std::nullopt;
    // Negative values and values above 2^64 − 1 return −1 with OverflowError set; the error is
    // cleared so the general path can raise its own.
    const unsigned long long source = PyLong_AsUnsignedLongLong(s);
    if (source == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    const unsigned long long target = PyLong_AsUnsignedLongLong(d);
    if (target == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    edges.emplace_back(source, target);
  }
  return edges;
}

}  // namespace

PyResult<std::vector<neural::Edge>> edge_list(Args& a, std::size_t i) {
  if (auto plain = plain_edge_list(a.raw(i))) return std::move(*plain);
  // The extra parentheses keep the template's commas from splitting the macro's arguments.
  OSTREL_TRY(auto tuples, (a.get<std::vector<std::tuple<std::uint64_t, std::uint64_t>>>(i)));
  std::vector<neural::Edge> edges;
  edges.reserve(tuples.size());
  for (const auto& [s, t] : tuples) edges.emplace_back(s, t);
  return edges;
}

PyResult<accelerator::BackendSelection> select_backend(const std::optional<std::string>& name,
                                                       std::span<const accelerator::AcceleratorOperation> ops) {
  std::optional<std::string_view> requested;
  if (name) requested = *name;
  auto selection = accelerator::select_backend_for_operations(requested, ops);
  // The selector's display text is raised through invalid_argument_to_py, which gives the "invalid
  // argument: ..." form.
  if (!selection) return fail(invalid_argument_to_py(selection.error().display()));
  return std::move(*selection);
}

PyResult<Ref> rows_to_py(common::MatrixView<const float> rows) {
  // Unfilled slots of the new list are NULL, which list deallocation skips, so an early return
  // part-way through leaves no dangling items.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.rows())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t r = 0; r < rows.rows(); ++r) {
    OSTREL_TRY(auto row, floats_to_py(rows[r]));
    // PyList_SET_ITEM steals the reference, which is why the row's Ref gives up ownership with
    // release().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

PyResult<Ref> floats_to_py(std::span<const float> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Widening float to double is exact, so Python sees exactly the float32 value.
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!item) return fail(PendingPyError::fetch());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyResult<Ref> u64s_to_py(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> v(values.begin(), values.end());
  return to_py(v);
}

}  // namespace ostrel::py::neural_bindings

namespace ostrel::py::neural_bindings {

PyResult<std::vector<neural::HeteroTypedEdge>> typed_edge_list(Args& a, std::size_t i) {
  OSTREL_TRY(auto tuples,
             (a.get<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>>(i)));
  std::vector<neural::HeteroTypedEdge> edges;
  edges.reserve(tuples.size());
  // The tuple order (source, target, relation) fills the struct fields in declaration order.
  for (const auto& [s, t, r] : tuples) edges.push_back({s, t, r});
  return edges;
}

}  // namespace ostrel::py::neural_bindings

namespace ostrel::py::neural_bindings {

PyResult<neural::Node2VecConfig> node2vec_config(const Args& a) {
  neural::Node2VecConfig c;
  OSTREL_TRY(c.dim, a.get<std::uint64_t>("dim"));
  OSTREL_TRY(c.walk_length, a.get<std::uint64_t>("walk_length"));
  OSTREL_TRY(c.walks_per_node, a.get<std::uint64_t>("walks_per_node"));
  OSTREL_TRY(c.window_size, a.get<std::uint64_t>("window_size"));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>("epochs"));
  // The doubles are held in locals and narrowed only after every read has succeeded; narrowing
  // rounds to float32, for example 0.1 becomes 0.100000001.
  OSTREL_TRY(double learning_rate, a.get<double>("learning_rate"));
  OSTREL_TRY(double min_learning_rate, a.get<double>("min_learning_rate"));
  OSTREL_TRY(c.negative_samples, a.get<std::uint64_t>("negative_samples"));
  OSTREL_TRY(double p, a.get<double>("p"));
  OSTREL_TRY(double q, a.get<double>("q"));
  OSTREL_TRY(c.seed, a.get<std::uint64_t>("seed"));
  OSTREL_TRY(double l2, a.get<double>("l2_regularization"));
  OSTREL_TRY(c.normalize, a.get<bool>("normalize"));
  c.learning_rate = static_cast<float>(learning_rate);
  c.min_learning_rate = static_cast<float>(min_learning_rate);
  c.p = static_cast<float>(p);
  c.q = static_cast<float>(q);
  c.l2_regularization = static_cast<float>(l2);
  return c;
}

PyResult<std::vector<neural::EdgeTypeTriple>> edge_type_triples(const Args& a, std::size_t i) {
  OSTREL_TRY(auto tuples, (a.get<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>>(i)));
  std::vector<neural::EdgeTypeTriple> triples;
  triples.reserve(tuples.size());
  // These triples are read as (source_type, relation, target_type), with the relation in the
  // middle, unlike typed_edge_list's (source, target, relation).
  for (const auto& [s, r, t] : tuples) triples.push_back({s, r, t});
  return triples;
}

}  // namespace ostrel::py::neural_bindings
