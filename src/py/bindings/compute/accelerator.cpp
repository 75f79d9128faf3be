// The accelerator_ functions: the fourteen dense and graph operations of the
// compute service (graph smoothing through the boosting graph smoother) and
// the three functions with which the service describes itself.
//
// The operations convert their arguments, select the backend for their
// operation with the interpreter lock held (so a refused backend is reported
// before any shape check), run without the lock and return new lists: the
// optimiser and training steps update converted copies, never the caller's
// lists. Lists of rows are read straight into a block, the form the
// operations take. The self-description functions run wholly with the lock held.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/reports.hpp"
#include "accelerator/row_block.hpp"
#include "boosting/graph_regularization/graph.hpp"
#include "common/size_math.hpp"
#include "py/bindings/compute/dispatch_report.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py {

// A list of rows read straight into a block: each row is converted as a
// list of its own (same values, errors and order as a list of lists) and
// copied into place, so the rows are never held as lists of their own. A
// row of another length than the first is marked as row_block marks it.
template <class T>
struct FromPy<common::Matrix<T>> {
  // Reads the length once, only to reserve rows × columns, where columns is the first row's
  // length; if checked_mul reports overflow, no reserve is made. Each row then takes exactly
  // columns slots: it is copied up to that width, zero-filled past its end by resize, and its
  // first slot is set to NaN if its length differs. With columns 3, [1, 2] becomes [NaN, 2, 0] and
  // [1, 2, 3, 4] becomes [NaN, 2, 3].
  static PyResult<common::Matrix<T>> convert(PyObject* object) {
    auto n = sequence_length(object);
    if (!n) return fail(std::move(n).error());
    auto it = sequence_iter(object);
    if (!it) return fail(std::move(it).error());
    std::vector<T> values;
    std::size_t rows = 0, columns = 0;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject* raw = PyIter_Next(it->get())) {
      Ref item = Ref::steal(raw);
      auto row = FromPy<std::vector<T>>::convert(item.get());
      if (!row) return fail(std::move(row).error());
      // The first row fixes the width for the whole block, even when that row is empty.
      if (rows == 0) {
        columns = row->size();
        if (const auto total = common::checked_mul(static_cast<std::size_t>(*n), columns)) values.reserve(*total);
      }
      // Each row starts at the current end of values, so rows sit back to back in input order.
      const std::size_t at = values.size();
      values.resize(at + columns);
      std::copy_n(row->begin(), std::min(row->size(), columns), values.begin() + at);
      // With a width of 0 nothing is marked, so an empty first row turns every later row into no
      // values at all.
      if (row->size() != columns && columns > 0) values[at] = std::numeric_limits<T>::quiet_NaN();
      // rows counts the rows actually read, and that count is what the matrix gets, not the length
      // read up front.
      ++rows;
    }
    if (PyErr_Occurred()) return fail(PendingPyError::fetch());
    return common::Matrix<T>(rows, columns, std::move(values));
  }
  // A Matrix parameter has no default form, so any default that reaches here goes to bad_default.
  static PyResult<common::Matrix<T>> from_default(const DefaultValue&) { bad_default("a list"); }
};

}  // namespace ostrel::py

namespace {

using namespace ostrel::py;
namespace acc = ostrel::accelerator;
namespace boosting = ostrel::boosting;
using Op = acc::AcceleratorOperation;
using F32s = std::vector<float>;
using F32Rows = ostrel::common::Matrix<float>;
using F64Rows = ostrel::common::Matrix<double>;
using F64s = std::vector<double>;
using U32s = std::vector<std::uint32_t>;

// Refusals of the compute service, input checks and backend choice alike.
PendingPyError compute_error(const acc::AcceleratorError& e) {
  // An interrupted run becomes the interrupt error. Every other refusal becomes an
  // invalid-argument error carrying the service's text.
  if (e.kind == acc::AcceleratorError::Kind::Interrupted) return interrupted_error();
  return invalid_argument_to_py(e.display());
}

// An absent name stays nullopt. The view borrows the caller's string, which must outlive it.
std::optional<std::string_view> name_view(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return std::string_view(*name);
}

// Reads `backend` (None or omitted: automatic choice) and selects the backend
// for `operation`, with the lock held.
PyResult<acc::BackendSelection> select_backend(const Args& a, std::size_t backend_slot, Op operation) {
  // Each operation calls this only after converting its other arguments, so a wrongly typed
  // argument is reported before a refused backend.
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(backend_slot));
  auto selection = acc::select_backend_for_operation(name_view(name), operation);
  if (!selection) return fail(compute_error(selection.error()));
  return std::move(*selection);
}

