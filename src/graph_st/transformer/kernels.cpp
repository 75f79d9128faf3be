/*
 * Builds the graph transformer's computation out of tape operations: each kernel appends nodes
 * through the tape_* helpers and returns their TapeIndex handles, never values. Trained parameters
 * are read as leaves at fixed offsets into the leaves span, and the layout of each block follows
 * from those offsets. Every kernel is templated on the tape and explicitly instantiated for
 * ScalarTape and TapeCounter. Under kCountingTape the kernels read no operand data and often
 * handle only a first row, widening the result afterwards with replicate_first. Where a count is
 * kept, both branches must therefore append the same nodes in the same amount for the same shapes.
 * Dropout decisions come from deterministic hashes of position and seed, so a given seed gives the
 * same mask on both tapes.
 */
#include "graph_st/transformer/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/rng.hpp"
#include "graph_st/transformer/layer.hpp"

namespace ostrel::graph_st {

namespace {

// Turns a step's phase into radians: sin(phase · 2π / period) completes one cycle per period.
constexpr double kPhaseTwoPi = 6.283185307179586;
// Multiplier applied to the (node, output) position inside the hash of diffusion_mix_drops.
constexpr std::uint64_t kMixGolden = 0x9e3779b97f4a7c15ULL;
// Equals 1 / (1 - 0.3). Kept outputs are scaled by it, matching the 3000-in-10000 drop threshold
// in diffusion_mix_drops.
constexpr double kMixKeepScale = 1.4285714285714286;  // 10 / 7

// A view, not a copy, of columns [lo, hi) of v. It needs lo ≤ hi ≤ v.size(), and v must outlive
// the span.
std::span<const TapeIndex> head_columns_of(const NodeVector& v, std::uint64_t lo, std::uint64_t hi) {
  return {v.data() + lo, hi - lo};
}

}  // namespace

// ---- constants ---------------------------------------------------------------

template <class Tape>
NodeVector push_constant_row(Tape& tape, std::span<const double> values) {
  // One constant node per value, in input order.
  NodeVector out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = tape_constant(tape, values[i]);
  return out;
}

template <class Tape>
NodeVector push_constant_row_f32(Tape& tape, std::span<const float> values) {
  // Float values are widened to double before they become constants.
  NodeVector out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = tape_constant(tape, static_cast<double>(values[i]));
  return out;
}

template <class Tape>
NodeVector push_relative_positions(Tape& tape, std::uint64_t steps) {
  // Positions run from 1/steps up to exactly 1: with steps 4 they are 0.25, 0.5, 0.75 and 1. With
  // steps 0 the vector is empty and nothing is divided.
  NodeVector out(steps);
  for (std::uint64_t i = 0; i < steps; ++i)
    out[i] = tape_constant(tape, static_cast<double>(i + 1) / static_cast<double>(steps));
  return out;
}

template <class Tape>
std::vector<NodePair> push_periodic_phase_pair(Tape& tape, std::uint64_t steps, std::uint64_t start_offset,
                                               std::uint64_t short_period, std::uint64_t long_period) {
  // Both periods are clamped to at least 1 so the division below never divides by zero.
  const auto p1 = static_cast<double>(std::max<std::uint64_t>(short_period, 1));
  const auto p2 = static_cast<double>(std::max<std::uint64_t>(long_period, 1));
  std::vector<NodePair> out(steps);
  for (std::uint64_t t = 1; t <= steps; ++t) {
    // t starts at 1, so the first step's phase is 1 + start_offset. With short_period 24 and
    // offset 0, step 6 gives sin(π / 2) = 1.
    const auto phase = static_cast<double>(t + start_offset);
    const TapeIndex a = tape_constant(tape, std::sin(phase * kPhaseTwoPi / p1));
    const TapeIndex b = tape_constant(tape, std::sin(phase * kPhaseTwoPi / p2));
    out[t - 1] = {a, b};
  }
  return out;
}

template <class Tape>
std::vector<NodePair> push_degree_fractions(Tape& tape, std::uint64_t nodes, std::span<const std::uint64_t> indices,
                                            std::span<const double> out_degrees) {
  // In-degrees are counted from the CSR column indices, and an index at or beyond nodes is
  // skipped. Out-degrees are taken as given, so out_degrees must hold at least nodes entries.
  std::vector<double> in_degree(nodes, 0.0);
  for (const std::uint64_t j : indices)
    if (j < nodes) in_degree[j] += 1.0;
  // Both fractions are divided by the node count, or by 1 when there are no nodes. In a 4-node
  // graph, a node with 2 incoming edges gets 0.5.
  const auto scale = static_cast<double>(std::max<std::uint64_t>(nodes, 1));
  std::vector<NodePair> out(nodes);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    const TapeIndex a = tape_constant(tape, in_degree[i] / scale);
    const TapeIndex b = tape_constant(tape, out_degrees[i] / scale);
    out[i] = {a, b};
  }
  return out;
}

// ---- heads and scores ----------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> head_range(std::uint64_t head, std::uint64_t hidden, std::uint64_t heads) {
  // Integer split of the hidden columns. With hidden 10 and 3 heads the ranges are [0, 3), [3, 6)
  // and [6, 10), so head widths differ by at most one. Heads must be nonzero.
  return {head * hidden / heads, (head + 1) * hidden / heads};
}

NodeList slice_head_columns(const NodeList& rows, std::uint64_t lo, std::uint64_t hi) {
  NodeList out(rows.size());
  // Copies columns [lo, hi) of each row, so every row needs at least hi entries.
  for (std::size_t r = 0; r < rows.size(); ++r) out[r].assign(rows[r].begin() + lo, rows[r].begin() + hi);
  return out;
}

template <class Tape>
NodeVector head_dot_scores(Tape& tape, std::span<const TapeIndex> query, const NodeList& keys, std::uint64_t lo,
                           std::uint64_t hi) {
  // One score per key: the dot product of the query and the key over the head's columns only. The
  // query must also reach column hi.
  NodeVector out(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j)
    out[j] = tape_dot(tape, query.subspan(lo, hi - lo), head_columns_of(keys[j], lo, hi));
  return out;
}

