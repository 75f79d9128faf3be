/*
 * Implements the scalar tape. Each append computes its node's value from earlier nodes (0 when
 * deferred) while a guard is held. The compound operations are built only from the elementary
 * appends and are instantiated for both the real tape and the counter, so counting and recording
 * run the same code. A reverse sweep from one node accumulates adjoints into a parameter gradient,
 * using either the tape's own values or values supplied from outside. The export flattens a tape
 * into per-node arrays for the accelerator, whose values feed that same sweep; a training step
 * then sends float copies of the parameters and moments to the service's AdamW update.
 */
#include "graph_st/tape/tape.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cmath>
#include <stdexcept>
#include <string>

#include "accelerator/operations.hpp"

namespace ostrel::graph_st {

namespace {

// max(x, floor) that keeps a NaN operand (a NaN must not turn into a finite
// floor and hide a broken value).
inline double tape_floored(double x) { return x < kTapeFloor ? kTapeFloor : x; }

// These are exactly the kinds that read a second operand; for the others `right` is neither
// checked nor exported.
inline bool tape_two_operand(TapeNodeKind kind) {
  return kind == TapeNodeKind::Add || kind == TapeNodeKind::Mul || kind == TapeNodeKind::Div ||
         kind == TapeNodeKind::Max;
}

}  // namespace

// The leaf kinds return 0 here because their value is stored, not computed.
double tape_node_value(TapeNodeKind kind, double a, double b) {
  switch (kind) {
    case TapeNodeKind::Add: return a + b;
    case TapeNodeKind::Mul: return a * b;
    // The floor also replaces zero and negative denominators: 1 divided by -2 gives 1 / 1e-12 =
    // 1e12.
    case TapeNodeKind::Div: return a / tape_floored(b);
    case TapeNodeKind::Tanh: return std::tanh(a);
    case TapeNodeKind::Exp: return std::exp(a);
    case TapeNodeKind::Sqrt: return std::sqrt(tape_floored(a));
    case TapeNodeKind::Sin: return std::sin(a);
    case TapeNodeKind::Sigmoid: return 1.0 / (std::exp(-a) + 1.0);
    case TapeNodeKind::Max:
      // The comparison `a > b` is false whenever either operand is NaN. A NaN `b` then yields `a`,
      // and a NaN `a` yields `b`, so max(NaN, 2) = 2.
      if (a > b) return a;
      return std::isnan(b) ? a : b;
    case TapeNodeKind::Detach: return a;
    case TapeNodeKind::Constant:
    case TapeNodeKind::Parameter: break;
  }
  return 0.0;
}

// The guard is set for the whole append so that a nested append or a read of this tape throws.
// Every exit below resets it to 0.
TapeIndex ScalarTape::append(TapeNodeKind kind, std::uint64_t left, std::uint64_t right, double value) {
  if (guard_ != 0) throw std::logic_error("scalar tape used while another operation appends to it");
  const std::size_t index = nodes_.size();
  // This check runs before the guard is set, so its throw leaves the tape free. An index below
  // 2^32 also bounds every operand and parameter index stored with it.
  if (index >= kTapeNodeLimit) throw std::length_error("scalar tape beyond 2^32 nodes");
  guard_ = -1;
  const auto k = static_cast<std::uint8_t>(kind);
  // Kinds 0 and 1 are the leaves and keep the caller's value. A computed kind reads its operands'
  // stored values, which in eager mode are already final because operands precede the node.
  if (k >= 2) {
    assert(left < index && "tape operand must precede its node");
    assert((!tape_two_operand(kind) || right < index) && "tape operand must precede its node");
    // A deferred tape stores 0 for every computed node, but appends the same nodes in the same
    // order as an eager tape.
    if (deferred_) {
      value = 0.0;
    } else {
      const double a = nodes_[left].value;
      const double b = tape_two_operand(kind) ? nodes_[right].value : 0.0;
      value = tape_node_value(kind, a, b);
    }
  }
  // Operands and parameter indices are below the node's own index, so they
  // fit 32 bits once the index does.
  try {
    nodes_.push_back(TapeNode{value, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right)});
    try {
      // If this push fails, the node pushed just before is removed, so `nodes_` and `kinds_`
      // always keep the same length.
      kinds_.push_back(k);
    } catch (...) {
      nodes_.pop_back();
      throw;
    }
  } catch (...) {
    guard_ = 0;
    throw;
  }
  guard_ = 0;
  return index;
}