// Runs a compute-service call without the interpreter lock.
template <class F>
auto run_unlocked(F&& f) -> PyResult<typename std::invoke_result_t<F&>::value_type> {
  // release_gil runs f once without the lock. A failure goes through compute_error, a void result
  // becomes an empty success, and any other value is moved out.
  auto result = release_gil(f);
  if (!result) return fail(compute_error(result.error()));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>)
    return {};
  else
    return std::move(*result);
}

// ---- the thirteen operations -----------------------------------------------

constexpr Signature kAffine = "accelerator_affine_scores_value(features, means, weights, intercepts, backend=None)\n--\n\n";
// features comes in as a row block of doubles. The vectors reach the service through the lambda's
// references and live in this frame until it returns.
PyResult<Ref> affine_scores_value(Args& a) {
  OSTREL_TRY(auto features, a.get<F64Rows>(kAffine["features"]));
  OSTREL_TRY(auto means, a.get<F64s>(kAffine["means"]));
  OSTREL_TRY(auto weights, a.get<F64s>(kAffine["weights"]));
  OSTREL_TRY(auto intercepts, a.get<F64s>(kAffine["intercepts"]));
  OSTREL_TRY(auto selection, select_backend(a, kAffine["backend"], Op::Affine));
  OSTREL_TRY(auto scores,
             run_unlocked([&] { return acc::affine_scores(selection, features.view(), means, weights, intercepts); }));
  return to_py(scores);
}

constexpr Signature kDense = "accelerator_dense_layer_value(features, weights, biases, backend=None)\n--\n\n";
// Float form: features is read as a block of floats, and the service's result is returned as a new
// list.
PyResult<Ref> dense_layer_value(Args& a) {
  OSTREL_TRY(auto features, a.get<F32Rows>(kDense["features"]));
  OSTREL_TRY(auto weights, a.get<F32s>(kDense["weights"]));
  OSTREL_TRY(auto biases, a.get<F32s>(kDense["biases"]));
  OSTREL_TRY(auto selection, select_backend(a, kDense["backend"], Op::Dense));
  OSTREL_TRY(auto rows, run_unlocked([&] { return acc::dense_layer(selection, features.view(), weights, biases); }));
  return to_py(rows);
}

constexpr Signature kPairScores = "accelerator_pair_sigmoid_scores_value(embeddings, pairs, backend=None)\n--\n\n";
PyResult<Ref> pair_sigmoid_scores_value(Args& a) {
  OSTREL_TRY(auto embeddings, a.get<F32Rows>(kPairScores["embeddings"]));
  // The extra parentheses keep the comma in the template argument from splitting the macro's
  // arguments.
  OSTREL_TRY(auto tuples, (a.get<std::vector<std::tuple<std::uint64_t, std::uint64_t>>>(kPairScores["pairs"])));
  OSTREL_TRY(auto selection, select_backend(a, kPairScores["backend"], Op::PairScoring));
  // The (left, right) tuples become RowPair values in their given order, with the lock held,
  // before the service call.
  std::vector<acc::RowPair> pairs;
  pairs.reserve(tuples.size());
  for (const auto& [left, right] : tuples) pairs.emplace_back(left, right);
  OSTREL_TRY(auto scores, run_unlocked([&] { return acc::pair_sigmoid_scores(selection, embeddings.view(), pairs); }));
  return to_py(scores);
}

