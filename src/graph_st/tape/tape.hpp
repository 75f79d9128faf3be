// The scalar autograd tape of the graph transformer: every input value,
// parameter and intermediate result of a forward pass is one scalar node
// appended to a flat list, and a reverse pass over that list gives the
// gradient of one node with respect to every parameter.
//
// Contract for everything that records on a tape:
// - A node is appended only through the elementary operations below; each
//   returns the new node's index (its position, the old length). Operands
//   are indices of nodes already on the tape (checked by debug assertions
//   only: callers size their lists so that nothing else can happen).
// - The order of appends is part of every result: it fixes node numbers,
//   the graph the accelerator evaluates and every value. Compound operations
//   document theirs, and constants are recorded where they are used (a new
//   constant per use, never shared), because node counts depend on it.
// - With `deferred_values` no value is computed: computed nodes store 0 and
//   only constants and parameter leaves carry values; the structure is the
//   same as with eager values, so the accelerator can evaluate it later.
// - A tape belongs to one thread. Its guard catches re-entrant appends (a
//   program fault, thrown as std::logic_error, which the Python call guard
//   reports as InternalFault); it is not a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/size_math.hpp"
#include "graph_st/backend.hpp"
#include "graph_st/error.hpp"

namespace ostrel::graph_st {

// Node kinds; the numbers are the compute service's scalar-graph opcodes.
enum class TapeNodeKind : std::uint8_t {
  Constant = 0,   // the stored constant
  Parameter = 1,  // the parameter's value; `left` is its index in the flat vector
  Add = 2,        // left + right
  Mul = 3,        // left * right
  Div = 4,        // left / max(right, 1e-12)
  Tanh = 5,
  Exp = 6,
  Sqrt = 7,  // sqrt(max(left, 1e-12))
  Sin = 8,
  Sigmoid = 9,  // 1 / (exp(-left) + 1)
  Max = 10,     // the larger; a NaN operand yields the other one
  Detach = 11,  // left's value; passes no gradient
};

// Floor of the Div denominator and the Sqrt argument (exactly 1e-12).
inline constexpr double kTapeFloor = 1e-12;

// One stored node: its value and two 32-bit operands, 16 bytes; the kind
// is kept in a byte array beside the nodes (a tape of a few million nodes is
// written and read once per window, so its size is its cost).
struct TapeNode {
  double value = 0.0;       // computed value (0 when deferred), constant or parameter
  std::uint32_t left = 0;   // first operand; the parameter index of a Parameter
  std::uint32_t right = 0;  // second operand of Add, Mul, Div, Max
  bool operator==(const TapeNode&) const = default;
};
static_assert(sizeof(TapeNode) == 16);

// Operands are 32-bit: a tape holds at most 2^32 nodes (a program fault
// beyond; the callers' size checks refuse such windows first).
inline constexpr std::uint64_t kTapeNodeLimit = std::uint64_t{1} << 32;

// One node with its kind, unpacked (for reading and tests).
struct TapeNodeFields {
  std::uint64_t kind = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  double value = 0.0;
  bool operator==(const TapeNodeFields&) const = default;
};

// Node indices: a vector is one index per component, a list one vector per
// step, node or key, a nested list one more level.
using TapeIndex = std::size_t;
using NodeVector = std::vector<TapeIndex>;
using NodeList = std::vector<NodeVector>;
using NestedNodeList = std::vector<NodeList>;

class ScalarTape {
 public:
  ScalarTape() = default;
  explicit ScalarTape(bool deferred_values) : deferred_(deferred_values) {}

  bool deferred_values() const { return deferred_; }
  std::size_t size() const { return nodes_.size(); }
  const std::vector<TapeNode>& nodes() const { return nodes_; }
  const std::vector<std::uint8_t>& kinds() const { return kinds_; }
  TapeNodeKind kind(TapeIndex i) const { return static_cast<TapeNodeKind>(kinds_[i]); }
  TapeNodeFields node(TapeIndex i) const {
    return TapeNodeFields{kinds_[i], nodes_[i].left, nodes_[i].right, nodes_[i].value};
  }
  double value(TapeIndex i) const { return nodes_[i].value; }
  // Reserve room when the caller knows the node count of a pass.
  void reserve(std::size_t count) {
    nodes_.reserve(count);
    kinds_.reserve(count);
  }
  // Empties the tape for another pass in the given mode, keeping its buffers
  // (a fresh tape of this size would fault in every page again).
  void clear(bool deferred_values) {
    nodes_.clear();
    kinds_.clear();
    deferred_ = deferred_values;
  }

