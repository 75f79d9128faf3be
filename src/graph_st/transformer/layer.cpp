/*
 * Implements the tape building blocks and the post-norm encoder layer that chains them.
 * tape_transformer_layer projects every token to query, key and value with tape_dense, then for
 * each query and head scores, softmaxes, drops and sums values into one attention vector. That
 * vector then passes through the output projection, the attention residual, layer norm, the
 * feed-forward pair of dense layers and the feed-forward residual, ending in a second layer norm.
 * Every dropout decision is a hash of a seed and an element index, so it keeps no generator state
 * between calls. tape_dense, tape_relu and tape_dropout are instantiated for both ScalarTape and
 * TapeCounter; the rest record on ScalarTape only.
 */
#include "graph_st/transformer/layer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/rng.hpp"

namespace ostrel::graph_st {

namespace {

// Spreads element indices before the xorshift round, both in tape_dropout_drops and in the
// attention-weight hash.
constexpr std::uint64_t kDropoutGolden = 0x9e3779b97f4a7c15ULL;
// XORed into the layer seed so the feed-forward residual and the attention weights draw from seeds
// other than the attention residual's.
constexpr std::uint64_t kFeedForwardSeedMix = 0xa5a5a5a5a5a5a5a5ULL;
constexpr std::uint64_t kAttentionSeedMix = 0x6a09e667f3bcc909ULL;
// 1 / (1 - 0.1) as the attention dropout records it.
constexpr double kAttentionKeepScale = 1.1111111111111112;

// Only b is dropped, at element element_base + i over the shorter length. dropped_first swaps just
// the operands of each add, giving the add(dropout(b), a) form of tape_step_residual.
NodeVector residual_with_dropout(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                    std::uint64_t seed, std::uint64_t element_base, double rate, bool training, bool dropped_first) {
  const std::size_t n = std::min(a.size(), b.size());
  NodeVector out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TapeIndex d = tape_dropout(tape, b[i], seed, element_base + i, training, rate);
    out[i] = dropped_first ? tape_add(tape, d, a[i]) : tape_add(tape, a[i], d);
  }
  return out;
}

}  // namespace

template <class Tape>
NodeVector tape_dense(Tape& tape, std::span<const TapeIndex> leaves, std::uint64_t base, std::uint64_t inputs,
                      std::uint64_t outputs, std::span<const TapeIndex> x) {
  // A shorter x leaves the remaining weight rows unread, but the bias still sits after all inputs
  // * outputs weights. For example, inputs 3 and outputs 2 read W[k * 2 + i] from base .. base + 5
  // and biases at base + 6 and base + 7.
  const std::size_t used = std::min<std::size_t>(inputs, x.size());
  const std::uint64_t bias = base + inputs * outputs;
  NodeVector out(outputs);
  for (std::uint64_t i = 0; i < outputs; ++i) {
    TapeIndex acc = leaves[bias + i];
    for (std::size_t k = 0; k < used; ++k)
      acc = tape_add(tape, acc, tape_mul(tape, leaves[base + k * outputs + i], x[k]));
    out[i] = acc;
  }
  return out;
}

NodeVector tape_layer_norm(ScalarTape& tape, std::span<const TapeIndex> leaves, std::uint64_t base,
                           std::span<const TapeIndex> x) {
  const std::size_t n = x.size();
  const TapeIndex inv = tape_constant(tape, 1.0 / static_cast<double>(n));
  TapeIndex mean = tape_constant(tape, 0.0);
  for (const TapeIndex xj : x) mean = tape_add(tape, mean, tape_mul(tape, xj, inv));
  TapeIndex var = tape_constant(tape, 0.0);
  for (const TapeIndex xj : x) {
    // A fresh -1 constant per element keeps the per-element node count fixed, as the documented
    // order requires.
    const TapeIndex minus_one = tape_constant(tape, -1.0);
    const TapeIndex d = tape_add(tape, xj, tape_mul(tape, mean, minus_one));
    var = tape_add(tape, var, tape_mul(tape, tape_mul(tape, d, d), inv));
  }
  const TapeIndex eps = tape_constant(tape, 1e-5);
  // The 1e-5 keeps sd nonzero when every input is equal: then var is 0 and sd is sqrt(1e-5).
  const TapeIndex sd = tape_sqrt(tape, tape_add(tape, var, eps));
  NodeVector out(n);
  for (std::size_t j = 0; j < n; ++j) {
    // d is recorded again instead of reusing the variance loop's nodes, so each output has its own
    // constant and subtraction.
    const TapeIndex minus_one = tape_constant(tape, -1.0);
    const TapeIndex d = tape_add(tape, x[j], tape_mul(tape, mean, minus_one));
    out[j] = tape_add(tape, tape_mul(tape, tape_div(tape, d, sd), leaves[base + j]), leaves[base + n + j]);
  }
  return out;
}

