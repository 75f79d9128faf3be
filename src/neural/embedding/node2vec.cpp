/*
 * Fits node2vec embeddings for a graph given as an edge list, then saves or loads them as JSON
 * artifacts. fit_node2vec builds forward lists and undirected neighbour sets, generates weighted
 * walks in parallel blocks, and numbers every skip-gram pair of those walks through prefix counts.
 * It trains centre and context matrices with negative sampling, either by plain SGD on the host or
 * by batched scalar-graph steps on the encoder's backend. The encoder is written only after the
 * result passes the finiteness checks. The artifact path checks type, version, shapes and
 * finiteness in both directions, so a saved encoder loads back with the same embeddings.
 */
#include "neural/embedding/node2vec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json/json.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"
#include "neural/embedding/records.hpp"

namespace ostrel::neural {

namespace {

using accelerator::AcceleratorOperation;
using common::SplitMix64;

// Walks per parallel block; block k covers walk ids [k × 1024, (k + 1) × 1024).
constexpr std::size_t kWalkBlock = 1024;
// A power of two, so the test (i & (stride - 1)) == stride - 1 holds once every 2^20 iterations.
constexpr std::uint64_t kInterruptStride = 1u << 20;
// Keeps the logarithm in step_loss finite when the logistic value rounds to exactly 0 or 1.
constexpr float kLossFloor = 0x1.0p-23f;

NeuralError too_large(std::string_view name, std::uint64_t count) {
  return NeuralError::invalid_argument(fmt::format("{} {} needs more memory than this machine has", name, count));
}

// Both branches call exp on an argument of at most 0, so exp never overflows; for example d = -100
// computes exp(-100) instead of exp(100).
float logistic(float d) {
  if (d >= 0.0f) return 1.0f / (1.0f + std::exp(-d));
  const float e = std::exp(d);
  return e / (1.0f + e);
}

// Cross-entropy for a label of 1 or 0, computed from the logistic value s of the dot product.
float step_loss(float s, float label) {
  return label == 1.0f ? -std::log(std::max(s, kLossFloor)) : -std::log(std::max(1.0f - s, kLossFloor));
}

// The rate falls linearly from learning_rate toward 0 as done approaches total, and never drops
// below min_learning_rate. For example, a rate of 0.025 at half of the steps gives 0.0125. A NaN
// product falls back to the floor.
float decayed_rate(const Node2VecConfig& c, float done, float total) {
  const float v = (1.0f - done / total) * c.learning_rate;
  if (std::isnan(v)) return c.min_learning_rate;
  return std::max(c.min_learning_rate, v);
}

// Pairs of a walk of length L with a fixed window of w on each side.
std::uint64_t pairs_at(std::uint64_t L, std::uint64_t j, std::uint64_t w) {
  const std::uint64_t hi = std::min(L, j + w + 1);
  const std::uint64_t lo = j > w ? j - w : 0;
  return hi - lo - 1;
}

// All walks end to end (node ids as u32) with their offsets, and the
// number of skip-gram pairs before each walk.
struct Walks {
  // All walks concatenated in walk-id order; walk i occupies nodes[offsets[i], offsets[i + 1]).
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint64_t> offsets;  // walk count + 1
  // pair_prefix[i] is the number of pairs in walks before i, and the last entry is the total.
  // Walks with one node add no pairs, so neighbouring entries can be equal.
  std::vector<std::uint64_t> pair_prefix;  // walk count + 1
  // When every walk has one length (no walk met a sink), pair idx lies in
  // walk idx / uniform_pairs at the positions uniform_positions[idx %
  // uniform_pairs]: decoding then needs no search over the prefix counts,
  // which dominated training time otherwise.
  std::uint64_t uniform_length = 0;
  // Zero means the walks are not uniform, and decode_pair then searches pair_prefix instead.
  std::uint64_t uniform_pairs = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> uniform_positions;
  // generate_walks always pushes a leading 0, so back() exists even when there are no walks.
  std::uint64_t pairs() const { return pair_prefix.back(); }
};

// (position of the centre, position of the context) of each pair of a walk
// of length L, in position-offset order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> walk_pair_positions(std::uint64_t L, std::uint64_t window) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint64_t j = 0; j < L; ++j) {
    const std::uint64_t c = pairs_at(L, j, window);
    for (std::uint64_t local = 0; local < c; ++local) {
      // The context index skips j itself. For j = 3 and window 2, lo = 1 and local 0..3 give k =
      // 1, 2, 4, 5.
      std::uint64_t k = (j > window ? j - window : 0) + local;
      if (k >= j) ++k;
      out.emplace_back(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k));
    }
  }
  return out;
}

// Positions tables above this many pairs per walk are not built.
constexpr std::uint64_t kUniformPositionsMax = std::uint64_t{1} << 20;