  // Appends one node, computing its value from the operands unless
  // deferred; `value` is read only for Constant and Parameter.
  TapeIndex append(TapeNodeKind kind, std::uint64_t left, std::uint64_t right, double value);

  // Faults unless no append is in progress (the reverse pass and the export
  // read the tape only while it is free).
  void check_free() const;

 private:
  // 0 when free, -1 while an append runs.
  std::intptr_t guard_ = 0;
  std::vector<TapeNode> nodes_;
  std::vector<std::uint8_t> kinds_;
  bool deferred_ = false;
};

// Counts the nodes a pass would append, storing nothing: the recording
// functions are templates over the tape, so the count comes from the very
// code that records. No value is read or computed, and operand indices are
// ignored (the index returned is the running count). The count saturates at
// 2^64 - 1, which every caller refuses.
class TapeCounter {
 public:
  std::uint64_t size() const { return count_; }
  TapeIndex append() {
    const std::uint64_t index = count_;
    count_ = common::saturating_add(count_, 1);
    return index;
  }
  void add(std::uint64_t nodes) { count_ = common::saturating_add(count_, nodes); }
  // Counts the nodes appended since `mark` `times` more times.
  void repeat_since(std::uint64_t mark, std::uint64_t times) { add(common::saturating_mul(count_ - mark, times)); }

 private:
  std::uint64_t count_ = 0;
};

template <class Tape>
inline constexpr bool kCountingTape = std::is_same_v<Tape, TapeCounter>;

// Runs body(i) for i < count. A counting tape runs body(0) alone and counts
// its nodes `count` times, so use it only where every index appends the same
// number of nodes; the caller then fills what indices 1 .. count - 1 would
// have produced (replicate_first) when later code reads their shapes.
template <class Body>
void tape_uniform_loop(ScalarTape&, std::uint64_t count, Body&& body) {
  for (std::uint64_t i = 0; i < count; ++i) body(i);
}
template <class Body>
void tape_uniform_loop(TapeCounter& tape, std::uint64_t count, Body&& body) {
  if (count == 0) return;
  const std::uint64_t mark = tape.size();
  body(std::uint64_t{0});
  tape.repeat_since(mark, count - 1);
}

// Runs body(i) for i < count. A counting tape runs body(0) and body(1) alone
// and extrapolates: use it only where the nodes appended at index i are
// c0 + (c1 - c0) i (a causal loop over a growing prefix, say).
template <class Body>
void tape_affine_loop(ScalarTape&, std::uint64_t count, Body&& body) {
  for (std::uint64_t i = 0; i < count; ++i) body(i);
}
template <class Body>
void tape_affine_loop(TapeCounter& tape, std::uint64_t count, Body&& body) {
  const std::uint64_t mark = tape.size();
  if (count > 0) body(std::uint64_t{0});
  const std::uint64_t c0 = tape.size() - mark;
  if (count < 2) return;
  body(std::uint64_t{1});
  const std::uint64_t c1 = tape.size() - mark - c0;
  if (c1 < c0) throw std::logic_error("affine tape loop whose count shrinks");
  // Indices 2 .. count - 1: (count - 2) c0 + (c1 - c0) (count (count - 1) / 2 - 1).
  const std::uint64_t pairs =
      count % 2 == 0 ? common::saturating_mul(count / 2, count - 1) : common::saturating_mul(count, (count - 1) / 2);
  tape.add(common::saturating_mul(count - 2, c0));
  tape.add(common::saturating_mul(c1 - c0, pairs - 1));
}

// Copies element 0 over the others: the shapes a counting uniform loop
// leaves behind for later blocks to read.
template <class T>
void replicate_first(std::vector<T>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) v[i] = v[0];
}