template <class Tape>
NodeVector tape_relu(Tape& tape, std::span<const TapeIndex> x) {
  NodeVector out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Each element gets its own zero constant, appended before its max node.
    const TapeIndex zero = tape_constant(tape, 0.0);
    out[i] = tape_max(tape, x[i], zero);
  }
  return out;
}

bool tape_dropout_drops(std::uint64_t seed, std::uint64_t element, double rate) {
  const std::uint64_t h = common::xorshift64_round(seed ^ (element * kDropoutGolden));
  // For example, rate 0.1 gives threshold 1000, dropping hashes whose remainder is 0..999. Rate 0
  // never drops, and rate 1 or above always drops, because a remainder is below 10000.
  const auto threshold = static_cast<std::uint64_t>(std::round(rate * 10000.0));
  return h % 10000 < threshold;
}

template <class Tape>
TapeIndex tape_dropout(Tape& tape, TapeIndex x, std::uint64_t seed, std::uint64_t element, bool training, double rate) {
  if (!training) return x;
  // A dropped element gets a new constant instead of x, so its gradient does not reach x. Rate 1
  // always lands here, so the scale below never divides by zero.
  if (tape_dropout_drops(seed, element, rate)) return tape_constant(tape, 0.0);
  const TapeIndex scale = tape_constant(tape, 1.0 / (1.0 - rate));
  return tape_mul(tape, x, scale);
}

// Both tapes: ScalarTape records, TapeCounter counts.
template NodeVector tape_dense(ScalarTape& tape, std::span<const TapeIndex> leaves, std::uint64_t base,
                               std::uint64_t inputs, std::uint64_t outputs, std::span<const TapeIndex> x);
template NodeVector tape_dense(TapeCounter& tape, std::span<const TapeIndex> leaves, std::uint64_t base,
                               std::uint64_t inputs, std::uint64_t outputs, std::span<const TapeIndex> x);
template NodeVector tape_relu(ScalarTape& tape, std::span<const TapeIndex> x);
template NodeVector tape_relu(TapeCounter& tape, std::span<const TapeIndex> x);
template TapeIndex tape_dropout(ScalarTape& tape, TapeIndex x, std::uint64_t seed, std::uint64_t element, bool training,
                                double rate);
template TapeIndex tape_dropout(TapeCounter& tape, TapeIndex x, std::uint64_t seed, std::uint64_t element,
                                bool training, double rate);

NodeVector tape_attention_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                                   std::uint64_t layer_seed, std::uint64_t position, std::uint64_t hidden) {
  // Training is fixed on. Element indices run from position * hidden, so position 2 with hidden 8
  // uses elements 16 .. 23.
  return residual_with_dropout(tape, a, b, layer_seed, position * hidden, 0.1, true, false);
}

NodeVector tape_feed_forward_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                                      std::uint64_t layer_seed, std::uint64_t position, std::uint64_t hidden) {
  return residual_with_dropout(tape, a, b, layer_seed ^ kFeedForwardSeedMix, position * hidden, 0.1, true, false);
}

NodeVector tape_step_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                              std::uint64_t stream, std::uint64_t steps, std::uint64_t offset, bool training) {
  // The stream sits 48 bits up, apart from the step counter while steps stays below 2^48; stream
  // bits above the 16th shift out.
  return residual_with_dropout(tape, a, b, (stream << 48) ^ steps, offset, 0.3, training, true);
}

