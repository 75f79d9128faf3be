// Building blocks recorded on a ScalarTape over the parameter leaves of a
// state (parameter j is leaf node leaves[j]): the dense layer every
// projection of the graph transformer uses, layer normalisation, ReLU, the
// hashed dropout with its three residual forms, and the post-norm
// transformer encoder layer of the masked-subseries pretraining. They only
// append nodes, in the order each function documents (see tape.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "graph_st/tape/tape.hpp"

namespace ostrel::graph_st {

// y_i = b_i + sum over k < min(I, |x|) of W[k * O + i] x_k, outputs in
// ascending order: the bias leaf starts the sum (no new node), then for each
// k mul(weight leaf, x_k) and add(sum, product). Weights input-major from
// `base`, the O biases after the I x O weights.
template <class Tape>
NodeVector tape_dense(Tape& tape, std::span<const TapeIndex> leaves, std::uint64_t base, std::uint64_t inputs,
                      std::uint64_t outputs, std::span<const TapeIndex> x);

// Population-variance normalisation of n inputs with gains at `base` and
// biases at base + n: one constant 1/n; mean from a constant 0 by
// add(acc, mul(x_j, 1/n)); variance from a constant 0 by (constant -1,
// d = add(x_j, mul(mean, -1)), add(acc, mul(mul(d, d), 1/n))); constant
// 1e-5, std = sqrt(add(var, 1e-5)); then per j: constant -1, d as above,
// add(mul(div(d, std), gain_j), bias_j).
NodeVector tape_layer_norm(ScalarTape& tape, std::span<const TapeIndex> leaves, std::uint64_t base,
                           std::span<const TapeIndex> x);

// max(x, constant 0) per input (constant first).
template <class Tape>
NodeVector tape_relu(Tape& tape, std::span<const TapeIndex> x);

// The keep/drop decision of a dropout: h = seed ^ (element * 0x9e3779b97f4a7c15)
// (wrapping), one xorshift64 round; dropped when h mod 10000 is below
// round(rate * 10000) (half away from zero).
bool tape_dropout_drops(std::uint64_t seed, std::uint64_t element, double rate);

// Not training: x itself, nothing recorded. Training: a new constant 0 when
// dropped, else constant 1 / (1 - rate) and mul(x, it).
template <class Tape>
TapeIndex tape_dropout(Tape& tape, TapeIndex x, std::uint64_t seed, std::uint64_t element, bool training, double rate);

// out_i = add(a_i, dropout(b_i)) at rate 0.1 with the layer seed, element
// i + position * hidden (position = the token's place in the layer's list).
NodeVector tape_attention_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                                   std::uint64_t layer_seed, std::uint64_t position, std::uint64_t hidden);

// The same with the seed layer_seed ^ 0xa5a5a5a5a5a5a5a5.
NodeVector tape_feed_forward_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                                      std::uint64_t layer_seed, std::uint64_t position, std::uint64_t hidden);

// The step's residual: out_i = add(dropout(b_i), a_i) at rate 0.3 with seed
// (stream << 48) ^ steps and element offset + i, dropout only when training.
NodeVector tape_step_residual(ScalarTape& tape, std::span<const TapeIndex> a, std::span<const TapeIndex> b,
                              std::uint64_t stream, std::uint64_t steps, std::uint64_t offset, bool training);

// Offsets of one post-norm encoder layer in the parameter vector.
struct TapeTransformerLayerSpec {
  std::uint64_t query_base = 0;         // dense H -> H (H x (H + 1))
  std::uint64_t key_base = 0;
  std::uint64_t value_base = 0;
  std::uint64_t output_base = 0;
  std::uint64_t feed_forward_base = 0;  // H -> 4H, ReLU, 4H -> H (H x (8H + 5))
  std::uint64_t norm_base = 0;          // gain, bias, gain, bias (4H)
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;              // divides H in practice; ranges use integer division
  std::uint64_t seed = 0;               // dropout seed of this layer
};

// Full multi-head attention (every query sees every token) with scores
// scaled by 1/sqrt(head width), softmax, hashed attention dropout at rate
// 0.1, output projection, attention residual, layer norm, feed-forward
// block, feed-forward residual, layer norm. Dropout is always on (the layer
// serves training only). Returns one token per input token, in order.
NodeList tape_transformer_layer(ScalarTape& tape, std::span<const TapeIndex> leaves, const NodeList& tokens,
                                const TapeTransformerLayerSpec& spec);

}  // namespace ostrel::graph_st
