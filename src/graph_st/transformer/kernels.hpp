// The step kernels of the graph transformer: small routines that map an
// index range (steps, nodes, keys, heads, outputs) to new tape nodes and
// return one result per index, in index order. `leaves` is the parameter
// leaf vector of the step (parameter j is node leaves[j]); offsets come from
// GraphTransformerParameterLayout. Each kernel appends in the order its
// comment gives (see tape.hpp: the order is part of every result) and never
// changes an existing node. Index ranges are half-open [begin, end).
//
// Every kernel is a template over the tape: ScalarTape records, TapeCounter
// (tape.hpp) counts the same appends without reading a value. A node list a
// count returns may hold its first row alone where the rows differ only in
// work already counted (csr_diffuse, diffusion_mix_with_residual): callers
// count their per-row work on that row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph_st/csr.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/frozen_cache.hpp"

namespace ostrel::graph_st {

using NodePair = std::pair<TapeIndex, TapeIndex>;

// ---- constants (values stored even when deferred) ---------------------------

// One Constant per value, in order.
template <class Tape>
NodeVector push_constant_row(Tape& tape, std::span<const double> values);
// The same, each value widened exactly to 64 bits.
template <class Tape>
NodeVector push_constant_row_f32(Tape& tape, std::span<const float> values);
// (i + 1) / T for i < T.
template <class Tape>
NodeVector push_relative_positions(Tape& tape, std::uint64_t steps);
// For t = 1 .. T: constants sin((t + o) 2pi / max(p1, 1)), then
// sin((t + o) 2pi / max(p2, 1)); pair t - 1 holds their indices.
template <class Tape>
std::vector<NodePair> push_periodic_phase_pair(Tape& tape, std::uint64_t steps, std::uint64_t start_offset,
                                               std::uint64_t short_period, std::uint64_t long_period);
// For node i < N: constants indegree_i / max(N, 1), then out_degrees[i] /
// max(N, 1); the in-degree counts the entries equal to i in `indices`.
template <class Tape>
std::vector<NodePair> push_degree_fractions(Tape& tape, std::uint64_t nodes, std::span<const std::uint64_t> indices,
                                            std::span<const double> out_degrees);

// ---- heads and scores -------------------------------------------------------

// Head a of `heads` covers [a H / heads, (a + 1) H / heads): the heads tile
// [0, H) and differ by at most one column.
std::pair<std::uint64_t, std::uint64_t> head_range(std::uint64_t head, std::uint64_t hidden, std::uint64_t heads);

// Elements [lo, hi) of every vector; node indices only, nothing recorded.
NodeList slice_head_columns(const NodeList& rows, std::uint64_t lo, std::uint64_t hi);

// tape_dot(q[lo, hi), k[lo, hi)) per key, unscaled.
template <class Tape>
NodeVector head_dot_scores(Tape& tape, std::span<const TapeIndex> query, const NodeList& keys, std::uint64_t lo,
                           std::uint64_t hi);

struct KeyedScoreInput {
  NodeVector key;
  TapeIndex bias = 0;
};
// add(tape_dot(q[lo, hi), key[lo, hi)), bias) per record.
template <class Tape>
NodeVector head_dot_scores_with_key_bias(Tape& tape, std::span<const TapeIndex> query,
                                         std::span<const KeyedScoreInput> keys, std::uint64_t lo, std::uint64_t hi);

// Per key node i: add(tape_dot(q[lo, hi), k_i[lo, hi)), leaves[bias_offset +
// min(N, hop_row[i])]); unreachable nodes (2^62 - 1 hops) use the last bias.
template <class Tape>
NodeVector head_dot_scores_with_hop_bias(Tape& tape, std::span<const TapeIndex> leaves,
                                         std::span<const TapeIndex> query, const NodeList& keys,
                                         std::span<const std::uint64_t> hop_row, std::uint64_t nodes,
                                         std::uint64_t bias_offset, std::uint64_t lo, std::uint64_t hi);

// ---- linear attention -------------------------------------------------------

struct LinearAttentionSummary {
  NodeVector key_sum;  // w nodes: sum of the normalised keys' component c
  NodeList key_value;  // w lists of v nodes: sum_j khat_j[c] v_j[i]
  std::uint64_t key_count = 0;
};

// Keys normalised with tape_l2_normalize in order; key_sum by sum_rows;
// key_value by weighted_column_sum per component c; w is the first
// normalised key's length (0 without keys).
template <class Tape>
LinearAttentionSummary linear_attention_summary(Tape& tape, const NodeList& keys, const NodeList& values);

// qhat = l2-normalised q; constant n; d = add(tape_dot(qhat, key_sum), n);
// then normalised_readout(n, d, s, qhat, key_value) over every value
// component: (n s_i + sum_c qhat_c KV[c][i]) / d.
template <class Tape>
NodeVector linear_attention_readout(Tape& tape, std::span<const TapeIndex> query, const LinearAttentionSummary& summary,
                                    std::span<const TapeIndex> own_value);

// Per head a in order: the head's columns of keys and values, then their
// summary. Zero heads is a program fault.
template <class Tape>
std::vector<LinearAttentionSummary> heads_efficient_attention(Tape& tape, const NodeList& keys, const NodeList& values,
                                                              std::uint64_t hidden, std::uint64_t heads);

// ---- projections (tape_dense, hidden -> hidden, shared weights) -------------

template <class Tape>
NodeList project_each_row(Tape& tape, std::span<const TapeIndex> leaves, const NodeList& rows, std::uint64_t offset,
                          std::uint64_t hidden);
// tape_dense(X[t][n]) for t = t0 ..= t1 (inclusive).
template <class Tape>
NodeList project_steps_through(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x, std::size_t node,
                               std::size_t t0, std::size_t t1, std::uint64_t offset, std::uint64_t hidden);
// tape_dense(X[s][i]) for i in [begin, end).
template <class Tape>
NodeList project_nodes_at_step(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& x, std::size_t step,
                               std::size_t begin, std::size_t end, std::uint64_t offset, std::uint64_t hidden);
// Row layout with the bias last: output i reads weights leaves[b + i(n+1) +
// k] and bias leaves[b + i(n+1) + n]; it starts from the bias leaf, then
// add(acc, mul(weight, x_k)) for k < n. Outputs [begin, end).
template <class Tape>
NodeVector dense_rows_bias_last(Tape& tape, std::span<const TapeIndex> leaves, std::span<const TapeIndex> x,
                                std::uint64_t inputs, std::uint64_t base, std::uint64_t begin, std::uint64_t end);

// ---- elementwise and reductions ---------------------------------------------

// For i in [begin, end): add(A[i][k], B[i][k]) for k below the shorter length.
template <class Tape>
NodeList add_rows(Tape& tape, const NodeList& a, const NodeList& b, std::size_t begin, std::size_t end);
template <class Tape>
NodeList add_rows_at(Tape& tape, const NestedNodeList& a, const NestedNodeList& b, std::size_t outer, std::size_t begin,
                     std::size_t end);
// For component i in [begin, end): constant 0, then add(acc, X[l][i]) over l.
template <class Tape>
NodeVector sum_rows(Tape& tape, const NodeList& x, std::size_t begin, std::size_t end);
// For component i: constant 0, then add(acc, mul(A[k][c], B[k][i])) for
// k < min(|A|, |B|).
template <class Tape>
NodeVector weighted_column_sum(Tape& tape, const NodeList& a, const NodeList& b, std::size_t column, std::size_t begin,
                               std::size_t end);
// For component i: acc = mul(c, s[i]); add(acc, mul(phi[k], V[k][i])) for k <
// |phi|; div(acc, d).
template <class Tape>
NodeVector normalised_readout(Tape& tape, TapeIndex c, TapeIndex d, std::span<const TapeIndex> s,
                              std::span<const TapeIndex> phi, const NodeList& v, std::size_t begin, std::size_t end);
// exp(add(x_i, s)) per element.
template <class Tape>
NodeVector shifted_exp_nodes(Tape& tape, std::span<const TapeIndex> x, TapeIndex shift);
// One Detach per element.
template <class Tape>
NodeVector copy_nodes(Tape& tape, std::span<const TapeIndex> x);

// ---- graph mixing -------------------------------------------------------------

// Width of the adaptive node embeddings (fixed, independent of H).
inline constexpr std::uint64_t kAdaptiveEmbeddingWidth = 10;

// Per edge e of row a (j = indices[e]): constant 0, then for k < 10
// add(acc, mul(leaves[r + 10a + k], leaves[c + 10j + k])), constant 0 z and
// max(acc, z): 23 nodes per edge.
template <class Tape>
NodeVector adaptive_edge_scores(Tape& tape, std::span<const TapeIndex> leaves, const CsrAdjacency& graph,
                                std::uint64_t node, std::uint64_t row_table, std::uint64_t column_table);
// Rows a < N in order: their scores, then tape_softmax of a non-empty row;
// weights concatenated in CSR order (weight e belongs to edge e).
template <class Tape>
NodeVector adaptive_neighbour_weights(Tape& tape, std::span<const TapeIndex> leaves, const CsrAdjacency& graph,
                                      std::uint64_t row_table, std::uint64_t column_table, std::uint64_t nodes);
// For component i in [begin, end): constant 0, then add(acc, mul(w[e],
// X[indices[e]][i])) over node n's edges in stored order.
template <class Tape>
NodeVector csr_weighted_sum(Tape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights, std::size_t node,
                            const NodeList& x, std::size_t begin, std::size_t end);
// csr_weighted_sum of every node over all components of X's vectors (one
// diffusion step X -> A X).
template <class Tape>
NodeList csr_diffuse(Tape& tape, const CsrAdjacency& graph, std::span<const TapeIndex> weights, const NodeList& x,
                     std::size_t width);

// Seeded dropout of the seven-way mixing layers (rate 0.3, kept outputs
// scaled by 10/7): dropped when the hash of (block, seed, R a + i) mod 10000
// is below 3000.
bool diffusion_mix_drops(std::uint64_t block, std::uint64_t seed, std::uint64_t width, std::uint64_t node,
                         std::uint64_t output);

// For node a in [begin, end): the node's vectors of the seven lists
// concatenated in order, tape_dense(7R -> R) at b + l R (7R + 1); when
// training each output is replaced by a new constant 0 when dropped, else
// mul(y_i, constant 10/7). `seed` is the state's step counter.
template <class Tape>
NodeList diffusion_mix_with_dropout(Tape& tape, std::span<const TapeIndex> leaves,
                                    std::span<const NodeList* const> lists, std::size_t begin, std::size_t end,
                                    std::uint64_t width, std::uint64_t block, std::uint64_t base, bool training,
                                    std::uint64_t seed);

// The seven inputs of diffusion_mix_with_residual: the first from row t of
// a nested list, the other six flat node lists.
struct DiffusionResidualInputs {
  const NestedNodeList* first = nullptr;
  std::array<const NodeList*, 6> rest{};
};
// For node e in [begin, end): y = tape_dense(7R -> R, base) of the seven
// vectors; out_k = add(tape_dropout(y_k, 0.3, (stream << 48) ^ steps,
// k + (N t + e) R, training), Z_k) with Z = residual[t + residual_shift][e];
// the shorter of y and Z counts.
template <class Tape>
NodeList diffusion_mix_with_residual(Tape& tape, std::span<const TapeIndex> leaves,
                                     const DiffusionResidualInputs& inputs, std::uint64_t base, std::uint64_t width,
                                     const NestedNodeList& residual, std::size_t residual_shift, std::uint64_t stream,
                                     std::size_t row, std::uint64_t nodes, std::size_t begin, std::size_t end,
                                     bool training, std::uint64_t steps);

// The graphs of the seasonal block with their weight nodes (edge e of a
// graph has weight node weights[e]).
struct SeasonalGraphs {
  const CsrAdjacency* graph = nullptr;  // the step input's graph
  NodeVector edge_weights;
  const CsrAdjacency* normalized_reverse = nullptr;
  NodeVector normalized_edge_weights;
  const CsrAdjacency* self_loop = nullptr;
};

// Tensor offsets the seasonal block reads.
struct SeasonalTables {
  std::uint64_t row_tables[2] = {0, 0};     // o20, o22
  std::uint64_t column_tables[2] = {0, 0};  // o21, o23
  std::uint64_t mixing_base = 0;            // o26
};

// For each available patch l (0, 1): adaptive weights over the self-loop
// graph with tables l; A1 X, A1 A1 X (graph), A2 X, A2 A2 X (normalised
// reverse), Aa X, Aa Aa X (adaptive); diffusion_mix_with_dropout of the seven
// lists over all nodes with R = H, block l, base o26.
template <class Tape>
std::vector<NodeList> seasonal_graph_block(Tape& tape, std::span<const TapeIndex> leaves,
                                           const std::vector<NodeList>& patches, const SeasonalGraphs& graphs,
                                           const SeasonalTables& tables, std::uint64_t hidden, std::uint64_t nodes,
                                           bool training, std::uint64_t seed);

// For component i in [begin, end): constant 0, add(acc, X_s[n][i]) over the
// L steps in order, constant L, div(acc, L) (0 / 0 floors to 0).
template <class Tape>
NodeVector mean_over_steps(Tape& tape, std::span<const NodeList> steps, std::size_t node, std::size_t begin,
                           std::size_t end);

// The patch one period q before the last: d = max(q / w, 1); none when
// d >= the patch count, else patch c = count - 1 - d. With a frozen cache
// (cache[patch][node], H floats) the count is its length and the patch is
// entry c as constants; otherwise the count is ceil(T / w) over the step
// list X[step][node] and each node's vector is mean_over_steps over steps
// [c w, min(T, (c + 1) w)).
template <class Tape>
std::optional<NodeList> seasonal_lag_patch(Tape& tape, std::uint64_t period, std::uint64_t patch_width,
                                           const FrozenPatchCache* frozen_cache, const NestedNodeList& steps,
                                           std::uint64_t nodes, std::uint64_t hidden);

// Window w covers the positions 2w - 1, 2w, 2w + 1 inside [0, L); per
// component the first position starts and max(acc, x) takes each further
// one. An empty window is a program fault.
template <class Tape>
NodeVector max_pool_steps(Tape& tape, const NodeList& tokens, std::size_t window, std::size_t begin, std::size_t end);

// Per component i < H: m_i as mean_over_steps over the patch's steps, then
// tanh(add(m_i, leaves[position_offset + i + (p mod rows) H])). Zero
// position rows is a program fault.
template <class Tape>
NodeVector patch_token(Tape& tape, std::span<const TapeIndex> leaves, std::span<const NodeList> steps, std::size_t node,
                       std::uint64_t patch, std::uint64_t position_offset, std::uint64_t position_rows,
                       std::uint64_t hidden);

// For node a in [begin, end): x = relu(last list's vector a); y =
// relu(tape_dense(x, offset1)); tape_dense(y, offset2), all H -> H. An empty
// list of lists is a program fault.
template <class Tape>
NodeList last_state_feed_forward(Tape& tape, std::span<const TapeIndex> leaves, const NestedNodeList& lists,
                                 std::size_t begin, std::size_t end, std::uint64_t offset1, std::uint64_t offset2,
                                 std::uint64_t hidden);

}  // namespace ostrel::graph_st
