// The long-history side of the long_short_fusion (LSTTN) profile: the frozen
// patch encoder evaluated in plain 64-bit floats (no tape, no dropout), the
// per-node frozen cache the step consumes, and the masked-subseries
// pretraining step that trains that encoder on the tape.
//
// Encoder (`encode_node_patches`): patch embedding (tensor 34) plus
// positions (tensor 32) scaled by sqrt(H), then four post-norm encoder
// layers (tensors 5, 6, 7, 37 projections; 35 feed-forward; 36 norms). Its
// dense products go through `dense_rows` (accelerated from 16384
// multiply-adds on a non-"cpu" selection), the row softmax and layer norm
// through the service from 16384 elements; below that, or with no
// selection, everything is f64 on the CPU and nothing can fail.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/error.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/step.hpp"

namespace ostrel::graph_st {

// Row-wise layer normalisation: gain values[offset .. offset + W), bias the W
// values after it (W = the first row's length): (x - mean) / sqrt(population
// variance + 1e-5) x gain + bias. Through the service's layer_norm (32-bit)
// when `backend` is given, not "cpu", and rows x W >= 16384.
GraphResult<std::vector<std::vector<double>>> layer_norm_rows(std::span<const double> values, std::uint64_t offset,
                                                              std::span<const std::vector<double>> rows,
                                                              const ComputeBackendSelection* backend);

// Elementwise a + b over the shorter row count and, per row, the shorter length.
std::vector<std::vector<double>> add_value_rows(std::span<const std::vector<double>> a,
                                                std::span<const std::vector<double>> b);

// The frozen encoder for one node: n_patches rows of H values. `rows` holds
// at least n_patches x pw time rows of at least node + 1 values; n_pos >= 1.
// Errors only from the service (InvalidBackend) or an attention matrix too
// large for 32-bit offsets ("attention matrix exceeds u32 CSR limits").
// Safe to call for different nodes at once.
GraphResult<std::vector<std::vector<double>>> encode_node_patches(
    const TrainableGraphTransformerState& state, const GraphTransformerParameterLayout& layout,
    std::span<const std::vector<double>> rows, std::uint64_t d, std::uint64_t pw, std::uint64_t n_patches,
    std::uint64_t n_pos, std::uint64_t node, const ComputeBackendSelection* backend);

// cache[patch][node] over P = floor(count / w) patches of `rows` (count
// rows, w the state's patch width): one encode_node_patches task per node on
// the pool, collected in node order, values rounded to 32 bits. The first
// failing node (in node order) decides the error. No backend: the CPU.
GraphResult<FrozenPatchCache> frozen_long_history_cache(const TrainableGraphTransformerState& state,
                                                        std::span<const std::vector<double>> rows,
                                                        std::uint64_t count,
                                                        const ComputeBackendSelection* backend);

// The masked patches of a pretraining step: Fisher-Yates over 0 .. g - 1
// from the end with xorshift64 seeded by steps ^ 0x9e3779b97f4a7c15, the
// first min(g - 1, (3g + 3) / 4) entries, sorted. The visible ones are the rest.
std::vector<std::uint64_t> pretraining_masked_patches(std::uint64_t steps, std::uint64_t patches);

// Nodes per pretraining tape: min(N, 16) on "cpu", min(N, 32) otherwise, at
// least 1 (N = 40 runs as 16, 16, 8 on the CPU and 32, 8 elsewhere).
std::size_t pretraining_chunk_nodes(const ComputeBackendSelection& backend, std::size_t nodes);

// One masked-subseries pretraining step over a long-history window of
// `rows` (L rows of N normalised values): encode the visible patches of every
// node, reconstruct the masked ones, smoothed absolute error in target units
// normalised by the count of masked targets away from the normalised zero.
// Nodes run in chunks of 16 ("cpu") or 32 (other selections), one tape per
// chunk; the chunk gradients are summed and applied with one
// apply_graph_transformer_adamw on every backend (on an accelerator each
// chunk's tape is evaluated by the service), so `steps` advances once and a
// failure leaves the state unchanged. Returns the summed chunk losses.
// Refuses L not a multiple of the patch width and fewer than two patches
// (InvalidFrame) before anything changes.
GraphResult<double> masked_subseries_pretraining_step(TrainableGraphTransformerState& state,
                                                      std::span<const std::vector<double>> rows,
                                                      const ComputeBackendSelection& backend, double learning_rate,
                                                      double weight_decay);

}  // namespace ostrel::graph_st
