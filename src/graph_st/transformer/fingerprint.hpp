// The fingerprints that name what a graph transformer trains: architecture,
// backbone, shard data and epoch identify a training run (a checkpoint is
// resumed only when all four match), and the warm-start policy fingerprint
// guards warm starts. Each is SipHash-1-3 with zero keys over a text's
// 8-byte length and its bytes, the text being the compact, key-sorted JSON
// of a value tree; the frame's content hash feeds its fields one by one.
//
// Fingerprint texts spell floats in the shortest round-trip form, plain for
// 0.00001 <= |v| < 1e16 and with an unsigned exponent otherwise ("1e-6",
// "2.5e16"), so equal inputs hash alike in every process and on every
// machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/value.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

// The exact text a fingerprint hashes.
std::string fingerprint_value_text(const common::json::Value& value);

// Hash of the value's fingerprint text. Serialization is kept for a writer
// failure, which these value trees cannot produce.
GraphResult<std::uint64_t> json_value_fingerprint(const common::json::Value& value);

// Content hash of a frame: ids, timestamps, horizon, frequency, CSR
// structure, then the bit patterns of targets, weights and covariates.
// Masks, target weights and covariate roles are not part of it.
std::uint64_t frame_data_hash(const GraphTemporalFrame& frame);

// The architecture object: the configuration's sizes and profile with the
// frame's horizon and frequency text (epochs, rates, batch size and backend
// left out).
common::json::Value architecture_fingerprint_value(const PaperGraphTransformerConfig& config,
                                                   const GraphTemporalFrame& frame);

// The epoch object: optimisation settings, normalisation, phase, the
// identity's epoch (null without one) and the shared-state fingerprint
// (null without one).
common::json::Value epoch_fingerprint_value(const PaperGraphTransformerConfig& config, ShardTrainingPhase phase,
                                            const std::optional<LsttnShardIdentity>& identity,
                                            double normalization_mean, double normalization_scale,
                                            std::optional<std::uint64_t> shared_fingerprint);

GraphResult<std::uint64_t> compute_backbone_fingerprint(const LsttnShardIdentity& identity);
GraphResult<std::uint64_t> compute_shard_data_fingerprint(std::uint64_t frame_hash,
                                                          const LsttnShardIdentity& identity);
// Over the shared state's record text (declaration order, as stored). A
// state that cannot be written (a non-finite value) is a program fault.
std::uint64_t shared_state_fingerprint(const LsttnSharedState& shared);
std::uint64_t compute_warm_start_policy_fingerprint(const LsttnShardIdentity& identity);

}  // namespace ostrel::graph_st
