// The split of a graph transformer's parameters for sharded training: the
// five shared segments, which every shard trains and which are exchanged
// and averaged, and the local ranges between them, which depend on the
// shard's node count and stay with the shard. Also the small primitives the
// shard files rely on: phase names, the content hash of a text and the
// atomic write.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

using ParameterRange = std::pair<std::uint64_t, std::uint64_t>;  // [start, end)

// The state's five shared segments with their moments (version 2); `steps`
// is the state's shared_steps. Cannot fail.
LsttnSharedState build_shared_state(const TrainableGraphTransformerState& state, double target_mean,
                                    double target_scale);

// Copies a shared state into a state in full form. Every check runs before
// anything is copied, so a refusal leaves the state as it was:
// "shared LSTTN state is incompatible with the shard architecture" (version
// other than 2, or a fingerprint or size differs), "shared LSTTN state has
// an invalid segment count", "shared LSTTN segment {name} is incompatible"
// (name or a length differs). Then shared_steps = the shared steps and
// steps = max(steps, shared steps, local_steps).
GraphResult<void> apply_shared_state(TrainableGraphTransformerState& state, const LsttnSharedState& shared);

// The gaps before, between and after the shared segments, ascending.
std::vector<ParameterRange> compute_local_parameter_ranges(const TrainableGraphTransformerState& state);

// Keeps only the local ranges' values (parameters and both moments,
// concatenated in range order) and records the ranges.
void strip_to_local_parameters(TrainableGraphTransformerState& state);

// Back to the full form, shared segments zero until a shared state is
// applied; a state without ranges is left alone. InvalidFrame "compact
// shard-local LSTTN state is incompatible" when the ranges do not add up to
// the stored lengths, one is empty or reversed, or one ends past the
// layout's total (the state then has no ranges and its compact vectors:
// callers discard it).
GraphResult<void> expand_local_parameters(TrainableGraphTransformerState& state);

// "both", "pretrain", "supervised", "local_adaptation" (exact); anything else
// InvalidFrame "unknown LSTTN shard training phase {text quoted}".
GraphResult<ShardTrainingPhase> parse_shard_phase(std::string_view text);

// SipHash-1-3 (zero keys) of the text's 8-byte little-endian length and its
// bytes: binds shard files to the exact texts they were made from.
std::uint64_t shard_content_hash(std::string_view bytes);

// Creates missing parent folders, then writes through the common atomic
// writer (a unique temporary beside the path, renamed over it; nothing is
// left behind on failure). Io on any failure.
GraphResult<void> write_file_atomically(std::string_view path, std::string_view bytes);

}  // namespace ostrel::graph_st
