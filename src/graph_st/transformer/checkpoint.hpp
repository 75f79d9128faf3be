// The graph transformer's training checkpoint: one compact JSON file
// (version 3) holding the run's four fingerprints, a provenance text, a copy
// of the trainable state and the two progress counters. A fit writes it
// after every LSTTN pretraining window and supervised batch and once at the
// end, and reads it once at the start to resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

inline constexpr std::uint32_t kTrainingCheckpointVersion = 3;

// The four fingerprints a checkpoint must match to be resumed.
struct TrainingFingerprints {
  std::uint64_t architecture = 0;
  std::uint64_t backbone = 0;
  std::uint64_t shard_data = 0;
  std::uint64_t epoch = 0;
  bool operator==(const TrainingFingerprints&) const = default;
};

// The provenance text stored as `config_json`: a compact, key-sorted object
// of the fingerprints, the configuration, the identity, the normalisation,
// the frame's owner mask and the shared-state fingerprint. Written only;
// no reader compares it.
struct TrainingProvenance {
  const PaperGraphTransformerConfig* config = nullptr;
  TrainingFingerprints fingerprints;
  const std::optional<LsttnShardIdentity>* identity = nullptr;
  double normalization_mean = 0.0;
  double normalization_scale = 1.0;
  const std::optional<std::vector<bool>>* owner_mask = nullptr;
  std::optional<std::uint64_t> shared_fingerprint;
};
GraphResult<std::string> training_provenance_text(const TrainingProvenance& provenance);

// Creates missing parent folders and writes the compact text through the
// common atomic writer (a unique temporary beside the path, renamed over
// it; a failure leaves the previous file and no temporary). Io for the file
// system, Serialization for a state holding a NaN or infinity.
GraphResult<void> write_training_checkpoint(std::string_view path, const LsttnTrainingCheckpoint& checkpoint);

// Reads and parses the file (Io, Serialization) and accepts it only with
// version 3 and all four fingerprints equal; otherwise InvalidFrame
// "LSTTN checkpoint {path} has an incompatible architecture, backbone, shard
// data, or epoch identity".
GraphResult<LsttnTrainingCheckpoint> load_training_checkpoint(const TrainingFingerprints& expected,
                                                              std::string_view path);

// True when something (a file, a folder, anything) exists at the path.
bool training_checkpoint_exists(std::string_view path);

}  // namespace ostrel::graph_st