// The walk count saturates, so an overflowing product fails the memory check below instead of
// wrapping around.
NeuralResult<Walks> generate_walks(std::uint64_t n, const Node2VecGraph& graph, const Node2VecConfig& c) {
  const std::uint64_t walk_count = common::saturating_mul(n, c.walks_per_node);
  // Without out-neighbours every walk is its start node alone.
  const bool any_step = std::any_of(graph.out_neighbors.begin(), graph.out_neighbors.end(),
                                    [](const auto& list) { return !list.empty(); });
  // The upper bound on stored node ids: one node per walk when no edge can be followed, otherwise
  // walk_length per walk.
  const std::uint64_t max_nodes = any_step ? common::saturating_mul(walk_count, c.walk_length) : walk_count;
  // Each walk needs one u64 entry in offsets and one in pair_prefix.
  if (!common::fits_in_memory(walk_count, 2 * sizeof(std::uint64_t))) return std::unexpected(too_large("walk count", walk_count));
  if (!common::fits_in_memory(max_nodes, sizeof(std::uint32_t))) return std::unexpected(too_large("walk node count", max_nodes));
  const WalkParams params{c.walk_length, c.p, c.q, c.seed};
  struct Block {
    std::vector<std::uint32_t> nodes;
    std::vector<std::uint32_t> lengths;
    std::optional<NeuralError> error;
  };
  const std::size_t blocks = common::block_count(walk_count, kWalkBlock);
  std::vector<Block> out(blocks);
  // Records failing block indices. A block that after_failure flags returns at once, so work after
  // a failure is cut short.
  common::LowestFailure failure(blocks);
  const bool complete = common::for_blocks_unless_interrupted(walk_count, kWalkBlock, [&](std::size_t b, std::size_t e) {
    const std::size_t k = b / kWalkBlock;
    if (failure.after_failure(k)) return;
    Block& blk = out[k];
    WalkScratch scratch;
    // The reservation is capped at 64 nodes per walk, so long walk_length values do not reserve
    // memory up front for walks that may end early.
    blk.nodes.reserve((e - b) * std::min<std::uint64_t>(c.walk_length, 64));
    blk.lengths.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t before = blk.nodes.size();
      // Appends walk i to the block's buffer. Its length is measured from the buffer growth, so
      // walks shorter than walk_length are recorded correctly.
      auto ok = node2vec_walk_into(n, graph, params, i, scratch, blk.nodes);
      if (!ok) {
        blk.error = std::move(ok.error());
        failure.note(k);
        return;
      }
      blk.lengths.push_back(static_cast<std::uint32_t>(blk.nodes.size() - before));
    }
  });
  // The first error in block order wins, and it is reported ahead of an interruption.
  for (const Block& blk : out)
    if (blk.error) return std::unexpected(std::move(*blk.error));
  if (!complete) return std::unexpected(NeuralError::interrupted());
  Walks w;
  std::size_t total = 0;
  for (const Block& blk : out) total += blk.nodes.size();
  w.nodes.reserve(total);
  w.offsets.reserve(walk_count + 1);
  w.pair_prefix.reserve(walk_count + 1);
  w.offsets.push_back(0);
  w.pair_prefix.push_back(0);
  // Blocks are contiguous id ranges taken in order, so concatenating them keeps walk ids in order.
  // The pair count of each walk comes from its own length.
  for (Block& blk : out) {
    w.nodes.insert(w.nodes.end(), blk.nodes.begin(), blk.nodes.end());
    for (const std::uint32_t L : blk.lengths) {
      std::uint64_t pairs = 0;
      for (std::uint64_t j = 0; j < L; ++j) pairs += pairs_at(L, j, c.window_size);
      w.offsets.push_back(w.offsets.back() + L);
      w.pair_prefix.push_back(w.pair_prefix.back() + pairs);
    }
    // Each block is freed once copied, so the peak memory holds about one extra copy of a block,
    // not of every block.
    blk = Block{};
  }
  const std::uint64_t walks = w.offsets.size() - 1;
  if (walks > 0 && w.pairs() > 0) {
    const std::uint64_t L = w.offsets[1];
    const std::uint64_t K = w.pair_prefix[1];
    // The first walk sets the candidate length and pair count. The positions table must be
    // non-empty, at most 2^20 entries, and hold positions that fit in u32.
    bool uniform = K > 0 && K <= kUniformPositionsMax && L <= std::numeric_limits<std::uint32_t>::max();
    // Every walk must match the first walk's length. One shorter walk disables the fast path for
    // the whole set.
    for (std::uint64_t i = 1; uniform && i <= walks; ++i) uniform = w.offsets[i] - w.offsets[i - 1] == L;
    if (uniform) {
      w.uniform_length = L;
      w.uniform_pairs = K;
      w.uniform_positions = walk_pair_positions(L, c.window_size);
    }
  }
  return w;
}