void ScalarTape::check_free() const {
  if (guard_ != 0) throw std::logic_error("scalar tape read while an operation appends to it");
}

// ---- elementary operations -------------------------------------------------

TapeIndex tape_constant(ScalarTape& tape, double value) { return tape.append(TapeNodeKind::Constant, 0, 0, value); }
// The value argument is 0.0 because append ignores it for computed kinds.
TapeIndex tape_add(ScalarTape& tape, TapeIndex a, TapeIndex b) { return tape.append(TapeNodeKind::Add, a, b, 0.0); }
TapeIndex tape_mul(ScalarTape& tape, TapeIndex a, TapeIndex b) { return tape.append(TapeNodeKind::Mul, a, b, 0.0); }
TapeIndex tape_div(ScalarTape& tape, TapeIndex a, TapeIndex b) { return tape.append(TapeNodeKind::Div, a, b, 0.0); }
TapeIndex tape_max(ScalarTape& tape, TapeIndex a, TapeIndex b) { return tape.append(TapeNodeKind::Max, a, b, 0.0); }
TapeIndex tape_sqrt(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Sqrt, a, 0, 0.0); }
TapeIndex tape_tanh(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Tanh, a, 0, 0.0); }
TapeIndex tape_exp(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Exp, a, 0, 0.0); }
TapeIndex tape_sin(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Sin, a, 0, 0.0); }
TapeIndex tape_sigmoid(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Sigmoid, a, 0, 0.0); }
TapeIndex tape_detach(ScalarTape& tape, TapeIndex a) { return tape.append(TapeNodeKind::Detach, a, 0, 0.0); }

// ---- compound operations ---------------------------------------------------

template <class Tape>
TapeIndex tape_dot(Tape& tape, std::span<const TapeIndex> u, std::span<const TapeIndex> v) {
  // A fresh constant 0 starts the sum, so n pairs append 2n + 1 nodes and an empty input yields
  // only that constant.
  TapeIndex acc = tape_constant(tape, 0.0);
  const std::size_t n = std::min(u.size(), v.size());
  for (std::size_t k = 0; k < n; ++k) acc = tape_add(tape, acc, tape_mul(tape, u[k], v[k]));
  return acc;
}