constexpr Signature kDistances = "accelerator_pairwise_squared_distances_value(left, right, backend=None)\n--\n\n";
// Both sides are row blocks read under the same first-row width rule.
PyResult<Ref> pairwise_squared_distances_value(Args& a) {
  OSTREL_TRY(auto left, a.get<F32Rows>(kDistances["left"]));
  OSTREL_TRY(auto right, a.get<F32Rows>(kDistances["right"]));
  OSTREL_TRY(auto selection, select_backend(a, kDistances["backend"], Op::PairwiseDistance));
  OSTREL_TRY(auto rows,
             run_unlocked([&] { return acc::pairwise_squared_distances(selection, left.view(), right.view()); }));
  return to_py(rows);
}

constexpr Signature kDiffusion =
    "accelerator_csr_diffusion_value(indptr, indices, weights, values, channels, backend=None)\n--\n\n";
// The Python order puts values before channels, but csr_diffusion takes channels first, so the
// call reorders them.
PyResult<Ref> csr_diffusion_value(Args& a) {
  OSTREL_TRY(auto indptr, a.get<U32s>(kDiffusion["indptr"]));
  OSTREL_TRY(auto indices, a.get<U32s>(kDiffusion["indices"]));
  OSTREL_TRY(auto weights, a.get<F32s>(kDiffusion["weights"]));
  OSTREL_TRY(auto values, a.get<F32s>(kDiffusion["values"]));
  OSTREL_TRY(auto channels, a.get<std::uint64_t>(kDiffusion["channels"]));
  OSTREL_TRY(auto selection, select_backend(a, kDiffusion["backend"], Op::CsrDiffusion));
  OSTREL_TRY(auto out,
             run_unlocked([&] { return acc::csr_diffusion(selection, indptr, indices, weights, channels, values); }));
  return to_py(out);
}

constexpr Signature kDiffusionBackward =
    "accelerator_csr_diffusion_backward_value(indptr, indices, weights, values, output_grad, channels, "
    "backend=None)\n--\n\n";
// Uses the same reordering as csr_diffusion_value, with output_grad last. The result is a tuple
// (value_grad, weight_grad).
PyResult<Ref> csr_diffusion_backward_value(Args& a) {
  OSTREL_TRY(auto indptr, a.get<U32s>(kDiffusionBackward["indptr"]));
  OSTREL_TRY(auto indices, a.get<U32s>(kDiffusionBackward["indices"]));
  OSTREL_TRY(auto weights, a.get<F32s>(kDiffusionBackward["weights"]));
  OSTREL_TRY(auto values, a.get<F32s>(kDiffusionBackward["values"]));
  OSTREL_TRY(auto output_grad, a.get<F32s>(kDiffusionBackward["output_grad"]));
  OSTREL_TRY(auto channels, a.get<std::uint64_t>(kDiffusionBackward["channels"]));
  OSTREL_TRY(auto selection, select_backend(a, kDiffusionBackward["backend"], Op::CsrDiffusionBackward));
  OSTREL_TRY(auto grads, run_unlocked([&] {
               return acc::csr_diffusion_backward(selection, indptr, indices, weights, channels, values, output_grad);
             }));
  return tuple_of(to_py(grads.value_grad), to_py(grads.weight_grad));
}

constexpr Signature kSoftmax = "accelerator_csr_row_softmax_value(indptr, logits, backend=None)\n--\n\n";
// Forward and backward row softmax take only indptr beside their values, and each returns one new
// list.
PyResult<Ref> csr_row_softmax_value(Args& a) {
  OSTREL_TRY(auto indptr, a.get<U32s>(kSoftmax["indptr"]));
  OSTREL_TRY(auto logits, a.get<F32s>(kSoftmax["logits"]));
  OSTREL_TRY(auto selection, select_backend(a, kSoftmax["backend"], Op::CsrRowSoftmax));
  OSTREL_TRY(auto out, run_unlocked([&] { return acc::csr_row_softmax(selection, indptr, logits); }));
  return to_py(out);
}