// (center, context) of pair `idx` in walk-position-offset order.
std::pair<std::uint32_t, std::uint32_t> decode_pair(const Walks& w, std::uint64_t window, std::uint64_t idx) {
  if (w.uniform_pairs != 0) {
    // With uniform walks of length 5 and window 2 (14 pairs each), idx = 30 is walk 2, which
    // begins at node 10, and uses entry 30 % 14 = 2 of the table.
    const std::uint64_t begin = idx / w.uniform_pairs * w.uniform_length;
    const auto [j, k] = w.uniform_positions[idx % w.uniform_pairs];
    return {w.nodes[begin + j], w.nodes[begin + k]};
  }
  // upper_bound finds the first prefix above idx. When walks with no pairs repeat a prefix value,
  // this lands after the last of them, which is the walk that actually holds the pair.
  const auto it = std::upper_bound(w.pair_prefix.begin(), w.pair_prefix.end(), idx);
  const std::size_t walk = static_cast<std::size_t>(it - w.pair_prefix.begin()) - 1;
  std::uint64_t local = idx - w.pair_prefix[walk];
  const std::uint64_t begin = w.offsets[walk];
  const std::uint64_t L = w.offsets[walk + 1] - begin;
  std::uint64_t j = 0;
  // Walks the positions of the walk until local falls inside one position's pairs; the remainder
  // picks the context, as in walk_pair_positions.
  for (;; ++j) {
    const std::uint64_t c = pairs_at(L, j, window);
    if (local < c) break;
    local -= c;
  }
  std::uint64_t k = (j > window ? j - window : 0) + local;
  if (k >= j) ++k;
  return {w.nodes[begin + j], w.nodes[begin + k]};
}

template <class Index>
void reshuffle(std::vector<Index>& perm, SplitMix64& rng) {
  for (std::uint64_t m = perm.size(); m >= 2; --m) {
    const std::uint64_t r = rng.next_u64() % m;
    std::swap(perm[m - 1], perm[r]);
  }
}

std::size_t negative_draw(const AliasTable& table, SplitMix64& rng) { return sample_alias_table(table, rng); }

// Both are n × dim, row-major. input holds a node's vector as a centre, and output holds its
// vector as a context.
struct Matrices {
  std::vector<float> input;
  std::vector<float> output;
};

// One logistic-loss step on the dot product of centre row c and context row x. With label 1 and d
// = 0, s = 0.5 and g = 0.5 × lr. Both rows move using their old values a and b, so neither update
// sees the other's change.
float sgd_step(Matrices& m, std::size_t dim, std::uint64_t c, std::uint64_t x, float label, float lr, float l2) {
  float* in = m.input.data() + c * dim;
  float* out = m.output.data() + x * dim;
  float d = 0.0f;
  for (std::size_t k = 0; k < dim; ++k) d += in[k] * out[k];
  const float s = logistic(d);
  const float g = (label - s) * lr;
  for (std::size_t k = 0; k < dim; ++k) {
    const float a = in[k];
    const float b = out[k];
    in[k] = a + g * b;
    out[k] = b + g * a;
  }
  // Weight decay applied after the gradient step, shrinking both rows by the factor 1 − lr × l2.
  if (l2 > 0.0f) {
    const float shrink = 1.0f - lr * l2;
    for (std::size_t k = 0; k < dim; ++k) {
      in[k] *= shrink;
      out[k] *= shrink;
    }
  }
  // The loss is measured before the update, at the parameters the gradient was taken from.
  return step_loss(s, label);
}

// Index is u32 when the pair count fits, which halves the memory of the permutation.
template <class Index>
NeuralResult<std::vector<float>> train_cpu(const Node2VecConfig& c, const Walks& w, const AliasTable& negatives,
                                           Matrices& m, SplitMix64& rng) {
  const std::uint64_t P = w.pairs();
  const std::size_t dim = static_cast<std::size_t>(c.dim);
  std::vector<Index> perm(P);
  for (std::uint64_t i = 0; i < P; ++i) perm[i] = static_cast<Index>(i);
  // T is the total number of positive steps, kept at least 1 so the rate is never divided by zero.
  const float T = static_cast<float>(std::max<std::uint64_t>(common::saturating_mul(P, c.epochs), 1));
  std::uint64_t t = 0;
  std::vector<float> curve;
  curve.reserve(c.epochs);
  for (std::uint64_t epoch = 0; epoch < c.epochs; ++epoch) {
    OSTREL_TRY_VOID(check_interrupt());
    if (P > 1) reshuffle(perm, rng);
    double epoch_total = 0.0;
    for (std::uint64_t i = 0; i < P; ++i) {
      if ((i & (kInterruptStride - 1)) == kInterruptStride - 1) OSTREL_TRY_VOID(check_interrupt());
      const auto [center, context] = decode_pair(w, c.window_size, perm[i]);
      // The rate advances once per positive pair, and all of that pair's negatives share it.
      const float lr = decayed_rate(c, static_cast<float>(t), T);
      epoch_total += sgd_step(m, dim, center, context, 1.0f, lr, c.l2_regularization);
      for (std::uint64_t s = 0; s < c.negative_samples; ++s) {
        if ((s & (kInterruptStride - 1)) == kInterruptStride - 1) OSTREL_TRY_VOID(check_interrupt());
        const std::size_t drawn = negative_draw(negatives, rng);
        // A draw equal to the true context is skipped, not redrawn, so that pair trains with fewer
        // negatives.
        if (drawn == context) continue;
        epoch_total += sgd_step(m, dim, center, drawn, 0.0f, lr, c.l2_regularization);
      }
      ++t;
    }
    // The epoch's total, negatives included, is divided by the number of positive pairs.
    curve.push_back(static_cast<float>(epoch_total / static_cast<double>(P)));
  }
  return curve;
}