template <class Tape>
NodeVector tape_softmax(Tape& tape, std::span<const TapeIndex> logits) {
  if (logits.empty()) throw std::logic_error("softmax requires at least one logit");
  TapeIndex m = logits[0];
  for (std::size_t i = 1; i < logits.size(); ++i) m = tape_max(tape, m, logits[i]);
  const TapeIndex minus_one = tape_constant(tape, -1.0);
  // Detach passes no adjoint back to the max. Softmax is unchanged by a shift, so the gradient to
  // the logits stays the same without it.
  const TapeIndex detached = tape_detach(tape, m);
  const TapeIndex shift = tape_mul(tape, minus_one, detached);
  NodeVector out(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = tape_exp(tape, tape_add(tape, logits[i], shift));
  TapeIndex total = tape_constant(tape, 0.0);
  for (const TapeIndex e : out) total = tape_add(tape, total, e);
  for (TapeIndex& e : out) e = tape_div(tape, e, total);
  return out;
}

// Starting the sum at 1e-12 keeps the norm positive for an all-zero vector: sqrt(1e-12) = 1e-6,
// and every component divides to 0.
template <class Tape>
NodeVector tape_l2_normalize(Tape& tape, std::span<const TapeIndex> v) {
  TapeIndex acc = tape_constant(tape, 1e-12);
  for (const TapeIndex x : v) acc = tape_add(tape, acc, tape_mul(tape, x, x));
  const TapeIndex norm = tape_sqrt(tape, acc);
  NodeVector out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = tape_div(tape, v[k], norm);
  return out;
}

template <class Tape>
TapeIndex tape_mean_fold(Tape& tape, const NodeList& rows, std::size_t j, double count, TapeIndex acc) {
  // Each row appends the same three nodes (constant, mul, add), which tape_uniform_loop requires
  // so the counter can multiply the first row's count. With count 4, each row adds r[j] * 0.25;
  // with no rows, `acc` comes back unchanged.
  tape_uniform_loop(tape, rows.size(), [&](std::uint64_t k) {
    const TapeIndex scale = tape_constant(tape, 1.0 / count);
    acc = tape_add(tape, acc, tape_mul(tape, rows[k][j], scale));
  });
  return acc;
}

template <class Tape>
TapeIndex tape_variance_fold(Tape& tape, const NodeList& rows, std::size_t j, TapeIndex mean, double count,
                             TapeIndex acc) {
  // Each row appends six nodes, and only the mean node is shared. For example, rows 1 and 3 with
  // mean 2 and count 2 add 0.5 + 0.5 = 1 to `acc`.
  tape_uniform_loop(tape, rows.size(), [&](std::uint64_t k) {
    const TapeIndex minus_one = tape_constant(tape, -1.0);
    const TapeIndex d = tape_add(tape, rows[k][j], tape_mul(tape, mean, minus_one));
    const TapeIndex sq = tape_mul(tape, d, d);
    const TapeIndex scale = tape_constant(tape, 1.0 / count);
    acc = tape_add(tape, acc, tape_mul(tape, sq, scale));
  });
  return acc;
}

#define OSTREL_TAPE_COMPOUND(Tape)                                                            \
  template TapeIndex tape_dot(Tape&, std::span<const TapeIndex>, std::span<const TapeIndex>); \
  template NodeVector tape_softmax(Tape&, std::span<const TapeIndex>);                        \
  template NodeVector tape_l2_normalize(Tape&, std::span<const TapeIndex>);                   \
  template TapeIndex tape_mean_fold(Tape&, const NodeList&, std::size_t, double, TapeIndex);  \
  template TapeIndex tape_variance_fold(Tape&, const NodeList&, std::size_t, TapeIndex, double, TapeIndex);
// These instantiations are what let the counter and the real tape use these template definitions
// from this file.
OSTREL_TAPE_COMPOUND(ScalarTape)
OSTREL_TAPE_COMPOUND(TapeCounter)
#undef OSTREL_TAPE_COMPOUND

// ---- parameter leaves, reverse pass, export --------------------------------

NodeVector tape_parameter_leaves(ScalarTape& tape, std::span<const double> parameters) {
  // Leaf i stores i in `left` as its parameter index. It keeps its value on a deferred tape
  // because append replaces values only for computed kinds.
  tape.reserve(tape.size() + parameters.size());
  NodeVector leaves(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i)
    leaves[i] = tape.append(TapeNodeKind::Parameter, i, 0, parameters[i]);
  return leaves;
}

NodeVector tape_parameter_leaves(TapeCounter& tape, std::uint64_t count) {
  NodeVector leaves(count);
  // The counter appends one node per leaf; the returned indices are the running count.
  for (std::uint64_t i = 0; i < count; ++i) leaves[i] = tape.append();
  return leaves;
}

namespace {

// One sweep from `output` down; `value(i)` gives node i's value. Nodes after
// the output cannot influence it and are not visited. `adjoint` is the
// caller's buffer, refilled here.
template <class ValueOf>
std::vector<double> tape_reverse_pass(const ScalarTape& tape, ValueOf value, TapeIndex output,
                                      std::size_t parameter_count, std::vector<double>& adjoint) {
  // The sweep reads the tape only while no append holds the guard.
  tape.check_free();
  const TapeNode* nodes = tape.nodes().data();
  const std::uint8_t* kinds = tape.kinds().data();
  if (output >= tape.size()) throw std::logic_error("reverse pass from a node beyond the tape");
  std::vector<double> gradient(parameter_count, 0.0);
  // Adjoints cover only nodes 0 through `output`. Every operand index is below its node's index,
  // so walking downward completes each node's adjoint before that node is read.
  adjoint.assign(output + 1, 0.0);
  adjoint[output] = 1.0;
  for (std::size_t i = output + 1; i-- > 0;) {
    const double c = adjoint[i];
    const TapeNode& node = nodes[i];
    const std::uint64_t a = node.left;
    const std::uint64_t b = node.right;
    switch (static_cast<TapeNodeKind>(kinds[i])) {
      case TapeNodeKind::Constant:
      case TapeNodeKind::Detach: break;
      case TapeNodeKind::Parameter:
        // Several leaves for the same parameter add their adjoints into one gradient entry.
        if (a >= parameter_count) throw std::logic_error("tape parameter leaf beyond the parameter vector");
        gradient[a] += c;
        break;
      case TapeNodeKind::Add:
        adjoint[a] += c;
        adjoint[b] += c;
        break;
      case TapeNodeKind::Mul: {
        const double va = value(a);
        const double vb = value(b);
        // Each operand receives the other operand's value times the incoming adjoint. For mul(x,
        // x) both lines add to x, giving 2x.
        adjoint[a] += vb * c;
        adjoint[b] += c * va;
        break;
      }
      case TapeNodeKind::Div: {
        // The derivatives use the same floored denominator as the forward value. For a = 6, b = 2
        // and adjoint 1, this gives 0.5 to `a` and -1.5 to `b`.
        const double f = tape_floored(value(b));
        adjoint[a] += c / f;
        adjoint[b] -= c * value(a) / (f * f);
        break;
      }
      case TapeNodeKind::Tanh: {
        // The derivative is computed from the node's own output: 1 - tanh².
        const double y = value(i);
        adjoint[a] += c * (1.0 - y * y);
        break;
      }
      // The derivative of exp is its own value, so the node's output is reused.
      case TapeNodeKind::Exp: adjoint[a] += c * value(i); break;
      // The node's value is sqrt(max(a, floor)), so for a = 4 the adjoint passed back is c / 4.
      case TapeNodeKind::Sqrt: adjoint[a] += c / (2.0 * tape_floored(value(i))); break;
      // Unlike tanh, exp and sigmoid, this derivative reads the operand's value rather than the
      // node's output.
      case TapeNodeKind::Sin: adjoint[a] += c * std::cos(value(a)); break;
      case TapeNodeKind::Sigmoid: {
        const double y = value(i);
        // The sigmoid derivative y(1 - y) is at most 0.25, reached at y = 0.5.
        adjoint[a] += c * y * (1.0 - y);
        break;
      }
      case TapeNodeKind::Max:
        // A tie sends the whole adjoint to `a`. Any comparison with a NaN is false and sends it to
        // `b`.
        if (value(a) >= value(b))
          adjoint[a] += c;
        else
          adjoint[b] += c;
        break;
    }
  }
  return gradient;
}

}  // namespace

// The stored values are 0 for computed nodes of a deferred tape. Such a tape needs its values from
// outside, as tape_gradient_with_values takes them.
std::vector<double> tape_gradient(const ScalarTape& tape, TapeIndex output, std::size_t parameter_count,
                                  std::vector<double>& adjoint) {
  const TapeNode* nodes = tape.nodes().data();
  return tape_reverse_pass(tape, [nodes](std::size_t i) { return nodes[i].value; }, output, parameter_count,
                           adjoint);
}

std::vector<double> tape_gradient(const ScalarTape& tape, TapeIndex output, std::size_t parameter_count) {
  // A fresh buffer is allocated on every call; the overload above reuses the caller's buffer.
  std::vector<double> adjoint;
  return tape_gradient(tape, output, parameter_count, adjoint);
}

std::vector<double> tape_gradient_with_values(const ScalarTape& tape, std::span<const double> values,
                                              TapeIndex output, std::size_t parameter_count) {
  // Every node up to `output` then has a value, since the sweep reads no node after it.
  if (output >= values.size()) throw std::logic_error("reverse pass from a node without a value");
  const double* v = values.data();
  std::vector<double> adjoint;
  return tape_reverse_pass(tape, [v](std::size_t i) { return v[i]; }, output, parameter_count, adjoint);
}

ScalarGraphArrays export_tape_scalar_graph(const ScalarTape& tape) {
  tape.check_free();
  const std::size_t n = tape.size();
  ScalarGraphArrays out;
  out.values.resize(n);
  out.opcodes.resize(n);
  out.left.resize(n);
  out.right.resize(n);
  out.parameter.resize(n);
  const std::vector<TapeNode>& nodes = tape.nodes();
  const std::vector<std::uint8_t>& kinds = tape.kinds();
  for (std::size_t i = 0; i < n; ++i) {
    const TapeNode& node = nodes[i];
    const auto kind = static_cast<TapeNodeKind>(kinds[i]);
    // Values are rounded to 32-bit float.
    out.values[i] = static_cast<float>(node.value);
    out.opcodes[i] = kinds[i];
    // Leaves export `left` as 0, and a Parameter's index moves to `parameter`. Single-operand
    // kinds export `right` as 0, so only real operand indices reach the service.
    const bool leaf = kind == TapeNodeKind::Constant || kind == TapeNodeKind::Parameter;
    out.left[i] = leaf ? 0 : static_cast<std::int32_t>(node.left);
    out.right[i] = tape_two_operand(kind) ? static_cast<std::int32_t>(node.right) : 0;
    out.parameter[i] = kind == TapeNodeKind::Parameter ? static_cast<std::int32_t>(node.left) : -1;
  }
  return out;
}

// ---- accelerator exchange --------------------------------------------------

namespace {

// The service's operand and parameter indices are 32-bit and the exported
// lists signed: anything at or above 2^31 would wrap into another node.
constexpr std::uint64_t kAcceleratorIndexLimit = std::uint64_t{1} << 31;

}  // namespace

GraphResult<void> check_accelerator_tape_size(std::size_t node_count, std::size_t parameter_count) {
  // The node check runs first, so a tape too large in both respects reports its node count.
  if (node_count >= kAcceleratorIndexLimit)
    return std::unexpected(GraphForecastError::invalid_backend(
        fmt::format("scalar graph of {} nodes exceeds the accelerator's 32-bit node indices", node_count)));
  if (parameter_count >= kAcceleratorIndexLimit)
    return std::unexpected(GraphForecastError::invalid_backend(fmt::format(
        "scalar graph of {} parameters exceeds the accelerator's 32-bit parameter indices", parameter_count)));
  return {};
}

namespace {

accelerator::ScalarGraphView tape_graph_view(const ScalarGraphArrays& arrays) {
  // int32 and uint32 may alias: the indices are passed as their low 32 bits.
  const auto* left = reinterpret_cast<const std::uint32_t*>(arrays.left.data());
  const auto* right = reinterpret_cast<const std::uint32_t*>(arrays.right.data());
  return accelerator::ScalarGraphView{arrays.values, arrays.opcodes, {left, arrays.left.size()},
                                      {right, arrays.right.size()}};
}

// Each double is rounded to the nearest float, so 0.1 becomes 0.100000001490116.
std::vector<float> tape_narrow_f32(const std::vector<double>& v) { return {v.begin(), v.end()}; }

}  // namespace

GraphResult<std::vector<double>> evaluate_tape_on_accelerator(const ScalarTape& tape,
                                                              const ComputeBackendSelection& selection) {
  // Pure evaluation has no parameter vector, so only the node count is checked.
  OSTREL_TRY_VOID(check_accelerator_tape_size(tape.size(), 0));
  const ScalarGraphArrays arrays = export_tape_scalar_graph(tape);
  auto values = accelerator::scalar_graph(selection, tape_graph_view(arrays));
  if (!values) return std::unexpected(backend_error_to_graph_error(values.error()));
  // The float results are widened back to double, one per node.
  return std::vector<double>(values->begin(), values->end());
}

GraphResult<TapeLossGradient> accelerator_tape_gradient(const ScalarTape& tape,
                                                        const ComputeBackendSelection& selection, TapeIndex loss,
                                                        std::size_t parameter_count) {
  // Both sizes are checked before anything is exported.
  OSTREL_TRY_VOID(check_accelerator_tape_size(tape.size(), parameter_count));
  // The service evaluates every node, and the reverse pass then reads those values instead of the
  // tape's own. A deferred tape therefore still gets a real gradient.
  OSTREL_TRY(std::vector<double> values, evaluate_tape_on_accelerator(tape, selection));
  TapeLossGradient out;
  out.loss = values[loss];
  out.gradient = tape_gradient_with_values(tape, values, loss, parameter_count);
  return out;
}

GraphResult<double> train_tape_on_accelerator(const ScalarTape& tape, const ComputeBackendSelection& selection,
                                              TapeIndex loss, std::vector<double>& parameters,
                                              std::vector<double>& first_moment, std::vector<double>& second_moment,
                                              double learning_rate, double weight_decay, std::uint64_t step) {
  OSTREL_TRY(TapeLossGradient result, accelerator_tape_gradient(tape, selection, loss, parameters.size()));
  // The update runs on float copies, and the caller's vectors are assigned only after adamw_step
  // succeeds. A failed evaluation or step therefore leaves them unchanged.
  std::vector<float> p = tape_narrow_f32(parameters);
  std::vector<float> m = tape_narrow_f32(first_moment);
  std::vector<float> v = tape_narrow_f32(second_moment);
  const std::vector<float> g = tape_narrow_f32(result.gradient);
  auto done = accelerator::adamw_step(selection, p, m, v, g, step, static_cast<float>(learning_rate),
                                      static_cast<float>(weight_decay));
  if (!done) return std::unexpected(backend_error_to_graph_error(done.error()));
  // The widened results keep float precision: a parameter stored as 0.1 can come back as
  // 0.100000001490116.
  parameters.assign(p.begin(), p.end());
  first_moment.assign(m.begin(), m.end());
  second_moment.assign(v.begin(), v.end());
  return result.loss;
}

}  // namespace ostrel::graph_st