constexpr Signature kSoftmaxBackward =
    "accelerator_csr_row_softmax_backward_value(indptr, weights, output_grad, backend=None)\n--\n\n";
PyResult<Ref> csr_row_softmax_backward_value(Args& a) {
  OSTREL_TRY(auto indptr, a.get<U32s>(kSoftmaxBackward["indptr"]));
  OSTREL_TRY(auto weights, a.get<F32s>(kSoftmaxBackward["weights"]));
  OSTREL_TRY(auto output_grad, a.get<F32s>(kSoftmaxBackward["output_grad"]));
  OSTREL_TRY(auto selection, select_backend(a, kSoftmaxBackward["backend"], Op::CsrRowSoftmaxBackward));
  OSTREL_TRY(auto out,
             run_unlocked([&] { return acc::csr_row_softmax_backward(selection, indptr, weights, output_grad); }));
  return to_py(out);
}

constexpr Signature kAdamW =
    "accelerator_adamw_step_value(parameters, first_moment, second_moment, gradients, step, learning_rate, "
    "weight_decay, backend=None)\n--\n\n";
// The service updates parameters and both moments in place through the lambda's references. They
// are returned afterwards as (parameters, first_moment, second_moment).
PyResult<Ref> adamw_step_value(Args& a) {
  OSTREL_TRY(auto parameters, a.get<F32s>(kAdamW["parameters"]));
  OSTREL_TRY(auto first_moment, a.get<F32s>(kAdamW["first_moment"]));
  OSTREL_TRY(auto second_moment, a.get<F32s>(kAdamW["second_moment"]));
  OSTREL_TRY(auto gradients, a.get<F32s>(kAdamW["gradients"]));
  // step is read as an unsigned integer, while learning_rate and weight_decay are read as 32-bit
  // floats and passed as they stand.
  OSTREL_TRY(auto step, a.get<std::uint64_t>(kAdamW["step"]));
  OSTREL_TRY(auto learning_rate, a.get<float>(kAdamW["learning_rate"]));
  OSTREL_TRY(auto weight_decay, a.get<float>(kAdamW["weight_decay"]));
  OSTREL_TRY(auto selection, select_backend(a, kAdamW["backend"], Op::AdamW));
  OSTREL_TRY_VOID(run_unlocked([&] {
    return acc::adamw_step(selection, parameters, first_moment, second_moment, gradients, step, learning_rate,
                           weight_decay);
  }));
  return tuple_of(to_py(parameters), to_py(first_moment), to_py(second_moment));
}

constexpr Signature kLayerNorm = "accelerator_layer_norm_value(values, gamma, beta, rows, width, backend=None)\n--\n\n";
// rows and width are given explicitly instead of coming from a block. The call order values, rows,
// width, gamma, beta differs from the Python order.
PyResult<Ref> layer_norm_value(Args& a) {
  OSTREL_TRY(auto values, a.get<F32s>(kLayerNorm["values"]));
  OSTREL_TRY(auto gamma, a.get<F32s>(kLayerNorm["gamma"]));
  OSTREL_TRY(auto beta, a.get<F32s>(kLayerNorm["beta"]));
  OSTREL_TRY(auto rows, a.get<std::uint64_t>(kLayerNorm["rows"]));
  OSTREL_TRY(auto width, a.get<std::uint64_t>(kLayerNorm["width"]));
  OSTREL_TRY(auto selection, select_backend(a, kLayerNorm["backend"], Op::LayerNorm));
  OSTREL_TRY(auto out, run_unlocked([&] { return acc::layer_norm(selection, values, rows, width, gamma, beta); }));
  return to_py(out);
}

constexpr Signature kScalarGraph =
    "accelerator_scalar_graph_value(initial_values, opcodes, left, right, backend=None)\n--\n\n";