struct Example {
  std::uint32_t center;
  std::uint32_t context;
  float label;
};

// The logistic loss through the compute service: for each example the tape
// forms the dot product d of the two rows and scales it by the constant
// (s - y) / batch, s the sigmoid of d at the current parameters, so the loss
// node's gradient is that of the mean logistic loss. The reported loss is
// computed on the host as the CPU trainer computes it.
template <class Index>
NeuralResult<std::vector<float>> train_accelerated(const Node2VecConfig& c, const accelerator::BackendSelection& backend,
                                                   std::uint64_t n, const Walks& w, const AliasTable& negatives,
                                                   Matrices& m, SplitMix64& rng) {
  // Parameters sit in one flat array: centre rows first, then context row x at offset (n + x) ×
  // dim.
  const std::uint64_t P = w.pairs();
  const std::size_t dim = static_cast<std::size_t>(c.dim);
  // Parameter ids are u32, so this check must pass before the casts when the tape is built.
  OSTREL_TRY_VOID(detail::check_accelerated_parameter_count(n, c.dim));
  std::vector<float> params(2 * n * dim);
  std::copy(m.input.begin(), m.input.end(), params.begin());
  std::copy(m.output.begin(), m.output.end(), params.begin() + static_cast<std::ptrdiff_t>(n * dim));
  // Optimizer state for scalar_graph_train_step, one entry per parameter, starting at zero and
  // kept across every batch.
  std::vector<float> m1(params.size(), 0.0f), m2(params.size(), 0.0f);
  std::vector<Index> perm(P);
  for (std::uint64_t i = 0; i < P; ++i) perm[i] = static_cast<Index>(i);
  // An upper bound, because skipped negatives shrink the real count. Rounding up keeps the real
  // number of steps at most T, so done / T stays at or below 1.
  const std::uint64_t examples_bound = common::saturating_mul(P, c.negative_samples + 1);
  const std::uint64_t per_epoch =
      examples_bound / kNode2VecBatchExamples + (examples_bound % kNode2VecBatchExamples != 0 ? 1 : 0);
  const float T = static_cast<float>(std::max<std::uint64_t>(common::saturating_mul(per_epoch, c.epochs), 1));
  std::uint64_t step = 0;
  std::vector<float> curve;
  std::vector<Example> batch;
  batch.reserve(kNode2VecBatchExamples);
  std::vector<float> init;
  std::vector<std::uint8_t> ops;
  std::vector<std::uint32_t> left, right, ids;
  // Appends one tape node and returns its index; operands refer to earlier node indices.
  auto push = [&](float v, accelerator::ScalarOpcode op, std::uint32_t l, std::uint32_t r, std::uint32_t id) {
    init.push_back(v);
    ops.push_back(static_cast<std::uint8_t>(op));
    left.push_back(l);
    right.push_back(r);
    ids.push_back(id);
    return static_cast<std::uint32_t>(init.size() - 1);
  };
  double epoch_loss = 0.0;
  // Builds the tape for the pending batch and runs one training step. Node 0 is the shared zero
  // constant that each sum starts from.
  auto flush = [&]() -> NeuralResult<void> {
    if (batch.empty()) return {};
    OSTREL_TRY_VOID(check_interrupt());
    init.clear();
    ops.clear();
    left.clear();
    right.clear();
    ids.clear();
    using Op = accelerator::ScalarOpcode;
    const std::uint32_t zero = push(0.0f, Op::Constant, 0, 0, 0);
    std::uint32_t loss = zero;
    const float inv_batch = 1.0f / static_cast<float>(batch.size());
    for (const Example& ex : batch) {
      const float* in = params.data() + std::size_t{ex.center} * dim;
      const float* out = params.data() + (n + ex.context) * dim;
      float d = 0.0f;
      std::uint32_t acc = zero;
      for (std::size_t k = 0; k < dim; ++k) {
        d += in[k] * out[k];
        // The Parameter ids address the flat params array, the centre row first, then the context
        // row after the n centre rows.
        const std::uint32_t a = push(0.0f, Op::Parameter, 0, 0, static_cast<std::uint32_t>(ex.center * dim + k));
        const std::uint32_t b = push(0.0f, Op::Parameter, 0, 0, static_cast<std::uint32_t>((n + ex.context) * dim + k));
        const std::uint32_t prod = push(0.0f, Op::Multiply, a, b, 0);
        acc = push(0.0f, Op::Add, acc, prod, 0);
      }
      // s is taken at the parameters as they stand before this step, the same point the tape's
      // gradient is computed at.
      const float s = logistic(d);
      epoch_loss += step_loss(s, ex.label);
      // A constant has no gradient, so the gradient of d × (s − y) / B is (s − y) / B times the
      // gradient of d. This matches the mean logistic loss over the batch.
      const std::uint32_t coef = push((s - ex.label) * inv_batch, Op::Constant, 0, 0, 0);
      const std::uint32_t term = push(0.0f, Op::Multiply, acc, coef, 0);
      loss = push(0.0f, Op::Add, loss, term, 0);
    }
    const float lr = decayed_rate(c, static_cast<float>(step), T);
    const accelerator::ScalarGraphView view{init, ops, left, right};
    // The step number passed is 1-based. On failure the batch is left unchanged and the error
    // propagates.
    auto r = accelerator::scalar_graph_train_step(backend, view, ids, loss, params, m1, m2, step + 1, lr,
                                                  c.l2_regularization);
    if (!r) return std::unexpected(NeuralError(r.error()));
    ++step;
    batch.clear();
    return {};
  };
  for (std::uint64_t epoch = 0; epoch < c.epochs; ++epoch) {
    OSTREL_TRY_VOID(check_interrupt());
    if (P > 1) reshuffle(perm, rng);
    epoch_loss = 0.0;
    std::uint64_t examples = 0;
    for (std::uint64_t i = 0; i < P; ++i) {
      if ((i & (kInterruptStride - 1)) == kInterruptStride - 1) OSTREL_TRY_VOID(check_interrupt());
      const auto [center, context] = decode_pair(w, c.window_size, perm[i]);
      // Positive and negative examples fill one shared batch, which is sent as soon as it holds
      // kNode2VecBatchExamples.
      batch.push_back({center, context, 1.0f});
      ++examples;
      if (batch.size() == kNode2VecBatchExamples) OSTREL_TRY_VOID(flush());
      for (std::uint64_t s = 0; s < c.negative_samples; ++s) {
        if ((s & (kInterruptStride - 1)) == kInterruptStride - 1) OSTREL_TRY_VOID(check_interrupt());
        const std::size_t drawn = negative_draw(negatives, rng);
        if (drawn == context) continue;
        batch.push_back({center, static_cast<std::uint32_t>(drawn), 0.0f});
        ++examples;
        if (batch.size() == kNode2VecBatchExamples) OSTREL_TRY_VOID(flush());
      }
    }
    // A partial batch is sent at the end of each epoch, so no batch spans two epochs.
    OSTREL_TRY_VOID(flush());
    // Unlike train_cpu, this divides by every example sent, negatives included.
    curve.push_back(static_cast<float>(epoch_loss / static_cast<double>(std::max<std::uint64_t>(examples, 1))));
  }
  // The trained values are copied back into the host matrices only after every epoch has
  // succeeded.
  std::copy(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(n * dim), m.input.begin());
  std::copy(params.begin() + static_cast<std::ptrdiff_t>(n * dim), params.end(), m.output.begin());
  return curve;
}