// The value rule of a computed kind (2 .. 11) for operand values a, b.
double tape_node_value(TapeNodeKind kind, double a, double b);

// ---- elementary operations -------------------------------------------------

TapeIndex tape_constant(ScalarTape& tape, double value);
TapeIndex tape_add(ScalarTape& tape, TapeIndex a, TapeIndex b);
TapeIndex tape_mul(ScalarTape& tape, TapeIndex a, TapeIndex b);
TapeIndex tape_div(ScalarTape& tape, TapeIndex a, TapeIndex b);
TapeIndex tape_max(ScalarTape& tape, TapeIndex a, TapeIndex b);
TapeIndex tape_sqrt(ScalarTape& tape, TapeIndex a);
TapeIndex tape_tanh(ScalarTape& tape, TapeIndex a);
TapeIndex tape_exp(ScalarTape& tape, TapeIndex a);
TapeIndex tape_sin(ScalarTape& tape, TapeIndex a);
TapeIndex tape_sigmoid(ScalarTape& tape, TapeIndex a);
TapeIndex tape_detach(ScalarTape& tape, TapeIndex a);

inline TapeIndex tape_constant(TapeCounter& tape, double) { return tape.append(); }
inline TapeIndex tape_add(TapeCounter& tape, TapeIndex, TapeIndex) { return tape.append(); }
inline TapeIndex tape_mul(TapeCounter& tape, TapeIndex, TapeIndex) { return tape.append(); }
inline TapeIndex tape_div(TapeCounter& tape, TapeIndex, TapeIndex) { return tape.append(); }
inline TapeIndex tape_max(TapeCounter& tape, TapeIndex, TapeIndex) { return tape.append(); }
inline TapeIndex tape_sqrt(TapeCounter& tape, TapeIndex) { return tape.append(); }
inline TapeIndex tape_tanh(TapeCounter& tape, TapeIndex) { return tape.append(); }
inline TapeIndex tape_exp(TapeCounter& tape, TapeIndex) { return tape.append(); }
inline TapeIndex tape_sin(TapeCounter& tape, TapeIndex) { return tape.append(); }
inline TapeIndex tape_sigmoid(TapeCounter& tape, TapeIndex) { return tape.append(); }
inline TapeIndex tape_detach(TapeCounter& tape, TapeIndex) { return tape.append(); }

// `count` constants whose values a count never reads.
inline NodeVector tape_constants(TapeCounter& tape, std::uint64_t count) {
  NodeVector out(count);
  for (TapeIndex& i : out) i = tape.append();
  return out;
}

// ---- compound operations (append only through the operations above) -------
// Templates over ScalarTape and TapeCounter.

// Constant 0, then acc = add(acc, mul(u[k], v[k])) for k < min(|u|, |v|).
template <class Tape>
TapeIndex tape_dot(Tape& tape, std::span<const TapeIndex> u, std::span<const TapeIndex> v);

// m = logits[0], m = max(m, logits[i]) in order; constant -1; detach(m);
// s = mul(-1, detached); e_i = exp(add(logit_i, s)) in order; constant 0 and
// total = add(total, e_i) in order; p_i = div(e_i, total) in order: 5E + 3
// nodes for E logits. An empty list is a program fault.
template <class Tape>
NodeVector tape_softmax(Tape& tape, std::span<const TapeIndex> logits);

// Constant 1e-12, acc = add(acc, mul(v_k, v_k)) in order, norm = sqrt(acc),
// then div(v_k, norm) in order.
template <class Tape>
NodeVector tape_l2_normalize(Tape& tape, std::span<const TapeIndex> v);

// For each row r in order: a constant 1/count, acc = add(acc, mul(r[j], it)).
template <class Tape>
TapeIndex tape_mean_fold(Tape& tape, const NodeList& rows, std::size_t j, double count, TapeIndex acc);

// For each row r in order: constant -1; d = add(r[j], mul(mean, -1));
// sq = mul(d, d); constant 1/count; acc = add(acc, mul(sq, it)).
template <class Tape>
TapeIndex tape_variance_fold(Tape& tape, const NodeList& rows, std::size_t j, TapeIndex mean, double count,
                             TapeIndex acc);