PyResult<Ref> scalar_graph_value(Args& a) {
  OSTREL_TRY(auto initial_values, a.get<F32s>(kScalarGraph["initial_values"]));
  OSTREL_TRY(auto opcodes, a.get<std::vector<std::uint8_t>>(kScalarGraph["opcodes"]));
  OSTREL_TRY(auto left, a.get<U32s>(kScalarGraph["left"]));
  OSTREL_TRY(auto right, a.get<U32s>(kScalarGraph["right"]));
  OSTREL_TRY(auto selection, select_backend(a, kScalarGraph["backend"], Op::ScalarGraph));
  // The view borrows the four converted vectors, which outlive the call made without the lock.
  const acc::ScalarGraphView graph{initial_values, opcodes, left, right};
  OSTREL_TRY(auto out, run_unlocked([&] { return acc::scalar_graph(selection, graph); }));
  return to_py(out);
}

constexpr Signature kScalarTrain =
    "accelerator_scalar_graph_train_step_value(initial_values, opcodes, left, right, parameter_ids, loss, "
    "parameters, first_moment, second_moment, step, learning_rate, weight_decay, backend=None)\n--\n\n";
// Returns (loss, parameters, first_moment, second_moment): the float the service returns, then the
// three vectors it updated in place. The loss argument is read as an unsigned integer and passed
// as it stands.
PyResult<Ref> scalar_graph_train_step_value(Args& a) {
  OSTREL_TRY(auto initial_values, a.get<F32s>(kScalarTrain["initial_values"]));
  OSTREL_TRY(auto opcodes, a.get<std::vector<std::uint8_t>>(kScalarTrain["opcodes"]));
  OSTREL_TRY(auto left, a.get<U32s>(kScalarTrain["left"]));
  OSTREL_TRY(auto right, a.get<U32s>(kScalarTrain["right"]));
  OSTREL_TRY(auto parameter_ids, a.get<U32s>(kScalarTrain["parameter_ids"]));
  OSTREL_TRY(auto loss, a.get<std::uint64_t>(kScalarTrain["loss"]));
  OSTREL_TRY(auto parameters, a.get<F32s>(kScalarTrain["parameters"]));
  OSTREL_TRY(auto first_moment, a.get<F32s>(kScalarTrain["first_moment"]));
  OSTREL_TRY(auto second_moment, a.get<F32s>(kScalarTrain["second_moment"]));
  OSTREL_TRY(auto step, a.get<std::uint64_t>(kScalarTrain["step"]));
  OSTREL_TRY(auto learning_rate, a.get<float>(kScalarTrain["learning_rate"]));
  OSTREL_TRY(auto weight_decay, a.get<float>(kScalarTrain["weight_decay"]));
  OSTREL_TRY(auto selection, select_backend(a, kScalarTrain["backend"], Op::ScalarGraphTraining));
  const acc::ScalarGraphView graph{initial_values, opcodes, left, right};
  // The train step's own result is the float loss value; the vectors change in place.
  OSTREL_TRY(float loss_value, run_unlocked([&] {
               return acc::scalar_graph_train_step(selection, graph, parameter_ids, loss, parameters, first_moment,
                                                   second_moment, step, learning_rate, weight_decay);
             }));
  return tuple_of(to_py(loss_value), to_py(parameters), to_py(first_moment), to_py(second_moment));
}

constexpr Signature kTanhMlp =
    "accelerator_train_tanh_mlp_value(inputs, targets, hidden_size, epochs, learning_rate, parameters, "
    "backend=None)\n--\n\n";