NeuralResult<Node2VecEncoder> encoder_fail_cpu_select() {
  return neural_invalid("CPU scalar graph training is always available");
}

}  // namespace

NeuralResult<void> validate_node2vec_config(const Node2VecConfig& c) {
  // Each count below is used as a loop bound or divisor in training, so zero is rejected before
  // any work starts.
  if (c.dim == 0) return neural_invalid("dim must be positive");
  if (c.walk_length == 0 || c.walks_per_node == 0 || c.window_size == 0)
    return neural_invalid("walk_length, walks_per_node, and window_size must be positive");
  if (c.epochs == 0 || c.negative_samples == 0) return neural_invalid("epochs and negative_samples must be positive");
  // Written so that NaN fails each rule too.
  if (!(c.learning_rate > 0.0f) || !(c.min_learning_rate >= 0.0f))
    return neural_invalid("learning rates must be positive/non-negative");
  if (!(c.p > 0.0f) || !(c.q > 0.0f)) return neural_invalid("p and q must be positive");
  if (!(c.l2_regularization >= 0.0f)) return neural_invalid("l2_regularization must be non-negative");
  return {};
}

// Validates the configuration first, then selects a backend for scalar-graph training. A nullopt
// backend is passed on to the selector as it is.
NeuralResult<Node2VecEncoder> new_node2vec_encoder(Node2VecConfig config, std::optional<std::string_view> backend) {
  OSTREL_TRY_VOID(validate_node2vec_config(config));
  auto selection = accelerator::select_backend_for_operation(backend, AcceleratorOperation::ScalarGraphTraining);
  if (!selection) return std::unexpected(NeuralError(selection.error()));
  Node2VecEncoder e;
  e.config_ = config;
  e.backend_ = std::move(*selection);
  return e;
}

