// The graph transformer's files: the model file, the shared-state file of
// sharded training, the shard pair (local file, shared file and the commit
// manifest that binds them), the shard-local model file, and one shard's
// training round.
//
// Every file is written whole through an atomic writer (a temporary beside
// the path, synced and renamed over it), so a failed save leaves the old
// file in place; the shard-pair files also create missing folders. A NaN or
// infinity anywhere is refused with Serialization naming the member, as it
// could not be read back. Readers accept the pretty and the compact form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/fwd.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

// Binds the two files of a shard pair to the exact bytes written and to
// the state's fingerprints and counters (version 1).
struct LsttnShardPairManifest {
  std::uint32_t version = 0;
  std::uint64_t local_hash = 0;
  std::uint64_t shared_hash = 0;
  std::uint64_t architecture_fingerprint = 0;
  std::uint64_t backbone_fingerprint = 0;
  std::uint64_t shared_steps = 0;
  std::uint64_t local_steps = 0;
  bool operator==(const LsttnShardPairManifest&) const = default;
};

const common::json::RecordDesc& json_record(const LsttnShardPairManifest*);

// The model file: checked, written pretty with a two-space indent, no
// parent folder created (Io when it is missing).
GraphResult<void> paper_transformer_save(const PaperGraphTransformerForecaster& forecaster, std::string_view path);
// Reads the file as UTF-8 text (Io), then as paper_transformer_from_json.
GraphResult<PaperGraphTransformerForecaster> paper_transformer_load(std::string_view path);

// The shared-state readers: a whole text, or the raw bytes of a file (whose
// strings must still be UTF-8). Only JSON shapes are checked; what the
// segments must match is the merge's business. Serialization on failure.
GraphResult<LsttnSharedState> shared_state_from_text(std::string_view text);
GraphResult<LsttnSharedState> shared_state_from_bytes(std::string_view bytes);
// The compact text (Serialization naming a non-finite member).
GraphResult<std::string> shared_state_text(const LsttnSharedState& shared);

// Writes the local and shared texts beside the pair's files (named by their
// content hashes), then the manifest, which commits the new pair, then
// moves the two into place; each write is atomic with missing folders
// created. A failure before the manifest leaves the earlier pair loadable.
// The model is not changed.
GraphResult<void> save_shard_pair(const PaperGraphTransformerForecaster& forecaster, std::string_view local_path,
                                  std::string_view shared_path, std::string_view manifest_path);
// Reads the manifest and both files once, checks the hashes against those
// bytes, and builds the model from the very bytes it hashed. A member whose
// file does not hold the manifest's bytes is read from its staged name when
// a save committed the manifest but did not finish moving files.
GraphResult<PaperGraphTransformerForecaster> load_shard_pair(std::string_view local_path, std::string_view shared_path,
                                                             std::string_view manifest_path);
// The model with only its local parameters (pretty, like the model file).
GraphResult<void> save_local(const PaperGraphTransformerForecaster& forecaster, std::string_view path);
// A shard-local model file merged with a shared-state file; the model takes
// the shared file's normalisation (its target_scale must be positive).
GraphResult<PaperGraphTransformerForecaster> load_shard(std::string_view local_path,
                                                        std::string_view shared_state_path);

// One shard's side of a training round: checks the weight, the phase and
// the identity, reads the shared file if one exists (hashing the exact
// bytes read), trains the model from its current state, and returns the
// round's compact text. Nothing is trained when a check before training
// fails. `normalization` is (mean, scale).
GraphResult<std::string> fit_shard_round(PaperGraphTransformerForecaster& forecaster, const GraphTemporalFrame& frame,
                                         std::string_view shared_state_path, std::string_view checkpoint_path,
                                         std::string_view identity_json, double objective_weight,
                                         std::string_view phase,
                                         std::optional<std::pair<double, double>> normalization);

}  // namespace ostrel::graph_st
