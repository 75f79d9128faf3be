#include "graph_st/transformer/files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/text/utf8.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/artifact.hpp"
#include "graph_st/transformer/fit.hpp"
#include "graph_st/transformer/shard.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Integers only; "u64" as the other shard records name their counters.
constexpr json::Family kManifestFamily{.u64_word = "u64", .numbers = {.signed_exponent = true, .finite_only = true}};

constexpr const char* kPairIncomplete = "LSTTN shard pair is incomplete or does not match its commit manifest";
constexpr const char* kPairStateMismatch = "LSTTN shard pair state does not match its commit manifest";

GraphForecastError io_error(const common::IoError& e) { return GraphForecastError::io(e); }

GraphResult<std::string> read_bytes(std::string_view path) {
  auto bytes = common::read_file(path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  return std::move(*bytes);
}

// Where a save puts a pair member before the manifest commits it: beside
// the member's own path, named by the text's content hash.
std::string staged_pair_path(std::string_view path, std::uint64_t hash) {
  return fmt::format("{}.{:016x}", path, hash);
}

GraphResult<void> move_into_place(const std::string& from, std::string_view to) {
  if (::rename(from.c_str(), std::string(to).c_str()) != 0)
    return std::unexpected(io_error(common::IoError::from_errno(errno)));
  return {};
}

// A pair member's bytes: the file at its path, or, when those bytes are not
// the ones the manifest names, the staged file of a save that committed the
// manifest but stopped before moving its files into place.
GraphResult<std::string> read_pair_member(std::string_view path, std::uint64_t hash) {
  auto bytes = common::read_file(path);
  if (bytes && shard_content_hash(*bytes) == hash) return std::move(*bytes);
  if (auto staged = common::read_file(staged_pair_path(path, hash)); staged && shard_content_hash(*staged) == hash)
    return std::move(*staged);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  return std::move(*bytes);
}

GraphResult<std::string> read_text(std::string_view path) {
  auto text = common::read_text_file(path);
  if (!text) return std::unexpected(io_error(text.error()));
  return std::move(*text);
}

// Bytes already read, taken as text the way a text read would take them.
GraphResult<void> require_utf8(std::string_view bytes) {
  if (common::text::is_valid_utf8(bytes)) return {};
  return std::unexpected(io_error(common::IoError::custom(std::string(common::kNotUtf8Message))));
}

GraphResult<void> write_replacing(std::string_view path, std::string_view text) {
  if (auto ok = common::write_file_atomic(path, text); !ok) return std::unexpected(io_error(ok.error()));
  return {};
}

// The model as written for a shard: only the local parameters.
GraphResult<std::string> local_model_text(const PaperGraphTransformerForecaster& forecaster, json::Layout layout) {
  PaperGraphTransformerForecaster local = forecaster;
  strip_to_local_parameters(*local.trainable_state);
  return write_paper_transformer_text(local, layout);
}

// A loaded shard-local model merged with a shared-state text (known to be
// UTF-8).
GraphResult<PaperGraphTransformerForecaster> merge_shared_text(PaperGraphTransformerForecaster model,
                                                               std::string_view shared_text) {
  OSTREL_TRY(LsttnSharedState shared, shared_state_from_text(shared_text));
  if (!model.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  // The normalisation divides by it: a zero or negative scale would make
  // every normalised value infinite or flip its sign.
  if (!(shared.target_scale > 0.0) || !std::isfinite(shared.target_scale))
    return graph_invalid("shared LSTTN state target_scale must be finite and positive");
  TrainableGraphTransformerState& state = *model.trainable_state;
  OSTREL_TRY_VOID(apply_shared_state(state, shared));
  model.target_mean = shared.target_mean;
  model.target_scale = shared.target_scale;
  state.target_scale = shared.target_scale;
  state.normalized_zero = -shared.target_mean / shared.target_scale;
  return model;
}

}  // namespace

const json::RecordDesc& json_record(const LsttnShardPairManifest*) {
  using R = LsttnShardPairManifest;
  static const auto d = json::record<R>("LsttnShardPairManifest",
                                        {
                                            json::field(&R::version, "version"),
                                            json::field(&R::local_hash, "local_hash"),
                                            json::field(&R::shared_hash, "shared_hash"),
                                            json::field(&R::architecture_fingerprint, "architecture_fingerprint"),
                                            json::field(&R::backbone_fingerprint, "backbone_fingerprint"),
                                            json::field(&R::shared_steps, "shared_steps"),
                                            json::field(&R::local_steps, "local_steps"),
                                        },
                                        kManifestFamily);
  return d;
}

GraphResult<void> paper_transformer_save(const PaperGraphTransformerForecaster& forecaster, std::string_view path) {
  OSTREL_TRY_VOID(check_paper_artifact_for_writing(forecaster));
  OSTREL_TRY(std::string text, write_paper_transformer_text(forecaster, json::Layout::Pretty));
  return write_replacing(path, text);
}

GraphResult<PaperGraphTransformerForecaster> paper_transformer_load(std::string_view path) {
  OSTREL_TRY(std::string text, read_text(path));
  return paper_transformer_from_json(text);
}

GraphResult<LsttnSharedState> shared_state_from_text(std::string_view text) {
  auto shared = json::from_text<LsttnSharedState>(text);
  if (!shared) return std::unexpected(GraphForecastError::serialization(shared.error()));
  return std::move(*shared);
}

GraphResult<LsttnSharedState> shared_state_from_bytes(std::string_view bytes) {
  // The reader takes bytes as they are and checks the UTF-8 of every
  // string it reads, so raw file bytes need no separate pass.
  return shared_state_from_text(bytes);
}

GraphResult<std::string> shared_state_text(const LsttnSharedState& shared) {
  auto text = shared_state_to_json(shared);
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

GraphResult<void> save_shard_pair(const PaperGraphTransformerForecaster& forecaster, std::string_view local_path,
                                  std::string_view shared_path, std::string_view manifest_path) {
  OSTREL_TRY_VOID(check_paper_artifact_for_writing(forecaster));
  if (!forecaster.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  const TrainableGraphTransformerState& state = *forecaster.trainable_state;
  // The two texts are made side by side (a local failure is still the one
  // reported), and the hashes are taken while the local file is written.
  std::optional<GraphResult<std::string>> local_text, shared_text;
  common::fork_join([&] { local_text = local_model_text(forecaster, json::Layout::Compact); },
                    [&] {
                      shared_text = shared_state_text(
                          build_shared_state(state, forecaster.target_mean, forecaster.target_scale));
                    });
  if (!*local_text) return std::unexpected(local_text->error());
  if (!*shared_text) return std::unexpected(shared_text->error());
  LsttnShardPairManifest manifest;
  manifest.version = 1;
  manifest.architecture_fingerprint = state.architecture_fingerprint;
  manifest.backbone_fingerprint = state.backbone_fingerprint;
  manifest.shared_steps = state.shared_steps;
  manifest.local_steps = state.local_steps;
  // The new texts go beside the old pair first, under names that carry
  // their hashes; replacing the manifest is what switches pairs. A save that
  // fails before that leaves the earlier pair whole and loadable. Only then
  // do the new files take the pair's own names.
  GraphResult<void> local_written;
  manifest.local_hash = shard_content_hash(**local_text);
  const std::string staged_local_path = staged_pair_path(local_path, manifest.local_hash);
  common::fork_join([&] { manifest.shared_hash = shard_content_hash(**shared_text); },
                    [&] { local_written = write_file_atomically(staged_local_path, **local_text); });
  if (!local_written) return std::unexpected(std::move(local_written.error()));
  const std::string staged_shared_path = staged_pair_path(shared_path, manifest.shared_hash);
  const auto abandon = [&](GraphForecastError e) -> GraphResult<void> {
    ::unlink(staged_local_path.c_str());
    ::unlink(staged_shared_path.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_file_atomically(staged_shared_path, **shared_text); !w) return abandon(std::move(w.error()));
  if (auto w = write_file_atomically(manifest_path, json::to_text(manifest, json::Layout::Compact)); !w)
    return abandon(std::move(w.error()));
  // Committed: a failure from here on is reported, yet the pair loads, as
  // the loader finds a file the manifest names under its staged name.
  OSTREL_TRY_VOID(move_into_place(staged_local_path, local_path));
  return move_into_place(staged_shared_path, shared_path);
}

GraphResult<PaperGraphTransformerForecaster> load_shard_pair(std::string_view local_path, std::string_view shared_path,
                                                             std::string_view manifest_path) {
  OSTREL_TRY(std::string manifest_bytes, read_bytes(manifest_path));
  auto manifest = json::from_text<LsttnShardPairManifest>(manifest_bytes);
  if (!manifest) return std::unexpected(GraphForecastError::serialization(manifest.error()));
  OSTREL_TRY(std::string local_bytes, read_pair_member(local_path, manifest->local_hash));
  OSTREL_TRY(std::string shared_bytes, read_pair_member(shared_path, manifest->shared_hash));
  // The model is built from the bytes that were hashed, never from a second
  // read that a concurrent save could have replaced in between. The local
  // text is parsed while the hashes are taken; its outcome counts only once
  // the pair is accepted, so failures come in the order of the checks.
  std::uint64_t local_hash = 0, shared_hash = 0;
  GraphResult<void> local_utf8;
  std::optional<GraphResult<PaperGraphTransformerForecaster>> loaded;
  common::fork_join(
      [&] {
        local_hash = shard_content_hash(local_bytes);
        shared_hash = shard_content_hash(shared_bytes);
      },
      [&] {
        local_utf8 = require_utf8(local_bytes);
        if (local_utf8) loaded = paper_transformer_from_json(local_bytes);
      });
  if (manifest->version != 1 || local_hash != manifest->local_hash || shared_hash != manifest->shared_hash)
    return graph_invalid(kPairIncomplete);
  OSTREL_TRY_VOID(std::move(local_utf8));
  OSTREL_TRY_VOID(require_utf8(shared_bytes));
  if (!*loaded) return std::unexpected(loaded->error());
  OSTREL_TRY(PaperGraphTransformerForecaster model, merge_shared_text(std::move(**loaded), shared_bytes));
  const TrainableGraphTransformerState& state = *model.trainable_state;
  if (state.architecture_fingerprint != manifest->architecture_fingerprint ||
      state.backbone_fingerprint != manifest->backbone_fingerprint ||
      state.shared_steps != manifest->shared_steps || state.local_steps != manifest->local_steps)
    return graph_invalid(kPairStateMismatch);
  return model;
}

GraphResult<void> save_local(const PaperGraphTransformerForecaster& forecaster, std::string_view path) {
  OSTREL_TRY_VOID(check_paper_artifact_for_writing(forecaster));
  if (!forecaster.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  OSTREL_TRY(std::string text, local_model_text(forecaster, json::Layout::Pretty));
  return write_replacing(path, text);
}

GraphResult<PaperGraphTransformerForecaster> load_shard(std::string_view local_path,
                                                        std::string_view shared_state_path) {
  OSTREL_TRY(PaperGraphTransformerForecaster model, paper_transformer_load(local_path));
  OSTREL_TRY(std::string shared_text, read_text(shared_state_path));
  return merge_shared_text(std::move(model), shared_text);
}

GraphResult<std::string> fit_shard_round(PaperGraphTransformerForecaster& forecaster, const GraphTemporalFrame& frame,
                                         std::string_view shared_state_path, std::string_view checkpoint_path,
                                         std::string_view identity_json, double objective_weight,
                                         std::string_view phase,
                                         std::optional<std::pair<double, double>> normalization) {
  if (!std::isfinite(objective_weight) || !(objective_weight > 0.0))
    return graph_invalid("LSTTN shard round objective weight must be finite and positive");
  OSTREL_TRY(ShardTrainingPhase parsed_phase, parse_shard_phase(phase));
  auto identity = parse_shard_identity_text(identity_json);
  if (!identity) return graph_invalid("invalid LSTTN shard identity: " + identity.error().display());

  PaperTransformerFitOptions options;
  std::uint64_t base_shared_hash = 0;
  if (auto ok = common::check_path(shared_state_path); !ok) return std::unexpected(io_error(ok.error()));
  struct stat meta {};
  if (::stat(std::string(shared_state_path).c_str(), &meta) == 0) {
    OSTREL_TRY(std::string bytes, read_bytes(shared_state_path));
    // The hash is of exactly the bytes that are parsed and trained from.
    base_shared_hash = shard_content_hash(bytes);
    OSTREL_TRY(LsttnSharedState shared, shared_state_from_bytes(bytes));
    options.shared_state = std::move(shared);
  }

  options.checkpoint_path = std::string(checkpoint_path);
  options.initial_state = forecaster.trainable_state;
  options.phase = parsed_phase;
  options.normalization = normalization;
  options.identity = *identity;
  OSTREL_TRY_VOID(fit_paper_graph_transformer_with_options(forecaster, frame, options));
  if (!forecaster.trainable_state) return std::unexpected(GraphForecastError::not_fit());

  LsttnSharedRound round;
  round.version = 1;
  round.shard_id = identity->node_registry_fingerprint;
  round.objective_weight = objective_weight;
  round.base_shared_hash = base_shared_hash;
  round.shared = build_shared_state(*forecaster.trainable_state, forecaster.target_mean, forecaster.target_scale);
  auto text = lsttn_round_to_text(round);
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

}  // namespace ostrel::graph_st