NeuralResult<Node2VecGraph> build_node2vec_graph(std::uint64_t n,
                                                 std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                 std::span<const float> weights) {
  // Each node holds two vectors: a forward list and a neighbour set.
  if (!common::fits_in_memory(n, 2 * sizeof(std::vector<std::uint64_t>))) return std::unexpected(too_large("node_count", n));
  Node2VecGraph g;
  g.out_neighbors.resize(n);
  g.neighbor_sets.resize(n);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const auto [u, v] = edges[e];
    // The first out-of-range endpoint fails the build, before its weight is read.
    if (u >= n || v >= n) return neural_invalid("edge endpoint must be in [0, node_count)");
    const float w = weights.empty() ? 1.0f : weights[e];
    // Zero-weight edges are dropped entirely and do not appear in either structure.
    if (w == 0.0f) continue;
    g.out_neighbors[u].emplace_back(v, w);
    // The neighbour sets are undirected: each edge adds both endpoints. Duplicates are removed
    // below.
    g.neighbor_sets[u].push_back(v);
    g.neighbor_sets[v].push_back(u);
  }
  // Each node's set is sorted and deduplicated independently, so nodes can be processed in
  // parallel with a grain of 1024.
  common::for_each_index(n, [&](std::size_t u) {
    auto& s = g.neighbor_sets[u];
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }, 1024);
  return g;
}

NeuralResult<AliasTable> negative_sampling_table(const Node2VecGraph& graph) {
  const std::size_t n = graph.out_neighbors.size();
  std::vector<float> weights(n);
  float total = 0.0f;
  for (std::size_t v = 0; v < n; ++v) {
    float degree = 0.0f;
    for (const auto& [x, w] : graph.out_neighbors[v]) degree += w;
    // Weighted out-degree, floored at 1 and raised to 0.75. Degree 16 gives 8, and an isolated
    // node gives 1, so it can still be drawn.
    weights[v] = std::pow(std::max(degree, 1.0f), 0.75f);
    total += weights[v];
  }
  // Every weight is at least 1, so total is at least n and is not zero for a non-empty graph.
  for (float& w : weights) w /= total;
  auto table = build_alias_table(weights);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::move(*table);
}