// ---- parameter leaves, reverse pass, export --------------------------------

// One Parameter node per element in index order (value kept even when
// deferred); parameter i is node result[i].
NodeVector tape_parameter_leaves(ScalarTape& tape, std::span<const double> parameters);
// The counting form: `count` leaves, parameter i is node result[i].
NodeVector tape_parameter_leaves(TapeCounter& tape, std::uint64_t count);

// d(node `output`)/d(parameter) for `parameter_count` parameters, by one
// sweep from `output` down to node 0 over an adjoint array (Detach stops the
// gradient; Max sends ties to its left operand, NaN comparisons to the
// right; Div and Sqrt use their floors). Reads the tape's own values.
std::vector<double> tape_gradient(const ScalarTape& tape, TapeIndex output, std::size_t parameter_count);
// The same over the caller's adjoint buffer (reused across passes: its
// pages stay mapped).
std::vector<double> tape_gradient(const ScalarTape& tape, TapeIndex output, std::size_t parameter_count,
                                  std::vector<double>& adjoint);

// The same with the node values supplied by the caller (one per node at
// least up to `output`), e.g. the accelerator's evaluation of a deferred tape.
std::vector<double> tape_gradient_with_values(const ScalarTape& tape, std::span<const double> values,
                                              TapeIndex output, std::size_t parameter_count);

// The compute service's form of a tape: five lists with one entry per node.
// Indices are stored as their low 32 bits.
struct ScalarGraphArrays {
  std::vector<float> values;          // the node value rounded to 32 bits
  std::vector<std::uint8_t> opcodes;  // the kind
  std::vector<std::int32_t> left;     // kinds 2 .. 11; 0 for leaves
  std::vector<std::int32_t> right;    // Add, Mul, Div, Max; else 0
  std::vector<std::int32_t> parameter;  // the parameter index of a Parameter, else -1
};

ScalarGraphArrays export_tape_scalar_graph(const ScalarTape& tape);

// ---- accelerator exchange --------------------------------------------------
// The service indexes nodes with 32 bits: tapes of 2^31 nodes or more (and
// parameter vectors of 2^31 or more) are refused with InvalidBackend before
// anything is sent. Every failure leaves the caller's buffers as they were.

// The refusal of tapes or parameter vectors too large for the service's
// 32-bit indices (InvalidBackend), before anything is exported.
GraphResult<void> check_accelerator_tape_size(std::size_t node_count, std::size_t parameter_count);

// Every node's value evaluated by the service's scalar_graph, widened.
GraphResult<std::vector<double>> evaluate_tape_on_accelerator(const ScalarTape& tape,
                                                              const ComputeBackendSelection& selection);

// The value of `loss` and its gradient over `parameter_count` parameters:
// the service evaluates the tape, the reverse pass runs over its values with
// the tape's rules (so Detach stops the gradient on every backend).
struct TapeLossGradient {
  double loss = 0.0;
  std::vector<double> gradient;
};
GraphResult<TapeLossGradient> accelerator_tape_gradient(const ScalarTape& tape,
                                                        const ComputeBackendSelection& selection, TapeIndex loss,
                                                        std::size_t parameter_count);

// One training step of the tape's loss through the service: evaluation and
// gradient as above, then the service's adamw_step (the decay added to the
// gradient, as the CPU optimiser does) on 32-bit copies of the parameters
// and moments with the given 1-based step; on success the three vectors are
// overwritten by the widened results and the loss is returned. The caller
// advances its step counter. For a training state, prefer
// train_graph_transformer_tape_on_accelerator (transformer/optimizer.hpp),
// which also honours segment-masked updates.
GraphResult<double> train_tape_on_accelerator(const ScalarTape& tape, const ComputeBackendSelection& selection,
                                              TapeIndex loss, std::vector<double>& parameters,
                                              std::vector<double>& first_moment, std::vector<double>& second_moment,
                                              double learning_rate, double weight_decay, std::uint64_t step);

}  // namespace ostrel::graph_st