NodeList tape_transformer_layer(ScalarTape& tape, std::span<const TapeIndex> leaves, const NodeList& tokens,
                                const TapeTransformerLayerSpec& spec) {
  const std::uint64_t H = spec.hidden;
  const std::uint64_t heads = spec.heads;
  // Without a head no unit of the attention vector would be recorded.
  if (heads == 0) throw std::logic_error("transformer layer needs at least one attention head");
  const std::size_t T = tokens.size();
  NodeList queries(T), keys(T), values(T);
  // All queries, then all keys, then all values: three passes that fix the node order.
  for (std::size_t t = 0; t < T; ++t) queries[t] = tape_dense(tape, leaves, spec.query_base, H, H, tokens[t]);
  for (std::size_t t = 0; t < T; ++t) keys[t] = tape_dense(tape, leaves, spec.key_base, H, H, tokens[t]);
  for (std::size_t t = 0; t < T; ++t) values[t] = tape_dense(tape, leaves, spec.value_base, H, H, tokens[t]);

  NodeList out(T);
  // Reused for every query and head; the key loop overwrites all T entries before each softmax.
  NodeVector scores(T);
  for (std::size_t q = 0; q < T; ++q) {
    NodeVector attention(H);
    for (std::uint64_t j = 0; j < heads; ++j) {
      // Example: H = 10 and 3 heads give [0, 3), [3, 6) and [6, 10), scaled by 1/sqrt(3),
      // 1/sqrt(3) and 1/sqrt(4).
      const std::uint64_t lo = j * H / heads;
      const std::uint64_t hi = (j + 1) * H / heads;
      const TapeIndex scale = tape_constant(tape, 1.0 / std::sqrt(static_cast<double>(hi - lo)));
      const std::span<const TapeIndex> qs(queries[q].data() + lo, hi - lo);
      for (std::size_t k = 0; k < T; ++k) {
        const std::span<const TapeIndex> ks(keys[k].data() + lo, hi - lo);
        scores[k] = tape_mul(tape, tape_dot(tape, qs, ks), scale);
      }
      NodeVector weights = tape_softmax(tape, scores);
      for (std::size_t k = 0; k < weights.size(); ++k) {
        // Hashes the (query, key, head) index with the layer seed. Keeping remainders of 1000 and
        // above is rate 0.1, which matches kAttentionKeepScale; each kept weight appends its own
        // scale constant.
        const std::uint64_t h = common::xorshift64_round(((q * T + k) * heads + j) * kDropoutGolden ^ spec.seed ^
                                                         kAttentionSeedMix);
        if (h % 10000 < 1000) {
          weights[k] = tape_constant(tape, 0.0);
        } else {
          const TapeIndex keep = tape_constant(tape, kAttentionKeepScale);
          weights[k] = tape_mul(tape, weights[k], keep);
        }
      }
      const std::size_t used = std::min(weights.size(), values.size());
      // Each head fills only its own columns; the tiled ranges together fill attention [0, H).
      for (std::uint64_t u = lo; u < hi; ++u) {
        TapeIndex acc = tape_constant(tape, 0.0);
        for (std::size_t k = 0; k < used; ++k) acc = tape_add(tape, acc, tape_mul(tape, weights[k], values[k][u]));
        attention[u] = acc;
      }
    }
    const NodeVector projected = tape_dense(tape, leaves, spec.output_base, H, H, attention);
    const NodeVector r1 = tape_attention_residual(tape, tokens[q], projected, spec.seed, q, H);
    const NodeVector y1 = tape_layer_norm(tape, leaves, spec.norm_base, r1);
    const NodeVector hidden =
        tape_relu(tape, tape_dense(tape, leaves, spec.feed_forward_base, H, 4 * H, y1));
    // The first dense H -> 4H takes 4H * H weights and 4H biases, so with H = 2 the second dense
    // starts at feed_forward_base + 24.
    const NodeVector f = tape_dense(tape, leaves, spec.feed_forward_base + 4 * H * H + 4 * H, 4 * H, H, hidden);
    const NodeVector r2 = tape_feed_forward_residual(tape, y1, f, spec.seed, q, H);
    // The first norm used gains and biases at norm_base .. norm_base + 2H - 1, so the second
    // starts at 2H.
    out[q] = tape_layer_norm(tape, leaves, spec.norm_base + 2 * H, r2);
  }
  return out;
}

}  // namespace ostrel::graph_st