namespace detail {

NeuralResult<void> check_accelerated_parameter_count(std::uint64_t node_count, std::uint64_t dim) {
  // Ids run from 0 to 2^32 − 1, so 2 × n × dim may be at most 2^32. For example, a million nodes
  // of width 2148 need 4,296,000,000 ids and are rejected.
  if (common::saturating_mul(common::saturating_mul(2, node_count), dim) >
      std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    return neural_invalid(fmt::format(
        "accelerated node2vec training addresses at most 4294967296 parameters, {} nodes of width {} need more",
        node_count, dim));
  return {};
}

NeuralResult<std::vector<float>> fit_node2vec(Node2VecEncoder& encoder, std::uint64_t n,
                                              std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                              std::optional<std::span<const float>> edge_weights,
                                              Node2VecTrainer trainer) {
  const Node2VecConfig& c = encoder.config();
  if (n == 0) return neural_invalid("node_count must be positive");
  std::span<const float> weights;
  if (edge_weights) {
    if (edge_weights->size() != edges.size()) return neural_invalid("edge_weights length must match edge count");
    for (const float w : *edge_weights)
      if (!std::isfinite(w) || w < 0.0f) return neural_invalid("edge_weights must be finite and non-negative");
    weights = *edge_weights;
  }
  // Walks store node ids as u32.
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large("node_count", n));
  const std::size_t dim = static_cast<std::size_t>(c.dim);
  if (!common::fits_in_memory(common::saturating_mul(n, 2), common::saturating_mul(c.dim, sizeof(float))))
    return std::unexpected(too_large("embedding values", common::saturating_mul(common::saturating_mul(n, 2), c.dim)));
  OSTREL_TRY(Node2VecGraph graph, build_node2vec_graph(n, edges, weights));
  OSTREL_TRY(Walks walks, generate_walks(n, graph, c));

  // The training stream comes from the configured seed but differs from the seed the walks use.
  SplitMix64 rng(c.seed ^ 0x5eed5eedULL);
  Matrices m;
  m.input.resize(n * dim);
  // Centre values are uniform in [−0.5 / dim, 0.5 / dim], for example ±0.0039 at dim 128. Context
  // rows start at zero, so every first dot product is 0.
  const float scale = 0.5f / static_cast<float>(std::max<std::uint64_t>(c.dim, 1));
  for (float& x : m.input) x = (uniform_f32(rng) - 0.5f) * 2.0f * scale;
  m.output.assign(n * dim, 0.0f);

  const std::uint64_t P = walks.pairs();
  // Each pair is trained with its negatives in every epoch; a count whose
  // examples overflow a 64-bit count could never finish.
  const std::optional<std::uint64_t> per_pair = common::checked_add(c.negative_samples, 1);
  // Only a checked product of pairs × (negatives + 1) × epochs proves the training loop can count
  // every example.
  if (!per_pair || !common::checked_product({P, *per_pair, c.epochs}))
    return neural_invalid(fmt::format(
        "negative_samples {} is too large: {} skip-gram pairs x {} epochs exceed 2^64 training examples",
        c.negative_samples, P, c.epochs));
  bool accelerated = false;
  // Accelerated forces the scalar-graph trainer on the encoder's backend. Auto uses it only for a
  // backend other than the CPU whose workload gate accepts the example count. Every other case
  // trains on the host.
  if (trainer == Node2VecTrainer::Accelerated) {
    accelerated = true;
  } else if (trainer == Node2VecTrainer::Auto && encoder.backend().selected != "cpu") {
    const std::uint64_t workload = common::saturating_mul(common::saturating_mul(P, c.negative_samples + 1), c.epochs);
    accelerated = accelerator::is_accelerated(encoder.backend().selected, workload);
  }
  std::vector<float> curve;
  // With no pairs, the loss curve is all zeros and the embeddings keep their random start.
  if (P == 0) {
    curve.assign(c.epochs, 0.0f);
  } else {
    const bool narrow = P <= std::numeric_limits<std::uint32_t>::max();
    if (!common::fits_in_memory(P, narrow ? 4 : 8)) return std::unexpected(too_large("skip-gram pair count", P));
    OSTREL_TRY(AliasTable negatives, negative_sampling_table(graph));
    // The graph is released before training, because the walks and the alias table hold everything
    // needed from here on.
    graph = Node2VecGraph{};
    if (accelerated) {
      if (narrow) {
        OSTREL_TRY(curve, train_accelerated<std::uint32_t>(c, encoder.backend(), n, walks, negatives, m, rng));
      } else {
        OSTREL_TRY(curve, train_accelerated<std::uint64_t>(c, encoder.backend(), n, walks, negatives, m, rng));
      }
    } else if (narrow) {
      OSTREL_TRY(curve, train_cpu<std::uint32_t>(c, walks, negatives, m, rng));
    } else {
      OSTREL_TRY(curve, train_cpu<std::uint64_t>(c, walks, negatives, m, rng));
    }
  }
  // Too large a step overflows the embeddings; the fit fails and the
  // encoder keeps what it had, rather than holding NaN until a save.
  const auto diverged = [&](std::string what) {
    return neural_invalid(fmt::format(
        "node2vec training diverged ({}): learning_rate {} and min_learning_rate {} are too large for this graph",
        what, c.learning_rate, c.min_learning_rate));
  };
  // Either check fails the fit before anything is written to the encoder, so it keeps its previous
  // state.
  for (std::size_t e = 0; e < curve.size(); ++e)
    if (!std::isfinite(curve[e])) return diverged(fmt::format("loss {} in epoch {}", curve[e], e + 1));
  for (const std::vector<float>* matrix : {&m.input, &m.output})
    for (std::size_t i = 0; i < matrix->size(); ++i)
      if (!std::isfinite((*matrix)[i]))
        return diverged(fmt::format("{} {} of node {}", matrix == &m.input ? "embedding value" : "context value",
                                    (*matrix)[i], i / dim));
  // Scaling to unit length comes after the divergence checks; all-zero rows are left unchanged.
  if (c.normalize) {
    for (std::uint64_t i = 0; i < n; ++i) {
      float* row = m.input.data() + i * dim;
      float sum = 0.0f;
      for (std::size_t k = 0; k < dim; ++k) sum += row[k] * row[k];
      if (sum > 0.0f) {
        const float norm = std::sqrt(sum);
        for (std::size_t k = 0; k < dim; ++k) row[k] /= norm;
      }
    }
  }
  // The encoder is updated here and only here, after every check has passed.
  encoder.embeddings_ = common::Matrix<float>(n, dim, std::move(m.input));
  encoder.context_embeddings_ = common::Matrix<float>(n, dim, std::move(m.output));
  encoder.loss_curve_ = curve;
  return curve;
}

}  // namespace detail

NeuralResult<std::vector<float>> fit_node2vec_encoder(Node2VecEncoder& encoder, std::uint64_t node_count,
                                                      std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                      std::optional<std::span<const float>> edge_weights) {
  return detail::fit_node2vec(encoder, node_count, edges, edge_weights, detail::Node2VecTrainer::Auto);
}

// An encoder that has never been fitted or loaded has no embedding rows.
NeuralResult<common::Matrix<float>> encode_node2vec_embeddings(const Node2VecEncoder& encoder) {
  if (encoder.embeddings().empty()) return neural_invalid("Node2VecEncoder must be fitted before encode");
  return encoder.embeddings();
}

// Only the centre embeddings go into the artifact; the context matrix is not copied.
Node2VecEncoderArtifact node2vec_encoder_to_artifact(const Node2VecEncoder& encoder) {
  Node2VecEncoderArtifact a;
  a.artifact_type = std::string(kNode2VecArtifactType);
  a.artifact_version = kNode2VecArtifactVersion;
  a.node_count = encoder.node_count();
  a.output_dim = encoder.output_dim();
  a.config = encoder.config();
  // The document keeps one list per node.
  const common::Matrix<float>& e = encoder.embeddings();
  a.embeddings.resize(e.rows());
  for (std::size_t i = 0; i < e.rows(); ++i) a.embeddings[i].assign(e[i].begin(), e[i].end());
  a.loss_curve = encoder.copy_loss_curve();
  a.backend = encoder.backend();
  return a;
}