template <class Tape>
NodeVector head_dot_scores_with_key_bias(Tape& tape, std::span<const TapeIndex> query,
                                         std::span<const KeyedScoreInput> keys, std::uint64_t lo, std::uint64_t hi) {
  NodeVector out(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j) {
    // The key's own bias node is added to its dot product, one addition per key.
    const TapeIndex dot = tape_dot(tape, query.subspan(lo, hi - lo), head_columns_of(keys[j].key, lo, hi));
    out[j] = tape_add(tape, dot, keys[j].bias);
  }
  return out;
}

template <class Tape>
NodeVector head_dot_scores_with_hop_bias(Tape& tape, std::span<const TapeIndex> leaves,
                                         std::span<const TapeIndex> query, const NodeList& keys,
                                         std::span<const std::uint64_t> hop_row, std::uint64_t nodes,
                                         std::uint64_t bias_offset, std::uint64_t lo, std::uint64_t hi) {
  // Each key's score gets one bias chosen by its hop distance. The biases are nodes + 1 leaves
  // starting at bias_offset.
  NodeVector out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TapeIndex dot = tape_dot(tape, query.subspan(lo, hi - lo), head_columns_of(keys[i], lo, hi));
    // A count has no hop table; which bias leaf is read does not change it.
    std::uint64_t hops = 0;
    // Hop counts above nodes are capped. For example, with 5 nodes a hop of 9 reads the leaf at
    // bias_offset + 5.
    if constexpr (!kCountingTape<Tape>) hops = std::min(nodes, hop_row[i]);
    out[i] = tape_add(tape, dot, leaves[bias_offset + hops]);
  }
  return out;
}

// ---- linear attention ------------------------------------------------------------

template <class Tape>
LinearAttentionSummary linear_attention_summary(Tape& tape, const NodeList& keys, const NodeList& values) {
  // Summarises the keys and values of one head independently of any query, so one summary serves
  // every query through linear_attention_readout. Keys are L2-normalised first, and widths are
  // taken from the first row, so an empty key list gives an empty summary with key_count 0.
  NodeList normalised(keys.size());
  for (std::size_t j = 0; j < keys.size(); ++j) normalised[j] = tape_l2_normalize(tape, keys[j]);
  LinearAttentionSummary out;
  const std::size_t w = normalised.empty() ? 0 : normalised[0].size();
  const std::size_t v = values.empty() ? 0 : values[0].size();
  out.key_sum = sum_rows(tape, normalised, 0, w);
  out.key_value.resize(w);
  // key_value[c] is Σ_j khat_j[c] · v_j, one vector over the value columns for each key column c.
  for (std::size_t c = 0; c < w; ++c) out.key_value[c] = weighted_column_sum(tape, normalised, values, c, 0, v);
  out.key_count = keys.size();
  return out;
}

template <class Tape>
NodeVector linear_attention_readout(Tape& tape, std::span<const TapeIndex> query, const LinearAttentionSummary& summary,
                                    std::span<const TapeIndex> own_value) {
  // Output i is (n · own_value[i] + Σ_c qhat[c] · key_value[c][i]) / (n + qhat · key_sum), where n
  // is the key count. For example, with 2 keys and qhat · key_sum = 0.5 every output is divided by
  // 2.5.
  const NodeVector qhat = tape_l2_normalize(tape, query);
  const TapeIndex n = tape_constant(tape, static_cast<double>(summary.key_count));
  const TapeIndex d = tape_add(tape, tape_dot(tape, qhat, summary.key_sum), n);
  // The width comes from own_value, so every key_value row must have at least that many columns.
  return normalised_readout(tape, n, d, own_value, qhat, summary.key_value, 0, own_value.size());
}

template <class Tape>
std::vector<LinearAttentionSummary> heads_efficient_attention(Tape& tape, const NodeList& keys, const NodeList& values,
                                                              std::uint64_t hidden, std::uint64_t heads) {
  // Zero heads is refused before head_range would divide by it.
  if (heads == 0) throw std::logic_error("efficient attention needs at least one head");
  std::vector<LinearAttentionSummary> out;
  out.reserve(heads);
  for (std::uint64_t a = 0; a < heads; ++a) {
    // Each head summarises only its own column slice of the keys and values, and summaries come
    // out in head order.
    const auto [lo, hi] = head_range(a, hidden, heads);
    const NodeList k = slice_head_columns(keys, lo, hi);
    const NodeList v = slice_head_columns(values, lo, hi);
    out.push_back(linear_attention_summary(tape, k, v));
  }
  return out;
}

// ---- projections -------------------------------------------------------------------

template <class Tape>
NodeList project_each_row(Tape& tape, std::span<const TapeIndex> leaves, const NodeList& rows, std::uint64_t offset,
                          std::uint64_t hidden) {
  NodeList out(rows.size());
  // The same hidden-to-hidden dense weights at offset are applied to every row.
  for (std::size_t r = 0; r < rows.size(); ++r) out[r] = tape_dense(tape, leaves, offset, hidden, hidden, rows[r]);
  return out;
}

template <class Tape>
NodeList project_steps_through(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x, std::size_t node,
                               std::size_t t0, std::size_t t1, std::uint64_t offset, std::uint64_t hidden) {
  NodeList out;
  // The step range is inclusive, t0 through t1, and empty when t1 < t0. For example, t0 3 and t1 5
  // give 3 rows.
  if (t1 < t0) return out;
  out.reserve(t1 - t0 + 1);
  for (std::size_t t = t0; t <= t1; ++t) out.push_back(tape_dense(tape, leaves, offset, hidden, hidden, x[t][node]));
  return out;
}

