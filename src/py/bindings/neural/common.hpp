// Shared conversions of the graph encoder classes and the neural module
// functions: the neural error mapping, JSON text arguments read in place
// with the reader's own refusals, feature rows (contiguous float32/float64
// NumPy arrays read straight from their buffer), edge lists, backend
// resolution and embedding results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/embedding/node2vec.hpp"
#include "neural/error.hpp"
#include "neural/graph/sage.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::neural {
// Every neural failure is a ValueError carrying the error's display text,
// an I/O failure included; an interrupted loop raises the pending signal's
// exception (KeyboardInterrupt); an error of the forecast or boosting layers
// (Core) is raised as those layers raise it.
py::PendingPyError to_py_error(const NeuralError& e);
}  // namespace ostrel::neural

namespace ostrel::py::neural_bindings {

// A JSON text argument the reader refused: ValueError with the reader's own
// message and position ("... at line L column C"), no category prefix. Any
// other neural error goes through to_py_error.
PendingPyError json_argument_error(const neural::NeuralError& e);

// A str argument read in place: a view of the object's UTF-8 text, valid
// for the call (the caller holds the argument and a str never changes), so
// large JSON texts are not copied. A non-str raises the conversion TypeError
// with the argument prefix; `text_or_none` takes None as no text.
PyResult<std::string_view> text_argument(const Args& a, std::size_t i);
PyResult<std::optional<std::string_view>> text_or_none(const Args& a, std::size_t i);

// A JSON matrix text (an array of rows of numbers, read as f64), or the
// reader's refusal as above.
PyResult<std::vector<std::vector<double>>> json_matrix(std::string_view text);

// An optional name as the engines take it.
inline std::optional<std::string_view> name_view(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return std::string_view(*name);
}

// The value of a JSON argument reader, or its refusal as above.
template <class T>
PyResult<T> json_argument(neural::NeuralResult<T> read) {
  if (!read) return fail(json_argument_error(read.error()));
  return std::move(*read);
}

// The node feature rows at argument i as one block: a contiguous
// two-dimensional float32 or float64 ndarray is read from its buffer; any
// other value goes through the sequence protocol (each number through
// float(), held as float32). A C-contiguous, aligned float32 ndarray is
// borrowed in place: the argument keeps the array's buffer exported (so it
// cannot be resized) until it is destroyed, which needs the interpreter
// lock; float64 is narrowed in one pass, anything else read as above.
class FeatureArgument {
 public:
  FeatureArgument() = default;
  FeatureArgument(FeatureArgument&& other) noexcept;
  FeatureArgument& operator=(FeatureArgument&&) = delete;
  FeatureArgument(const FeatureArgument&) = delete;
  ~FeatureArgument();
  const neural::FeatureBlock& block() const noexcept { return block_; }
  operator const neural::FeatureBlock&() const noexcept { return block_; }

 private:
  friend PyResult<FeatureArgument> feature_block(Args& a, std::size_t i);
  neural::FeatureBlock block_;
  Py_buffer view_{};
  bool holds_view_ = false;
};
PyResult<FeatureArgument> feature_block(Args& a, std::size_t i);

// (source, target) 2-tuples.
PyResult<std::vector<neural::Edge>> edge_list(Args& a, std::size_t i);

// The backend for the given operations; a failure is "invalid argument: ...".
PyResult<accelerator::BackendSelection> select_backend(const std::optional<std::string>& name,
                                                       std::span<const accelerator::AcceleratorOperation> ops);

// A block as a new list of float lists.
PyResult<Ref> rows_to_py(common::MatrixView<const float> rows);
inline PyResult<Ref> rows_to_py(const common::Matrix<float>& rows) { return rows_to_py(rows.view()); }
PyResult<Ref> floats_to_py(std::span<const float> values);
PyResult<Ref> u64s_to_py(std::span<const std::uint64_t> values);

}  // namespace ostrel::py::neural_bindings

namespace ostrel::py::neural_bindings {
// (source, target, relation) 3-tuples.
PyResult<std::vector<neural::HeteroTypedEdge>> typed_edge_list(Args& a, std::size_t i);
// The operations every GraphSAGE-family encoder runs.
inline constexpr accelerator::AcceleratorOperation kSageOperations[] = {
    accelerator::AcceleratorOperation::Dense, accelerator::AcceleratorOperation::CsrDiffusion,
    accelerator::AcceleratorOperation::CsrDiffusionBackward};
}  // namespace ostrel::py::neural_bindings

namespace ostrel::py::neural_bindings {

// The GraphSAGE-family options shared by the encoder, regressor and link
// predictor classes, read by name in signature order: hidden_dims (None:
// [16]), epochs, learning_rate, negative_samples, seed, add_self_loop (the
// homogeneous configuration only), l2_regularization, neighbor_samples
// (HinSAGE only; None: empty). The backend is the caller's.
template <class Config>
PyResult<Config> sage_config(const Args& a) {
  Config c;
  OSTREL_TRY(auto hidden_dims, a.get<std::optional<std::vector<std::uint64_t>>>("hidden_dims"));
  c.hidden_dims = hidden_dims ? std::move(*hidden_dims) : std::vector<std::uint64_t>{16};
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>("epochs"));
  OSTREL_TRY(double learning_rate, a.get<double>("learning_rate"));
  c.learning_rate = static_cast<float>(learning_rate);
  OSTREL_TRY(c.negative_samples, a.get<std::uint64_t>("negative_samples"));
  OSTREL_TRY(c.seed, a.get<std::uint64_t>("seed"));
  if constexpr (requires { c.add_self_loop; }) {
    OSTREL_TRY(c.add_self_loop, a.get<bool>("add_self_loop"));
  }
  OSTREL_TRY(double l2, a.get<double>("l2_regularization"));
  c.l2_regularization = static_cast<float>(l2);
  if constexpr (requires { c.neighbor_samples; }) {
    OSTREL_TRY(auto samples, a.get<std::optional<std::vector<std::uint64_t>>>("neighbor_samples"));
    c.neighbor_samples = samples ? std::move(*samples) : std::vector<std::uint64_t>{};
  }
  return c;
}

// The node2vec options (dim ... normalize) by name in signature order; the
// rates, p, q and l2_regularization narrowed to float32.
PyResult<neural::Node2VecConfig> node2vec_config(const Args& a);

// (source_type, relation, target_type) 3-tuples.
PyResult<std::vector<neural::EdgeTypeTriple>> edge_type_triples(const Args& a, std::size_t i);

}  // namespace ostrel::py::neural_bindings