// JSON has no literal for NaN or infinity, so every float that will be written is checked before
// serializing.
NeuralResult<std::string> node2vec_encoder_to_artifact_json(const Node2VecEncoder& encoder) {
  const Node2VecConfig& c = encoder.config();
  for (const auto& [name, v] : {std::pair<const char*, float>{"learning_rate", c.learning_rate},
                                {"min_learning_rate", c.min_learning_rate}, {"p", c.p}, {"q", c.q},
                                {"l2_regularization", c.l2_regularization}})
    if (!std::isfinite(v)) return neural_invalid(fmt::format("node2vec {} is not finite", name));
  for (std::size_t i = 0; i < encoder.embeddings().rows(); ++i)
    for (const float v : encoder.embeddings()[i])
      if (!std::isfinite(v)) return neural_invalid(fmt::format("node2vec embedding of node {} is not finite", i));
  const std::vector<float> curve = encoder.copy_loss_curve();
  for (std::size_t i = 0; i < curve.size(); ++i)
    if (!std::isfinite(curve[i])) return neural_invalid(fmt::format("node2vec loss of epoch {} is not finite", i));
  return common::json::to_text(node2vec_encoder_to_artifact(encoder), common::json::Layout::Pretty);
}

NeuralResult<void> save_node2vec_artifact_json(const Node2VecEncoder& encoder, std::string_view path) {
  OSTREL_TRY(std::string text, node2vec_encoder_to_artifact_json(encoder));
  // The file is written only once serializing has succeeded.
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  return {};
}

// Type and version are checked first, then the configuration, the shapes and the finiteness of
// every stored value.
NeuralResult<Node2VecEncoder> node2vec_encoder_from_artifact(Node2VecEncoderArtifact a) {
  if (a.artifact_type != kNode2VecArtifactType)
    return neural_invalid(fmt::format("unexpected node2vec artifact type: {}", a.artifact_type));
  if (a.artifact_version != kNode2VecArtifactVersion)
    return neural_invalid(fmt::format("unsupported node2vec artifact version: {}", a.artifact_version));
  OSTREL_TRY_VOID(validate_node2vec_config(a.config));
  if (a.output_dim != a.config.dim) return neural_invalid("node2vec artifact output_dim must match config.dim");
  if (a.node_count != a.embeddings.size())
    return neural_invalid("node2vec artifact node_count must match embeddings length");
  for (const auto& row : a.embeddings)
    if (row.size() != a.output_dim) return neural_invalid("node2vec artifact embedding row width mismatch");
  // A stored number beyond f32 reads as infinity.
  for (std::size_t i = 0; i < a.embeddings.size(); ++i)
    for (const float v : a.embeddings[i])
      if (!std::isfinite(v)) return neural_invalid(fmt::format("node2vec embedding of node {} is not finite", i));
  for (std::size_t i = 0; i < a.loss_curve.size(); ++i)
    if (!std::isfinite(a.loss_curve[i]))
      return neural_invalid(fmt::format("node2vec loss of epoch {} is not finite", i));
  Node2VecEncoder e;
  // A missing backend falls back to a CPU selection for scalar-graph training.
  if (a.backend) {
    e.backend_ = std::move(*a.backend);
  } else {
    auto cpu = accelerator::select_backend_for_operation("cpu", AcceleratorOperation::ScalarGraphTraining);
    if (!cpu) return encoder_fail_cpu_select();
    e.backend_ = std::move(*cpu);
  }
  e.config_ = a.config;
  // Every row was checked to hold output_dim values.
  std::vector<float> values;
  values.reserve(a.embeddings.size() * a.output_dim);
  for (const auto& row : a.embeddings) values.insert(values.end(), row.begin(), row.end());
  // Only the centre embeddings are restored; a loaded encoder has no context matrix.
  e.embeddings_ = common::Matrix<float>(a.embeddings.size(), a.output_dim, std::move(values));
  e.loss_curve_ = std::move(a.loss_curve);
  return e;
}

NeuralResult<Node2VecEncoder> node2vec_encoder_from_json(std::string_view text) {
  OSTREL_TRY(Node2VecEncoderArtifact a, common::json::from_text<Node2VecEncoderArtifact>(text));
  return node2vec_encoder_from_artifact(std::move(a));
}

NeuralResult<Node2VecEncoder> load_node2vec_artifact_json(std::string_view path) {
  // A read error is returned as it is; the text is then handled as node2vec_encoder_from_json
  // handles it.
  OSTREL_TRY(std::string text, common::read_file(path));
  return node2vec_encoder_from_json(text);
}

}  // namespace ostrel::neural
