// The records the graph transformer's sharded training and checkpoints
// exchange. Plain values; what their members must agree on is checked by
// the training that reads them, not by the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

// What one training run of a shard trains: both stages, only the LSTTN
// pretraining, only supervised training, or only the shard's local
// parameters (shared segments frozen, on the CPU).
enum class ShardTrainingPhase { Both, Pretrain, Supervised, LocalAdaptation };

// One named part of the shared backbone with its optimiser moments.
struct LsttnSharedSegment {
  std::string name;
  std::vector<double> parameters;
  std::vector<double> first_moment;
  std::vector<double> second_moment;
  bool operator==(const LsttnSharedSegment&) const = default;
};

// The shared backbone of a sharded training (written with version 2).
struct LsttnSharedState {
  std::uint32_t version = 0;
  std::uint64_t architecture_fingerprint = 0;
  std::uint64_t backbone_fingerprint = 0;
  std::uint64_t hidden = 0;
  std::uint64_t attention_heads = 0;
  std::uint64_t periodicity = 0;
  std::uint64_t recent_window = 0;
  std::uint64_t context_window = 0;
  std::uint64_t horizons = 0;
  std::uint64_t experts = 0;
  std::uint64_t graph_order = 0;
  std::uint64_t steps = 0;
  double target_mean = 0.0;
  double target_scale = 1.0;
  std::vector<LsttnSharedSegment> segments;
  bool operator==(const LsttnSharedState&) const = default;
};

// What one shard returns after a training round (written with version 1).
struct LsttnSharedRound {
  std::uint32_t version = 0;
  std::string shard_id;
  double objective_weight = 0.0;
  std::uint64_t base_shared_hash = 0;  // content hash of the shared text the round began from
  LsttnSharedState shared;
  bool operator==(const LsttnSharedRound&) const = default;
};

// The resumable progress of one training run (written with version 3).
struct LsttnTrainingCheckpoint {
  std::uint32_t version = 0;
  std::uint64_t architecture_fingerprint = 0;
  std::uint64_t backbone_fingerprint = 0;
  std::uint64_t shard_data_fingerprint = 0;
  std::uint64_t epoch_fingerprint = 0;
  std::string config_json;  // a compact JSON text kept as text
  TrainableGraphTransformerState state;
  std::uint64_t pretraining_completed = 0;
  std::uint64_t supervised_batches_completed = 0;
  bool complete = false;
  bool operator==(const LsttnTrainingCheckpoint&) const = default;
};

// The identity of one shard of a sharded training run, read from the text
// the caller passes; its members enter the training's fingerprints.
struct LsttnShardIdentity {
  std::string backbone_id;
  std::string equipment_category;
  std::string target_unit;
  std::string node_registry_fingerprint;
  std::string graph_cutoff;
  std::string shard_policy_fingerprint;
  std::uint64_t epoch = 0;
  bool operator==(const LsttnShardIdentity&) const = default;
};

}  // namespace ostrel::graph_st