// Only parameters is updated and returned, and inputs is read as a float row block.
PyResult<Ref> train_tanh_mlp_value(Args& a) {
  OSTREL_TRY(auto inputs, a.get<F32Rows>(kTanhMlp["inputs"]));
  OSTREL_TRY(auto targets, a.get<F32s>(kTanhMlp["targets"]));
  OSTREL_TRY(auto hidden_size, a.get<std::uint64_t>(kTanhMlp["hidden_size"]));
  OSTREL_TRY(auto epochs, a.get<std::uint64_t>(kTanhMlp["epochs"]));
  OSTREL_TRY(auto learning_rate, a.get<float>(kTanhMlp["learning_rate"]));
  OSTREL_TRY(auto parameters, a.get<F32s>(kTanhMlp["parameters"]));
  OSTREL_TRY(auto selection, select_backend(a, kTanhMlp["backend"], Op::TanhMlpTraining));
  OSTREL_TRY_VOID(run_unlocked([&] {
    return acc::train_tanh_mlp(selection, inputs.view(), targets, hidden_size, epochs, learning_rate, parameters);
  }));
  return to_py(parameters);
}

// ---- graph smoothing ---------------------------------------------------------

constexpr Signature kGraphSmooth =
    "accelerator_graph_smooth_value(indptr, indices, weights, values, smoothing, iterations, backend=None)\n--\n\n";
// Reads 64-bit indices and doubles, the forms handed to the boosting graph code, not the 32-bit
// and float forms of the diffusion operations. The node count given to the graph is values.size().
PyResult<Ref> graph_smooth_value(Args& a) {
  OSTREL_TRY(auto indptr, a.get<std::vector<std::uint64_t>>(kGraphSmooth["indptr"]));
  OSTREL_TRY(auto indices, a.get<std::vector<std::uint64_t>>(kGraphSmooth["indices"]));
  OSTREL_TRY(auto weights, a.get<F64s>(kGraphSmooth["weights"]));
  OSTREL_TRY(auto values, a.get<F64s>(kGraphSmooth["values"]));
  OSTREL_TRY(auto smoothing, a.get<double>(kGraphSmooth["smoothing"]));
  OSTREL_TRY(auto iterations, a.get<std::uint64_t>(kGraphSmooth["iterations"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kGraphSmooth["backend"]));
  // The smoother chooses the backend itself, and only when it has work to
  // do; its failures (backend choice included) are the boosting area's.
  OSTREL_TRY(auto graph,
             boosting::csr_graph_from_parts(values.size(), std::move(indptr), std::move(indices), std::move(weights)));
  // The graph is checked and prepared with the lock held, so a malformed graph fails before the
  // lock is released. The prepared Laplacian is a const object that the smoother only reads.
  const boosting::LaplacianGraph prepared = boosting::laplacian_graph_from_csr(graph);
  OSTREL_TRY(auto smoothed, release_gil([&] {
               return boosting::graph_smooth_values(smoothing, iterations, values, prepared, name_view(backend));
             }));
  return to_py(smoothed);
}

// ---- self-description --------------------------------------------------------

constexpr Signature kCapabilities = "accelerator_capabilities_value()\n--\n\n";
// Takes no arguments and returns the service's capability JSON text, with the lock held
// throughout.
PyResult<Ref> capabilities_value() { return to_py(acc::accelerator_capabilities_json()); }

constexpr Signature kWorkloadDecision =
    "accelerator_workload_decision_value(backend, operation, workload_size, minimum_accelerated_size)\n--\n\n";
// The operation name is checked before the backend, so an unknown operation is a ValueError even
// when the backend would be refused. The decision and its JSON are computed with the lock held.
PyResult<Ref> workload_decision_value(Args& a) {
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kWorkloadDecision["backend"]));
  OSTREL_TRY(auto operation_text, a.get<std::string>(kWorkloadDecision["operation"]));
  OSTREL_TRY(auto workload_size, a.get<std::uint64_t>(kWorkloadDecision["workload_size"]));
  OSTREL_TRY(auto minimum, a.get<std::uint64_t>(kWorkloadDecision["minimum_accelerated_size"]));
  // An unknown name yields an empty result, and the service supplies the error message for it.
  const auto operation = acc::operation_from_name(operation_text);
  if (!operation) return fail(value_error(acc::unknown_operation_message(operation_text)));
  auto selection = acc::select_backend_for_operation(name_view(backend), *operation);
  if (!selection) return fail(compute_error(selection.error()));
  const auto decision = acc::workload_decision(*selection, *operation, workload_size, minimum);
  return to_py(acc::write_accelerator_workload_decision_json(decision));
}

