// Combining the rounds that shards trained from one frozen base shared
// state into the next base: the objective-weighted mean of their shared
// segments and moments; and readying a fitted model to start a new training
// episode from its parameters.
//
// Rounds are read once (in parallel, a failure reported as the first in list
// order would give it), checked in the order given, then sorted by shard id
// (byte order) so the sums, and the text, are the same for any input order:
// each value is the sum over the sorted rounds of x * w / W, starting from
// the first round's term. Everything but the segment values comes from the
// first round after sorting.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "graph_st/error.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

// The reduced state's compact text. Refusals in order: no rounds, a text
// that is not a round (Serialization), a version other than 1, another base
// hash or a weight not finite and positive, a repeated shard id, a shared
// state whose version, fingerprints or segments (count, names, lengths)
// differ from the first round's, a non-finite result (Serialization).
GraphResult<std::string> reduce_shard_rounds(std::span<const std::string_view> rounds,
                                             std::uint64_t expected_base_hash);

// Warm start for a new episode of the same warm-start policy (equipment
// category, node registry, shard policy, target unit of the identity text):
// both moments zeroed, step counters and the shard-data fingerprint 0, the
// state's normalisation reset to 1 and 0; parameters and everything else
// kept. Refusals in order, each leaving the model unchanged: an identity
// text that does not read ("invalid LSTTN shard identity: {}"), no state
// (NotFit), a stored policy fingerprint of 0 or another policy's.
GraphResult<void> prepare_shard_warm_start(PaperGraphTransformerForecaster& forecaster, std::string_view identity_json);

}  // namespace ostrel::graph_st