template <class Tape>
NodeList project_nodes_at_step(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x, std::size_t step,
                               std::size_t begin, std::size_t end, std::uint64_t offset, std::uint64_t hidden) {
  // Projects nodes [begin, end) at one step, and output row 0 belongs to node begin.
  NodeList out(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    out[i - begin] = tape_dense(tape, leaves, offset, hidden, hidden, x[step][i]);
  return out;
}

template <class Tape>
NodeVector dense_rows_bias_last(Tape& tape, std::span<const TapeIndex> leaves, std::span<const TapeIndex> x,
                                std::uint64_t inputs, std::uint64_t base, std::uint64_t begin, std::uint64_t end) {
  NodeVector out(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    // Each output row holds inputs weights followed by its bias. With 3 inputs, row 2 starts at
    // base + 8 and its bias is at base + 11.
    const std::uint64_t row = base + i * (inputs + 1);
    // The accumulator starts at the bias leaf and adds the weight products in input order.
    TapeIndex acc = leaves[row + inputs];
    for (std::uint64_t k = 0; k < inputs; ++k) acc = tape_add(tape, acc, tape_mul(tape, leaves[row + k], x[k]));
    out[i - begin] = acc;
  }
  return out;
}

// ---- elementwise and reductions ----------------------------------------------------

namespace {

template <class Tape>
NodeVector add_vectors(Tape& tape, const NodeVector& a, const NodeVector& b) {
  // Adds element by element up to the shorter length, so a longer vector's tail is dropped.
  const std::size_t n = std::min(a.size(), b.size());
  NodeVector out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = tape_add(tape, a[k], b[k]);
  return out;
}

}  // namespace

template <class Tape>
NodeList add_rows(Tape& tape, const NodeList& a, const NodeList& b, std::size_t begin, std::size_t end) {
  // Adds rows [begin, end) of a and b pairwise, with output row 0 taken from row begin.
  NodeList out(end - begin);
  for (std::size_t i = begin; i < end; ++i) out[i - begin] = add_vectors(tape, a[i], b[i]);
  return out;
}

template <class Tape>
NodeList add_rows_at(Tape& tape, const NestedNodeList& a, const NestedNodeList& b, std::size_t outer, std::size_t begin,
                     std::size_t end) {
  return add_rows(tape, a[outer], b[outer], begin, end);
}

template <class Tape>
NodeVector sum_rows(Tape& tape, const NodeList& x, std::size_t begin, std::size_t end) {
  NodeVector out(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    TapeIndex acc = tape_constant(tape, 0.0);
    for (const NodeVector& row : x) acc = tape_add(tape, acc, row[i]);
    out[i - begin] = acc;
  }
  return out;
}

template <class Tape>
NodeVector weighted_column_sum(Tape& tape, const NodeList& a, const NodeList& b, std::size_t column, std::size_t begin,
                               std::size_t end) {
  // out[i] = Σ_k a[k][column] · b[k][i], taken over as many rows as the shorter of a and b has.
  const std::size_t n = std::min(a.size(), b.size());
  NodeVector out(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    TapeIndex acc = tape_constant(tape, 0.0);
    for (std::size_t k = 0; k < n; ++k) acc = tape_add(tape, acc, tape_mul(tape, a[k][column], b[k][i]));
    out[i - begin] = acc;
  }
  return out;
}

template <class Tape>
NodeVector normalised_readout(Tape& tape, TapeIndex c, TapeIndex d, std::span<const TapeIndex> s,
                              std::span<const TapeIndex> phi, const NodeList& v, std::size_t begin, std::size_t end) {
  // out[i] = (c · s[i] + Σ_k phi[k] · v[k][i]) / d. phi decides how many v rows are read, and s
  // and v rows must reach column end.
  NodeVector out(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    TapeIndex acc = tape_mul(tape, c, s[i]);
    for (std::size_t k = 0; k < phi.size(); ++k) acc = tape_add(tape, acc, tape_mul(tape, phi[k], v[k][i]));
    out[i - begin] = tape_div(tape, acc, d);
  }
  return out;
}

template <class Tape>
NodeVector shifted_exp_nodes(Tape& tape, std::span<const TapeIndex> x, TapeIndex shift) {
  NodeVector out(x.size());
  // Each element becomes e^(x[i] + shift), with one shift node shared by every element.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = tape_exp(tape, tape_add(tape, x[i], shift));
  return out;
}

template <class Tape>
NodeVector copy_nodes(Tape& tape, std::span<const TapeIndex> x) {
  NodeVector out(x.size());
  // Each handle is passed through tape_detach and the results are returned in the same order.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = tape_detach(tape, x[i]);
  return out;
}

// ---- graph mixing ---------------------------------------------------------------------

template <class Tape>
NodeVector adaptive_edge_scores(Tape& tape, std::span<const TapeIndex> leaves, const CsrAdjacency& graph,
                                std::uint64_t node, std::uint64_t row_table, std::uint64_t column_table) {
  // Scores the edges of one node's CSR row. Each edge (node, j) takes the dot product of node's
  // row embedding and j's column embedding, each kAdaptiveEmbeddingWidth leaves wide and laid out
  // node by node from row_table and column_table. With width W, node 3's row embedding starts at
  // row_table + 3W.
  const std::uint64_t begin = graph.indptr[node];
  const std::uint64_t end = graph.indptr[node + 1];
  NodeVector out(end - begin);
  for (std::uint64_t e = begin; e < end; ++e) {
    const std::uint64_t j = graph.indices[e];
    TapeIndex acc = tape_constant(tape, 0.0);
    for (std::uint64_t k = 0; k < kAdaptiveEmbeddingWidth; ++k) {
      const TapeIndex p = tape_mul(tape, leaves[row_table + kAdaptiveEmbeddingWidth * node + k],
                                   leaves[column_table + kAdaptiveEmbeddingWidth * j + k]);
      acc = tape_add(tape, acc, p);
    }
    const TapeIndex zero = tape_constant(tape, 0.0);
    // Negative scores are clamped to zero by a max with a fresh zero constant for each edge.
    out[e - begin] = tape_max(tape, acc, zero);
  }
  return out;
}

template <class Tape>
NodeVector adaptive_neighbour_weights(Tape& tape, std::span<const TapeIndex> leaves, const CsrAdjacency& graph,
                                      std::uint64_t row_table, std::uint64_t column_table, std::uint64_t nodes) {
  NodeVector out;
  out.reserve(graph.edge_count());
  for (std::uint64_t a = 0; a < nodes; ++a) {
    const NodeVector scores = adaptive_edge_scores(tape, leaves, graph, a, row_table, column_table);
    if (scores.empty()) continue;
    const NodeVector weights = tape_softmax(tape, scores);
    out.insert(out.end(), weights.begin(), weights.end());
  }
  return out;
}

namespace {

// csr_weighted_sum into out[0 .. end - begin).
template <class Tape>
void csr_weighted_sum_into(Tape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights, std::size_t node,
                           const NodeList& x, std::size_t begin, std::size_t end, TapeIndex* out) {
  // Computes Σ_e weights[e] · x[indices[e]][i] over the edges of one row, with weights indexed by
  // the global edge number. Results are written from out[0] on, so out needs end - begin free
  // slots.
  const std::uint64_t e0 = graph.indptr[node];
  const std::uint64_t e1 = graph.indptr[node + 1];
  for (std::size_t i = begin; i < end; ++i) {
    TapeIndex acc = tape_constant(tape, 0.0);
    for (std::uint64_t e = e0; e < e1; ++e) {
      // A count reads no operand: x may hold its first row alone.
      TapeIndex operand = 0;
      if constexpr (!kCountingTape<Tape>) operand = x[graph.indices[e]][i];
      acc = tape_add(tape, acc, tape_mul(tape, weights[e], operand));
    }
    out[i - begin] = acc;
  }
}

}  // namespace

template <class Tape>
NodeVector csr_weighted_sum(Tape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights, std::size_t node,
                            const NodeList& x, std::size_t begin, std::size_t end) {
  // The same sum, returned as a vector of its own.
  NodeVector out(end - begin);
  csr_weighted_sum_into(tape, graph, weights, node, x, begin, end, out.data());
  return out;
}

template <class Tape>
NodeList csr_diffuse(Tape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights, const NodeList& x,
                     std::size_t width) {
  if constexpr (kCountingTape<Tape>) {
    // A count takes the rows from the graph (x may hold its first row alone)
    // and returns the first row alone: the rows differ only in their degree,
    // which is counted here, and the blocks that read the result count their
    // per-row work on that row.
    NodeVector row(width);
    for (std::size_t n = 0; n < graph.node_count(); ++n)
      csr_weighted_sum_into(tape, graph, weights, n, x, 0, width, row.data());
    return graph.node_count() > 0 ? NodeList{std::move(row)} : NodeList{};
  } else {
    // Recording diffuses every row of x. x must have one row per graph row, and each row needs
    // width columns.
    NodeList out(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) out[n] = csr_weighted_sum(tape, graph, weights, n, x, 0, width);
    return out;
  }
}

bool diffusion_mix_drops(std::uint64_t block, std::uint64_t seed, std::uint64_t width, std::uint64_t node,
                         std::uint64_t output) {
  // The decision depends only on block, seed, and the position width · node + output, so a repeat
  // call gives the same answer. The block is shifted up 40 bits before it is mixed in. A position
  // drops when its hash falls below 3000 modulo 10000.
  const std::uint64_t h = common::xorshift64_round(((block << 40) ^ seed) ^ ((width * node + output) * kMixGolden));
  return h % 10000 < 3000;
}

namespace {

NodeVector concatenate_vectors(std::initializer_list<const NodeVector*> parts) {
  // Joins the parts in the order given, after reserving their total size.
  std::size_t n = 0;
  for (const NodeVector* p : parts) n += p->size();
  NodeVector out;
  out.reserve(n);
  for (const NodeVector* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

}  // namespace

template <class Tape>
NodeList diffusion_mix_with_dropout(Tape& tape, std::span<const TapeIndex> leaves,
                                    std::span<const NodeList* const> lists, std::size_t begin, std::size_t end,
                                    std::uint64_t width, std::uint64_t block, std::uint64_t base, bool training,
                                    std::uint64_t seed) {
  const std::uint64_t R = width;
  // Each block's parameters are R · (7R + 1) leaves: a dense layer from 7R inputs to R outputs.
  // Block b starts at base + b · R · (7R + 1), so with R 4 block 1 starts at base + 116.
  const std::uint64_t offset = base + block * R * (7 * R + 1);
  NodeList out(end - begin);
  NodeVector input;
  if constexpr (kCountingTape<Tape>) {
    // The dense layer appends the same nodes for every row (counted on the
    // first, the one row the lists hold); only the dropout varies.
    NodeVector y;
    tape_uniform_loop(tape, end - begin, [&](std::uint64_t) {
      for (const NodeList* list : lists) input.insert(input.end(), (*list)[begin].begin(), (*list)[begin].end());
      y = tape_dense(tape, leaves, offset, 7 * R, R, input);
    });
    // Each row and output appends the same nodes as the recording branch: one constant when
    // dropped, or a constant and a product when kept.
    if (training)
      for (std::size_t a = begin; a < end; ++a)
        for (std::uint64_t i = 0; i < y.size(); ++i) {
          if (diffusion_mix_drops(block, seed, R, a, i)) {
            tape_constant(tape, 0.0);
          } else {
            tape_mul(tape, y[i], tape_constant(tape, kMixKeepScale));
          }
        }
    // Only the shape is filled in: out gets end - begin rows of y's width.
    for (NodeVector& row : out) row.resize(y.size());
    return out;
  }
  for (std::size_t a = begin; a < end; ++a) {
    input.clear();
    // The lists' rows for node a are concatenated, so the seven lists of width R make the 7R
    // inputs.
    for (const NodeList* list : lists) input.insert(input.end(), (*list)[a].begin(), (*list)[a].end());
    NodeVector y = tape_dense(tape, leaves, offset, 7 * R, R, input);
    // Only training masks and scales the outputs; outside training, y passes through unchanged.
    if (training) {
      for (std::uint64_t i = 0; i < y.size(); ++i) {
        if (diffusion_mix_drops(block, seed, R, a, i)) {
          y[i] = tape_constant(tape, 0.0);
        } else {
          const TapeIndex keep = tape_constant(tape, kMixKeepScale);
          y[i] = tape_mul(tape, y[i], keep);
        }
      }
    }
    out[a - begin] = std::move(y);
  }
  return out;
}

template <class Tape>
NodeList diffusion_mix_with_residual(Tape& tape, std::span<const TapeIndex> leaves,
                                     const DiffusionResidualInputs& inputs, std::uint64_t base, std::uint64_t width,
                                     const NestedNodeList& residual, std::size_t residual_shift, std::uint64_t stream,
                                     std::size_t row, std::uint64_t nodes, std::size_t begin, std::size_t end,
                                     bool training, std::uint64_t steps) {
  const std::uint64_t R = width;
  // The stream goes into the top bits and steps into the low bits, so each stream and step count
  // gets its own dropout mask.
  const std::uint64_t seed = (stream << 48) ^ steps;
  if constexpr (kCountingTape<Tape>) {
    // The dense layer appends the same nodes for every row; only the dropout
    // varies, so the rest is counted once and the dropout row by row.
    NodeVector y;
    // The number of residual columns, read from the first row's residual; this limits how many
    // outputs receive a residual add.
    const std::size_t width_kept = end > begin ? residual[row + residual_shift][begin].size() : 0;
    tape_uniform_loop(tape, end - begin, [&](std::uint64_t) {
      // Every row appends alike; the lists may hold their first row alone.
      const std::size_t e = begin;
      // first is indexed by [row][e] and each of the six rest lists by [e], so seven rows of width
      // R make the 7R inputs of the block at base.
      const NodeVector input = concatenate_vectors({&(*inputs.first)[row][e], &(*inputs.rest[0])[e],
                                                    &(*inputs.rest[1])[e], &(*inputs.rest[2])[e], &(*inputs.rest[3])[e],
                                                    &(*inputs.rest[4])[e], &(*inputs.rest[5])[e]});
      y = tape_dense(tape, leaves, base, 7 * R, R, input);
      // One addition per kept output, matching the residual addition that the recording branch
      // appends.
      for (std::size_t k = 0; k < std::min(y.size(), width_kept); ++k) tape_add(tape, y[k], y[k]);
    });
    const std::size_t n = std::min(y.size(), width_kept);
    // Dropout is counted row by row outside the uniform loop, because its key changes with the
    // row.
    for (std::size_t e = begin; e < end; ++e)
      for (std::size_t k = 0; k < n; ++k) tape_dropout(tape, y[k], seed, k + (nodes * row + e) * R, training, 0.3);
    // The count returns a single row of width n, or no rows when the range is empty.
    return end > begin ? NodeList{NodeVector(n)} : NodeList{};
  }
  NodeList out(end - begin);
  for (std::size_t e = begin; e < end; ++e) {
    const NodeVector input =
        concatenate_vectors({&(*inputs.first)[row][e], &(*inputs.rest[0])[e], &(*inputs.rest[1])[e], &(*inputs.rest[2])[e],
                     &(*inputs.rest[3])[e], &(*inputs.rest[4])[e], &(*inputs.rest[5])[e]});
    const NodeVector y = tape_dense(tape, leaves, base, 7 * R, R, input);
    // The residual row is row + residual_shift, and output width is the smaller of y's and the
    // residual's.
    const NodeVector& z = residual[row + residual_shift][e];
    const std::size_t n = std::min(y.size(), z.size());
    NodeVector result(n);
    for (std::size_t k = 0; k < n; ++k) {
      // The dropout key k + (nodes · row + e) · R differs for each (row, node, output) while k <
      // R. With 10 nodes, R 4, row 2, node 3 and k 1 the key is 93. After dropout the residual is
      // added.
      const TapeIndex d = tape_dropout(tape, y[k], seed, k + (nodes * row + e) * R, training, 0.3);
      result[k] = tape_add(tape, d, z[k]);
    }
    out[e - begin] = std::move(result);
  }
  return out;
}

template <class Tape>
std::vector<NodeList> seasonal_graph_block(Tape& tape, std::span<const TapeIndex> leaves,
                                           const std::vector<NodeList>& patches, const SeasonalGraphs& graphs,
                                           const SeasonalTables& tables, std::uint64_t hidden, std::uint64_t nodes,
                                           bool training, std::uint64_t seed) {
  std::vector<NodeList> out;
  out.reserve(patches.size());
  // Only the first two patches are processed. Each patch l uses its own adaptive tables and mixing
  // block l, so the output holds min(patches.size(), 2) entries.
  for (std::size_t l = 0; l < patches.size() && l < 2; ++l) {
    const NodeVector adaptive = adaptive_neighbour_weights(tape, leaves, *graphs.self_loop, tables.row_tables[l],
                                                           tables.column_tables[l], nodes);
    const NodeList& x = patches[l];
    // Six diffusions follow. The forward graph, the normalised reverse graph and the adaptive
    // self-loop graph each give one-hop and two-hop results. Together with x they make the seven
    // lists of the mix.
    const NodeList a1 = csr_diffuse(tape, *graphs.graph, graphs.edge_weights, x, hidden);
    const NodeList a1a1 = csr_diffuse(tape, *graphs.graph, graphs.edge_weights, a1, hidden);
    const NodeList a2 = csr_diffuse(tape, *graphs.normalized_reverse, graphs.normalized_edge_weights, x, hidden);
    const NodeList a2a2 = csr_diffuse(tape, *graphs.normalized_reverse, graphs.normalized_edge_weights, a2, hidden);
    const NodeList aa = csr_diffuse(tape, *graphs.self_loop, adaptive, x, hidden);
    const NodeList aaaa = csr_diffuse(tape, *graphs.self_loop, adaptive, aa, hidden);
    const std::array<const NodeList*, 7> lists{&x, &a1, &a1a1, &a2, &a2a2, &aa, &aaaa};
    // Every patch's block shares the same seed; the block index separates their dropout masks.
    out.push_back(diffusion_mix_with_dropout(tape, leaves, lists, 0, x.size(), hidden, l, tables.mixing_base,
                                             training, seed));
  }
  return out;
}

template <class Tape>
NodeVector mean_over_steps(Tape& tape, std::span<const NodeList> steps, std::size_t node, std::size_t begin,
                           std::size_t end) {
  NodeVector out(end - begin);
  // Output column i is the mean of steps[s][node][i] over all steps, with a fresh count constant
  // for each column.
  for (std::size_t i = begin; i < end; ++i) {
    TapeIndex acc = tape_constant(tape, 0.0);
    for (const NodeList& s : steps) acc = tape_add(tape, acc, s[node][i]);
    const TapeIndex count = tape_constant(tape, static_cast<double>(steps.size()));
    out[i - begin] = tape_div(tape, acc, count);
  }
  return out;
}

template <class Tape>
std::optional<NodeList> seasonal_lag_patch(Tape& tape, std::uint64_t period, std::uint64_t patch_width,
                                           const FrozenPatchCache* frozen_cache, const NestedNodeList& steps,
                                           std::uint64_t nodes, std::uint64_t hidden) {
  // Patch width and lag in patches are both clamped to at least 1. The lag in patches is the
  // period divided by the patch width.
  const std::uint64_t w = std::max<std::uint64_t>(patch_width, 1);
  const std::uint64_t d = std::max<std::uint64_t>(period / w, 1);
  const std::uint64_t T = steps.size();
  // Uses the cache's patch count when a cache is given, and otherwise ceil(T / w) patches over the
  // steps.
  const std::uint64_t count = frozen_cache ? frozen_cache->size() : (T + w - 1) / w;
  if (d >= count) return std::nullopt;
  // Counts the lag back from the last patch. For example, 36 steps, width 12 and period 24 give 3
  // patches, lag 2 and patch 0, which covers steps 0 to 11. A lag of at least the patch count
  // gives no patch.
  const std::uint64_t c = count - 1 - d;
  NodeList patch;
  if (frozen_cache) {
    if constexpr (kCountingTape<Tape>) {
      // A count sees the cache's length alone: one constant per node and unit.
      patch.resize(nodes);
      tape_uniform_loop(tape, nodes, [&](std::uint64_t n) { patch[n] = tape_constants(tape, hidden); });
      replicate_first(patch);
      return patch;
    } else {
      // Cached rows become constant nodes, one row per cached node, and the cache's own node count
      // is used rather than nodes.
      patch.reserve(frozen_cache->nodes);
      for (std::uint64_t n = 0; n < frozen_cache->nodes; ++n)
        patch.push_back(push_constant_row_f32(tape, frozen_cache->row(c, n)));
      return patch;
    }
  }
  const std::uint64_t s0 = c * w;
  // The patch covers steps [c · w, min(T, (c + 1) · w)), so a final patch can be shorter than w.
  const std::uint64_t s1 = std::min(T, (c + 1) * w);
  const std::span<const NodeList> window(steps.data() + s0, s1 - s0);
  if constexpr (kCountingTape<Tape>) {
    // Every node's mean appends the same nodes; a count reads node 0 alone.
    patch.resize(nodes);
    tape_uniform_loop(tape, nodes, [&](std::uint64_t n) { patch[n] = mean_over_steps(tape, window, n, 0, hidden); });
    replicate_first(patch);
    return patch;
  }
  patch.reserve(nodes);
  // Each node's patch is its mean over the window's steps.
  for (std::uint64_t n = 0; n < nodes; ++n) patch.push_back(mean_over_steps(tape, window, n, 0, hidden));
  return patch;
}

template <class Tape>
NodeVector max_pool_steps(Tape& tape, const NodeList& tokens, std::size_t window, std::size_t begin, std::size_t end) {
  // With window 0 the positions are 0 and 1. With window 3 and 7 tokens they are 5 and 6.
  const std::size_t L = tokens.size();
  // Positions 2w - 1, 2w, 2w + 1 clipped to [0, L).
  const std::size_t first = window == 0 ? 0 : 2 * window - 1;
  const std::size_t last = std::min(2 * window + 2, L);
  // Throws when the clipped range is empty. For example, window 4 with 7 tokens starts at position
  // 7.
  if (first >= last) throw std::logic_error("nonempty LSTTN max-pool window");
  NodeVector out(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    // Each column starts from the first position's token and takes a running max over the rest.
    TapeIndex acc = tokens[first][i];
    for (std::size_t p = first + 1; p < last; ++p) acc = tape_max(tape, acc, tokens[p][i]);
    out[i - begin] = acc;
  }
  return out;
}

template <class Tape>
NodeVector patch_token(Tape& tape, std::span<const TapeIndex> leaves, std::span<const NodeList> steps, std::size_t node,
                       std::uint64_t patch, std::uint64_t position_offset, std::uint64_t position_rows,
                       std::uint64_t hidden) {
  // Zero position rows is refused before the modulo below.
  if (position_rows == 0) throw std::logic_error("patch token without position rows");
  // Position rows repeat: with 4 rows, patch 6 reads row 2.
  const std::uint64_t row = patch % position_rows;
  NodeVector out(hidden);
  for (std::uint64_t i = 0; i < hidden; ++i) {
    const TapeIndex m = mean_over_steps(tape, steps, node, i, i + 1)[0];
    // Unit i is tanh of the node's mean over the steps in column i plus the position leaf at
    // position_offset + row · hidden + i.
    out[i] = tape_tanh(tape, tape_add(tape, m, leaves[position_offset + i + row * hidden]));
  }
  return out;
}

template <class Tape>
NodeList last_state_feed_forward(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& lists,
                                 std::size_t begin, std::size_t end, std::uint64_t offset1, std::uint64_t offset2,
                                 std::uint64_t hidden) {
  // Only the last entry of lists is read, and an empty list throws.
  if (lists.empty()) throw std::logic_error("last-state feed-forward without input states");
  const NodeList& last = lists.back();
  NodeList out(end - begin);
  tape_uniform_loop(tape, end - begin, [&](std::uint64_t i) {
    // ReLU, dense at offset1, ReLU, then dense at offset2, all hidden to hidden, applied to each
    // row in [begin, end) of the last entry.
    const NodeVector x = tape_relu(tape, last[begin + i]);
    const NodeVector y = tape_relu(tape, tape_dense(tape, leaves, offset1, hidden, hidden, x));
    out[i] = tape_dense(tape, leaves, offset2, hidden, hidden, y);
  });
  if constexpr (kCountingTape<Tape>) replicate_first(out);
  return out;
}

// Both tapes: ScalarTape records, TapeCounter counts.
template NodeVector push_constant_row(ScalarTape& tape, std::span<const double> values);
// Kernels defined in this file are usable from other files only through these instantiations, so
// each new kernel above needs one line per tape here.
template NodeVector push_constant_row(TapeCounter& tape, std::span<const double> values);
template NodeVector push_constant_row_f32(ScalarTape& tape, std::span<const float> values);
template NodeVector push_constant_row_f32(TapeCounter& tape, std::span<const float> values);
template NodeVector push_relative_positions(ScalarTape& tape, std::uint64_t steps);
template NodeVector push_relative_positions(TapeCounter& tape, std::uint64_t steps);
template std::vector<NodePair> push_periodic_phase_pair(ScalarTape& tape, std::uint64_t steps,
                                                        std::uint64_t start_offset, std::uint64_t short_period,
                                                        std::uint64_t long_period);
template std::vector<NodePair> push_periodic_phase_pair(TapeCounter& tape, std::uint64_t steps,
                                                        std::uint64_t start_offset, std::uint64_t short_period,
                                                        std::uint64_t long_period);
template std::vector<NodePair> push_degree_fractions(ScalarTape& tape, std::uint64_t nodes,
                                                     std::span<const std::uint64_t> indices,
                                                     std::span<const double> out_degrees);
template std::vector<NodePair> push_degree_fractions(TapeCounter& tape, std::uint64_t nodes,
                                                     std::span<const std::uint64_t> indices,
                                                     std::span<const double> out_degrees);
template NodeVector head_dot_scores(ScalarTape& tape, std::span<const TapeIndex> query, const NodeList& keys,
                                    std::uint64_t lo, std::uint64_t hi);
template NodeVector head_dot_scores(TapeCounter& tape, std::span<const TapeIndex> query, const NodeList& keys,
                                    std::uint64_t lo, std::uint64_t hi);
template NodeVector head_dot_scores_with_key_bias(ScalarTape& tape, std::span<const TapeIndex> query,
                                                  std::span<const KeyedScoreInput> keys, std::uint64_t lo,
                                                  std::uint64_t hi);
template NodeVector head_dot_scores_with_key_bias(TapeCounter& tape, std::span<const TapeIndex> query,
                                                  std::span<const KeyedScoreInput> keys, std::uint64_t lo,
                                                  std::uint64_t hi);
template NodeVector head_dot_scores_with_hop_bias(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                                  std::span<const TapeIndex> query, const NodeList& keys,
                                                  std::span<const std::uint64_t> hop_row, std::uint64_t nodes,
                                                  std::uint64_t bias_offset, std::uint64_t lo, std::uint64_t hi);
template NodeVector head_dot_scores_with_hop_bias(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                                  std::span<const TapeIndex> query, const NodeList& keys,
                                                  std::span<const std::uint64_t> hop_row, std::uint64_t nodes,
                                                  std::uint64_t bias_offset, std::uint64_t lo, std::uint64_t hi);
template LinearAttentionSummary linear_attention_summary(ScalarTape& tape, const NodeList& keys,
                                                         const NodeList& values);
template LinearAttentionSummary linear_attention_summary(TapeCounter& tape, const NodeList& keys,
                                                         const NodeList& values);
template NodeVector linear_attention_readout(ScalarTape& tape, std::span<const TapeIndex> query,
                                             const LinearAttentionSummary& summary,
                                             std::span<const TapeIndex> own_value);
template NodeVector linear_attention_readout(TapeCounter& tape, std::span<const TapeIndex> query,
                                             const LinearAttentionSummary& summary,
                                             std::span<const TapeIndex> own_value);
template std::vector<LinearAttentionSummary> heads_efficient_attention(ScalarTape& tape, const NodeList& keys,
                                                                       const NodeList& values, std::uint64_t hidden,
                                                                       std::uint64_t heads);
template std::vector<LinearAttentionSummary> heads_efficient_attention(TapeCounter& tape, const NodeList& keys,
                                                                       const NodeList& values, std::uint64_t hidden,
                                                                       std::uint64_t heads);
template NodeList project_each_row(ScalarTape& tape, std::span<const TapeIndex> leaves, const NodeList& rows,
                                   std::uint64_t offset, std::uint64_t hidden);
template NodeList project_each_row(TapeCounter& tape, std::span<const TapeIndex> leaves, const NodeList& rows,
                                   std::uint64_t offset, std::uint64_t hidden);
template NodeList project_steps_through(ScalarTape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x,
                                        std::size_t node, std::size_t t0, std::size_t t1, std::uint64_t offset,
                                        std::uint64_t hidden);
template NodeList project_steps_through(TapeCounter& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x,
                                        std::size_t node, std::size_t t0, std::size_t t1, std::uint64_t offset,
                                        std::uint64_t hidden);
template NodeList project_nodes_at_step(ScalarTape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x,
                                        std::size_t step, std::size_t begin, std::size_t end, std::uint64_t offset,
                                        std::uint64_t hidden);
template NodeList project_nodes_at_step(TapeCounter& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x,
                                        std::size_t step, std::size_t begin, std::size_t end, std::uint64_t offset,
                                        std::uint64_t hidden);
template NodeVector dense_rows_bias_last(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                         std::span<const TapeIndex> x, std::uint64_t inputs, std::uint64_t base,
                                         std::uint64_t begin, std::uint64_t end);
template NodeVector dense_rows_bias_last(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                         std::span<const TapeIndex> x, std::uint64_t inputs, std::uint64_t base,
                                         std::uint64_t begin, std::uint64_t end);
template NodeList add_rows(ScalarTape& tape, const NodeList& a, const NodeList& b, std::size_t begin, std::size_t end);
template NodeList add_rows(TapeCounter& tape, const NodeList& a, const NodeList& b, std::size_t begin, std::size_t end);
template NodeList add_rows_at(ScalarTape& tape, const NestedNodeList& a, const NestedNodeList& b, std::size_t outer,
                              std::size_t begin, std::size_t end);
template NodeList add_rows_at(TapeCounter& tape, const NestedNodeList& a, const NestedNodeList& b, std::size_t outer,
                              std::size_t begin, std::size_t end);
template NodeVector sum_rows(ScalarTape& tape, const NodeList& x, std::size_t begin, std::size_t end);
template NodeVector sum_rows(TapeCounter& tape, const NodeList& x, std::size_t begin, std::size_t end);
template NodeVector weighted_column_sum(ScalarTape& tape, const NodeList& a, const NodeList& b, std::size_t column,
                                        std::size_t begin, std::size_t end);
template NodeVector weighted_column_sum(TapeCounter& tape, const NodeList& a, const NodeList& b, std::size_t column,
                                        std::size_t begin, std::size_t end);
template NodeVector normalised_readout(ScalarTape& tape, TapeIndex c, TapeIndex d, std::span<const TapeIndex> s,
                                       std::span<const TapeIndex> phi, const NodeList& v, std::size_t begin,
                                       std::size_t end);
template NodeVector normalised_readout(TapeCounter& tape, TapeIndex c, TapeIndex d, std::span<const TapeIndex> s,
                                       std::span<const TapeIndex> phi, const NodeList& v, std::size_t begin,
                                       std::size_t end);
template NodeVector shifted_exp_nodes(ScalarTape& tape, std::span<const TapeIndex> x, TapeIndex shift);
template NodeVector shifted_exp_nodes(TapeCounter& tape, std::span<const TapeIndex> x, TapeIndex shift);
template NodeVector copy_nodes(ScalarTape& tape, std::span<const TapeIndex> x);
template NodeVector copy_nodes(TapeCounter& tape, std::span<const TapeIndex> x);
template NodeVector adaptive_edge_scores(ScalarTape& tape, std::span<const TapeIndex> leaves, const CsrAdjacency& graph,
                                         std::uint64_t node, std::uint64_t row_table, std::uint64_t column_table);
template NodeVector adaptive_edge_scores(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                         const CsrAdjacency& graph, std::uint64_t node, std::uint64_t row_table,
                                         std::uint64_t column_table);
template NodeVector adaptive_neighbour_weights(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                               const CsrAdjacency& graph, std::uint64_t row_table,
                                               std::uint64_t column_table, std::uint64_t nodes);
template NodeVector adaptive_neighbour_weights(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                               const CsrAdjacency& graph, std::uint64_t row_table,
                                               std::uint64_t column_table, std::uint64_t nodes);
template NodeVector csr_weighted_sum(ScalarTape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights,
                                     std::size_t node, const NodeList& x, std::size_t begin, std::size_t end);
template NodeVector csr_weighted_sum(TapeCounter& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights,
                                     std::size_t node, const NodeList& x, std::size_t begin, std::size_t end);
template NodeList csr_diffuse(ScalarTape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights,
                              const NodeList& x, std::size_t width);
template NodeList csr_diffuse(TapeCounter& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights,
                              const NodeList& x, std::size_t width);
template NodeList diffusion_mix_with_dropout(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                             std::span<const NodeList* const> lists, std::size_t begin, std::size_t end,
                                             std::uint64_t width, std::uint64_t block, std::uint64_t base,
                                             bool training, std::uint64_t seed);
template NodeList diffusion_mix_with_dropout(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                             std::span<const NodeList* const> lists, std::size_t begin, std::size_t end,
                                             std::uint64_t width, std::uint64_t block, std::uint64_t base,
                                             bool training, std::uint64_t seed);
template NodeList diffusion_mix_with_residual(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                              const DiffusionResidualInputs& inputs, std::uint64_t base,
                                              std::uint64_t width, const NestedNodeList& residual,
                                              std::size_t residual_shift, std::uint64_t stream, std::size_t row,
                                              std::uint64_t nodes, std::size_t begin, std::size_t end, bool training,
                                              std::uint64_t steps);
template NodeList diffusion_mix_with_residual(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                              const DiffusionResidualInputs& inputs, std::uint64_t base,
                                              std::uint64_t width, const NestedNodeList& residual,
                                              std::size_t residual_shift, std::uint64_t stream, std::size_t row,
                                              std::uint64_t nodes, std::size_t begin, std::size_t end, bool training,
                                              std::uint64_t steps);
template std::vector<NodeList> seasonal_graph_block(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                                    const std::vector<NodeList>& patches, const SeasonalGraphs& graphs,
                                                    const SeasonalTables& tables, std::uint64_t hidden,
                                                    std::uint64_t nodes, bool training, std::uint64_t seed);
template std::vector<NodeList> seasonal_graph_block(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                                    const std::vector<NodeList>& patches, const SeasonalGraphs& graphs,
                                                    const SeasonalTables& tables, std::uint64_t hidden,
                                                    std::uint64_t nodes, bool training, std::uint64_t seed);
template NodeVector mean_over_steps(ScalarTape& tape, std::span<const NodeList> steps, std::size_t node,
                                    std::size_t begin, std::size_t end);
template NodeVector mean_over_steps(TapeCounter& tape, std::span<const NodeList> steps, std::size_t node,
                                    std::size_t begin, std::size_t end);
template std::optional<NodeList> seasonal_lag_patch(ScalarTape& tape, std::uint64_t period, std::uint64_t patch_width,
                                                    const FrozenPatchCache* frozen_cache, const NestedNodeList& steps,
                                                    std::uint64_t nodes, std::uint64_t hidden);
template std::optional<NodeList> seasonal_lag_patch(TapeCounter& tape, std::uint64_t period, std::uint64_t patch_width,
                                                    const FrozenPatchCache* frozen_cache, const NestedNodeList& steps,
                                                    std::uint64_t nodes, std::uint64_t hidden);
template NodeVector max_pool_steps(ScalarTape& tape, const NodeList& tokens, std::size_t window, std::size_t begin,
                                   std::size_t end);
template NodeVector max_pool_steps(TapeCounter& tape, const NodeList& tokens, std::size_t window, std::size_t begin,
                                   std::size_t end);
template NodeVector patch_token(ScalarTape& tape, std::span<const TapeIndex> leaves, std::span<const NodeList> steps,
                                std::size_t node, std::uint64_t patch, std::uint64_t position_offset,
                                std::uint64_t position_rows, std::uint64_t hidden);
template NodeVector patch_token(TapeCounter& tape, std::span<const TapeIndex> leaves, std::span<const NodeList> steps,
                                std::size_t node, std::uint64_t patch, std::uint64_t position_offset,
                                std::uint64_t position_rows, std::uint64_t hidden);
template NodeList last_state_feed_forward(ScalarTape& tape, std::span<const TapeIndex> leaves,
                                          const NestedNodeList& lists, std::size_t begin, std::size_t end,
                                          std::uint64_t offset1, std::uint64_t offset2, std::uint64_t hidden);
template NodeList last_state_feed_forward(TapeCounter& tape, std::span<const TapeIndex> leaves,
                                          const NestedNodeList& lists, std::size_t begin, std::size_t end,
                                          std::uint64_t offset1, std::uint64_t offset2, std::uint64_t hidden);

}  // namespace ostrel::graph_st