constexpr Signature kDispatchReport = "accelerator_dispatch_report_value(backend=None, len=4096)\n--\n\n";

}  // namespace

namespace ostrel::py::compute_bindings {

// Lives outside the anonymous namespace, so unlike the other functions here it has external
// linkage.
PyResult<Ref> dispatch_report_value(Args& a) {
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kDispatchReport["backend"]));
  OSTREL_TRY(auto len, a.get<std::uint64_t>(kDispatchReport["len"]));
  // Any length is accepted, so the lock is released and a pending
  // KeyboardInterrupt stops the addition; the timer runs inside the service,
  // so the release is not timed.
  auto report = release_gil([&] { return acc::dispatch_report(name_view(backend), len); });
  // Any failure, an interrupt included, goes through compute_error.
  if (!report) return fail(compute_error(report.error()));
  return to_py(acc::write_accelerator_dispatch_report_json(*report));
}

}  // namespace ostrel::py::compute_bindings

// Each export registers one function under its Python name, with its Signature's doc text.
// Capabilities uses function_noargs because it reads no arguments.
OSTREL_PY_EXPORT_FUNCTION(accelerator_capabilities_value,
                          function_noargs<&capabilities_value>("accelerator_capabilities_value", kCapabilities.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_dispatch_report_value,
                          function<&ostrel::py::compute_bindings::dispatch_report_value>(
                              "accelerator_dispatch_report_value", kDispatchReport.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_dense_layer_value,
                          function<&dense_layer_value>("accelerator_dense_layer_value", kDense.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_affine_scores_value,
                          function<&affine_scores_value>("accelerator_affine_scores_value", kAffine.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_csr_diffusion_value,
                          function<&csr_diffusion_value>("accelerator_csr_diffusion_value", kDiffusion.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_graph_smooth_value,
                          function<&graph_smooth_value>("accelerator_graph_smooth_value", kGraphSmooth.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_csr_diffusion_backward_value,
                          function<&csr_diffusion_backward_value>("accelerator_csr_diffusion_backward_value",
                                                                  kDiffusionBackward.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_csr_row_softmax_value,
                          function<&csr_row_softmax_value>("accelerator_csr_row_softmax_value", kSoftmax.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_csr_row_softmax_backward_value,
                          function<&csr_row_softmax_backward_value>("accelerator_csr_row_softmax_backward_value",
                                                                    kSoftmaxBackward.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_layer_norm_value,
                          function<&layer_norm_value>("accelerator_layer_norm_value", kLayerNorm.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_pair_sigmoid_scores_value,
                          function<&pair_sigmoid_scores_value>("accelerator_pair_sigmoid_scores_value",
                                                               kPairScores.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_adamw_step_value,
                          function<&adamw_step_value>("accelerator_adamw_step_value", kAdamW.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_scalar_graph_value,
                          function<&scalar_graph_value>("accelerator_scalar_graph_value", kScalarGraph.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_scalar_graph_train_step_value,
                          function<&scalar_graph_train_step_value>("accelerator_scalar_graph_train_step_value",
                                                                   kScalarTrain.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_train_tanh_mlp_value,
                          function<&train_tanh_mlp_value>("accelerator_train_tanh_mlp_value", kTanhMlp.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_pairwise_squared_distances_value,
                          function<&pairwise_squared_distances_value>("accelerator_pairwise_squared_distances_value",
                                                                      kDistances.doc))
OSTREL_PY_EXPORT_FUNCTION(accelerator_workload_decision_value,
                          function<&workload_decision_value>("accelerator_workload_decision_value",
                                                             kWorkloadDecision.doc))
