/*
 * Declares the JSON layouts of the graph transformer's trainable state, its shard-training records
 * (shared segments, shared state, rounds, checkpoints, shard identity), its forecaster record and
 * its diagnostic reports. It also holds thin text entry points over the common JSON library. State
 * and training records use kTransformerFamily and are written through to_text_checked, which
 * returns a JsonError instead of text when a value is non-finite. Reports use
 * kTransformerReportFamily and plain to_text, so a NaN there becomes null and the write still
 * succeeds. A few helpers turn a configuration, backend, profile, shard identity or training phase
 * into a json::Value for callers that assemble larger values.
 */
#include "graph_st/io/transformer_records.hpp"

#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Counts name themselves "usize", counters and fingerprints "u64"; floats
// are written in their shortest form with a signed exponent, and a NaN or
// infinity is refused by the checked writers: read back it would be null,
// which the state's vectors do not accept.
constexpr json::Family kTransformerFamily{.u64_word = "usize",
                                          .numbers = {.signed_exponent = true, .finite_only = true}};
// Reports are written only and never read back: a non-finite figure is null.
constexpr json::Family kTransformerReportFamily{.u64_word = "usize", .numbers = {.signed_exponent = true}};

}  // namespace

// steps is required, but shared_steps, local_steps and the four fingerprints read as 0 when
// absent. periodic_short_lag reads as 0, target_scale as 1.0 and normalized_zero as 0.0.
// word("u64") makes these counters name themselves "u64" in messages instead of the family's
// "usize". The architecture members from nodes through graph_order have no default.
const json::RecordDesc& json_record(const TrainableGraphTransformerState*) {
  using R = TrainableGraphTransformerState;
  static const auto d = json::record<R>(
      "TrainableGraphTransformerState",
      {
          json::field(&R::parameters, "parameters"),
          json::field(&R::first_moment, "first_moment"),
          json::field(&R::second_moment, "second_moment"),
          json::field(&R::steps, "steps").word("u64"),
          json::field(&R::shared_steps, "shared_steps").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::local_steps, "local_steps").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::architecture_fingerprint, "architecture_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::backbone_fingerprint, "backbone_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::shard_data_fingerprint, "shard_data_fingerprint").word("u64").defaulted(std::uint64_t{0}),
          json::field(&R::warm_start_policy_fingerprint, "warm_start_policy_fingerprint")
              .word("u64")
              .defaulted(std::uint64_t{0}),
          json::field(&R::nodes, "nodes"),
          json::field(&R::hidden, "hidden"),
          json::field(&R::attention_heads, "attention_heads"),
          json::field(&R::periodicity, "periodicity"),
          json::field(&R::recent_window, "recent_window"),
          json::field(&R::context_window, "context_window"),
          json::field(&R::horizons, "horizons"),
          json::field(&R::experts, "experts"),
          json::field(&R::graph_order, "graph_order"),
          json::field(&R::periodic_short_lag, "periodic_short_lag").defaulted(std::uint64_t{0}),
          json::field(&R::target_scale, "target_scale").defaulted(1.0),
          json::field(&R::normalized_zero, "normalized_zero").defaulted(0.0),
          // Only a shard-local state has ranges; a complete one leaves the key out.
          json::field(&R::local_parameter_ranges, "local_parameter_ranges").defaulted().skip_if_none(),
      },
      kTransformerFamily);
  return d;
}

// A named slice of parameters with its two moment vectors. All four members are required, and a
// non-finite entry in any vector stops a checked write of the enclosing state.
const json::RecordDesc& json_record(const LsttnSharedSegment*) {
  using R = LsttnSharedSegment;
  static const auto d = json::record<R>("LsttnSharedSegment",
                                        {
                                            json::field(&R::name, "name"),
                                            json::field(&R::parameters, "parameters"),
                                            json::field(&R::first_moment, "first_moment"),
                                            json::field(&R::second_moment, "second_moment"),
                                        },
                                        kTransformerFamily);
  return d;
}

// Unlike the trainable state, this record has no defaults: both fingerprints and steps must be
// present. segments is an array of LsttnSharedSegment records, each laid out by the descriptor
// above.
const json::RecordDesc& json_record(const LsttnSharedState*) {
  using R = LsttnSharedState;
  static const auto d = json::record<R>(
      "LsttnSharedState",
      {
          json::field(&R::version, "version"),
          json::field(&R::architecture_fingerprint, "architecture_fingerprint").word("u64"),
          json::field(&R::backbone_fingerprint, "backbone_fingerprint").word("u64"),
          json::field(&R::hidden, "hidden"),
          json::field(&R::attention_heads, "attention_heads"),
          json::field(&R::periodicity, "periodicity"),
          json::field(&R::recent_window, "recent_window"),
          json::field(&R::context_window, "context_window"),
          json::field(&R::horizons, "horizons"),
          json::field(&R::experts, "experts"),
          json::field(&R::graph_order, "graph_order"),
          json::field(&R::steps, "steps").word("u64"),
          json::field(&R::target_mean, "target_mean"),
          json::field(&R::target_scale, "target_scale"),
          json::field(&R::segments, "segments"),
      },
      kTransformerFamily);
  return d;
}

// shared nests a whole LsttnSharedState. Writing a round through lsttn_round_to_text therefore
// also refuses a non-finite value inside any of its segments, not only a non-finite
// objective_weight.
const json::RecordDesc& json_record(const LsttnSharedRound*) {
  using R = LsttnSharedRound;
  static const auto d = json::record<R>("LsttnSharedRound",
                                        {
                                            json::field(&R::version, "version"),
                                            json::field(&R::shard_id, "shard_id"),
                                            json::field(&R::objective_weight, "objective_weight"),
                                            json::field(&R::base_shared_hash, "base_shared_hash").word("u64"),
                                            json::field(&R::shared, "shared"),
                                        },
                                        kTransformerFamily);
  return d;
}

// state nests a complete TrainableGraphTransformerState. Its defaults apply inside it, while the
// four fingerprints at this level are all required. Every member of the checkpoint itself must be
// present.
const json::RecordDesc& json_record(const LsttnTrainingCheckpoint*) {
  using R = LsttnTrainingCheckpoint;
  static const auto d = json::record<R>(
      "LsttnTrainingCheckpoint",
      {
          json::field(&R::version, "version"),
          json::field(&R::architecture_fingerprint, "architecture_fingerprint").word("u64"),
          json::field(&R::backbone_fingerprint, "backbone_fingerprint").word("u64"),
          json::field(&R::shard_data_fingerprint, "shard_data_fingerprint").word("u64"),
          json::field(&R::epoch_fingerprint, "epoch_fingerprint").word("u64"),
          json::field(&R::config_json, "config_json"),
          json::field(&R::state, "state"),
          json::field(&R::pretraining_completed, "pretraining_completed"),
          json::field(&R::supervised_batches_completed, "supervised_batches_completed"),
          json::field(&R::complete, "complete"),
      },
      kTransformerFamily);
  return d;
}

// All seven members are required. This one descriptor serves both parse_shard_identity_text and
// shard_identity_to_json_value, so the text read and the value built share names and order.
const json::RecordDesc& json_record(const LsttnShardIdentity*) {
  using R = LsttnShardIdentity;
  static const auto d = json::record<R>("LsttnShardIdentity",
                                        {
                                            json::field(&R::backbone_id, "backbone_id"),
                                            json::field(&R::equipment_category, "equipment_category"),
                                            json::field(&R::target_unit, "target_unit"),
                                            json::field(&R::node_registry_fingerprint, "node_registry_fingerprint"),
                                            json::field(&R::graph_cutoff, "graph_cutoff"),
                                            json::field(&R::shard_policy_fingerprint, "shard_policy_fingerprint"),
                                            json::field(&R::epoch, "epoch"),
                                        },
                                        kTransformerFamily);
  return d;
}

// config, adjacency and trainable_state are nested through the PaperGraphTransformerConfig,
// CsrAdjacency and TrainableGraphTransformerState layouts. One text therefore carries the whole
// fitted forecaster, and a bad member at any depth fails the whole read.
const json::RecordDesc& json_record(const PaperGraphTransformerForecaster*) {
  using R = PaperGraphTransformerForecaster;
  // The state, the time features and the roles may also be missing from
  // the array form (none); the members after them never may, so a short
  // array is refused at the first required one.
  static const auto d = json::record<R>(
      "PaperGraphTransformerForecaster",
      {
          json::field(&R::config, "config"),
          json::field(&R::node_ids, "node_ids"),
          json::field(&R::frequency, "frequency"),
          json::field(&R::horizon, "horizon"),
          json::field(&R::adjacency, "adjacency"),
          json::field(&R::trainable_state, "trainable_state").defaulted(),
          json::field(&R::history, "history"),
          json::field(&R::history_time_features, "history_time_features").defaulted(),
          json::field(&R::covariate_roles, "covariate_roles").defaulted(),
          json::field(&R::owner_mask, "owner_mask"),
          json::field(&R::fit_activation_tape_bytes, "fit_activation_tape_bytes"),
          json::field(&R::fit_frozen_patch_cache_bytes, "fit_frozen_patch_cache_bytes"),
          json::field(&R::target_mean, "target_mean"),
          json::field(&R::target_scale, "target_scale"),
      },
      kTransformerFamily);
  return d;
}

// Uses the report family: a non-finite diagnostic figure, such as a NaN normalized_attention, is
// written as null. edge_diagnostics_to_json writes these rows as one JSON array.
const json::RecordDesc& json_record(const EdgeDiagnosticRow*) {
  using R = EdgeDiagnosticRow;
  static const auto d = json::record<R>(
      "EdgeDiagnosticRow",
      {
          json::field(&R::source, "source"),
          json::field(&R::target, "target"),
          json::field(&R::structural_prior, "structural_prior"),
          json::field(&R::forward_diffusion, "forward_diffusion"),
          json::field(&R::backward_diffusion, "backward_diffusion"),
          json::field(&R::learned_adaptive_contribution, "learned_adaptive_contribution"),
          json::field(&R::normalized_attention, "normalized_attention"),
          json::field(&R::horizon_sensitivity, "horizon_sensitivity"),
      },
      kTransformerReportFamily);
  return d;
}

// Each byte count is written exactly as stored. total_accounted_bytes is not recomputed from the
// other seven members here.
const json::RecordDesc& json_record(const MemoryTelemetry*) {
  using R = MemoryTelemetry;
  static const auto d = json::record<R>(
      "MemoryTelemetry",
      {
          json::field(&R::frame_storage_bytes, "frame_storage_bytes"),
          json::field(&R::parameter_bytes, "parameter_bytes"),
          json::field(&R::optimizer_moment_bytes, "optimizer_moment_bytes"),
          json::field(&R::activation_tape_bytes, "activation_tape_bytes"),
          json::field(&R::frozen_patch_cache_bytes, "frozen_patch_cache_bytes"),
          json::field(&R::graph_diffusion_workspace_bytes, "graph_diffusion_workspace_bytes"),
          json::field(&R::prediction_buffer_bytes, "prediction_buffer_bytes"),
          json::field(&R::total_accounted_bytes, "total_accounted_bytes"),
      },
      kTransformerReportFamily);
  return d;
}

// A report record that is only ever written, through architecture_report_to_json. profile uses the
// stored spellings of GraphTransformerProfile.
const json::RecordDesc& json_record(const GraphTransformerProfileReport*) {
  using R = GraphTransformerProfileReport;
  static const auto d = json::record<R>("GraphTransformerProfileReport",
                                        {
                                            json::field(&R::profile, "profile"),
                                            json::field(&R::components, "components"),
                                            json::field(&R::graphon_expert_count, "graphon_expert_count"),
                                            json::field(&R::direct_multi_horizon, "direct_multi_horizon"),
                                            json::field(&R::trainable_forecast_head, "trainable_forecast_head"),
                                        },
                                        kTransformerReportFamily);
  return d;
}

// One row per parameter tensor. parameter_inventory_to_json writes the whole vector as an array,
// and an empty vector gives "[]".
const json::RecordDesc& json_record(const ParameterInventoryRow*) {
  using R = ParameterInventoryRow;
  static const auto d = json::record<R>("ParameterInventoryRow",
                                        {
                                            json::field(&R::name, "name"),
                                            json::field(&R::shape, "shape"),
                                            json::field(&R::byte_size, "byte_size"),
                                            json::field(&R::ownership, "ownership"),
                                            json::field(&R::optimizer_ownership, "optimizer_ownership"),
                                            json::field(&R::hash, "hash"),
                                            json::field(&R::node_count_dependent, "node_count_dependent"),
                                        },
                                        kTransformerReportFamily);
  return d;
}

// The per-horizon vectors are written as stored; nothing here checks that radius, coverage and
// count have one entry per horizon.
const json::RecordDesc& json_record(const ConformalIntervalReport*) {
  using R = ConformalIntervalReport;
  static const auto d = json::record<R>(
      "ConformalIntervalReport",
      {
          json::field(&R::lower, "lower"),
          json::field(&R::median, "median"),
          json::field(&R::upper, "upper"),
          json::field(&R::radius_by_horizon, "radius_by_horizon"),
          json::field(&R::calibration_coverage_by_horizon, "calibration_coverage_by_horizon"),
          json::field(&R::calibration_count_by_horizon, "calibration_count_by_horizon"),
      },
      kTransformerReportFamily);
  return d;
}

// The report writers use plain to_text, which returns text and no error, so a non-finite figure
// appears as null. Compact layout gives the single-line form.
std::string architecture_report_to_json(const GraphTransformerProfileReport& report) {
  return json::to_text(report, json::Layout::Compact);
}
std::string parameter_inventory_to_json(const std::vector<ParameterInventoryRow>& rows) {
  return json::to_text(rows, json::Layout::Compact);
}
std::string memory_telemetry_to_json(const MemoryTelemetry& report) {
  return json::to_text(report, json::Layout::Compact);
}
std::string edge_diagnostics_to_json(const std::vector<EdgeDiagnosticRow>& rows) {
  return json::to_text(rows, json::Layout::Compact);
}
std::string conformal_report_to_json(const ConformalIntervalReport& report) {
  return json::to_text(report, json::Layout::Compact);
}

// Each reader parses one whole text, where only whitespace may follow the value. On malformed text
// or a wrong member shape it returns the JsonError, never a partial record.
common::Result<LsttnShardIdentity, json::JsonError> parse_shard_identity_text(std::string_view text) {
  return json::from_text<LsttnShardIdentity>(text);
}

common::Result<LsttnTrainingCheckpoint, json::JsonError> parse_lsttn_checkpoint_text(std::string_view text) {
  return json::from_text<LsttnTrainingCheckpoint>(text);
}

common::Result<LsttnSharedRound, json::JsonError> parse_lsttn_round_text(std::string_view text) {
  return json::from_text<LsttnSharedRound>(text);
}

// The third argument grows with the parameter count. For example, 1000 parameters give 24 * 3 *
// 1000 + 1024 = 73024. A non-finite value anywhere in the checkpoint still yields an error instead
// of text.
common::Result<std::string, json::JsonError> lsttn_checkpoint_to_text(const LsttnTrainingCheckpoint& c) {
  return json::to_text_checked(c, json::Layout::Compact, 24 * 3 * c.state.parameters.size() + 1024);
}

// Rounds and shared states pass no size argument and take the library's default. Both are checked
// writes, so a NaN in any segment fails the call.
common::Result<std::string, json::JsonError> lsttn_round_to_text(const LsttnSharedRound& r) {
  return json::to_text_checked(r, json::Layout::Compact);
}

common::Result<std::string, json::JsonError> shared_state_to_json(const LsttnSharedState& s) {
  return json::to_text_checked(s, json::Layout::Compact);
}

// Reads a bare trainable state. Its defaulted counters, fingerprints and scale members fill in
// exactly as they do when the state is nested in a checkpoint.
common::Result<TrainableGraphTransformerState, json::JsonError> parse_trainable_state_text(std::string_view text) {
  return json::from_text<TrainableGraphTransformerState>(text);
}

// Sized like the checkpoint but with 512 added instead of 1024; for 1000 parameters that is 72512.
// Non-finite parameters or moments return an error.
common::Result<std::string, json::JsonError> trainable_state_to_text(const TrainableGraphTransformerState& state) {
  return json::to_text_checked(state, json::Layout::Compact, 24 * 3 * state.parameters.size() + 512);
}

json::Value paper_config_to_json_value(const PaperGraphTransformerConfig& config) { return json::to_value(config); }

// Calls the TypeOps directly, the same path every configuration uses for its backend member. The
// value built here therefore matches the backend member's form.
json::Value backend_selection_to_json_value(const ComputeBackendSelection& backend) {
  return compute_backend_selection_ops().to_value(&backend);
}

json::Value profile_to_json_value(GraphTransformerProfile profile) { return json::to_value(profile); }

json::Value shard_identity_to_json_value(const LsttnShardIdentity& identity) { return json::to_value(identity); }

// The phase names are spelled out by hand here. LocalAdaptation breaks out of the switch and is
// returned after it, and that same return also covers any value outside the four enumerators.
json::Value shard_phase_to_json_value(ShardTrainingPhase phase) {
  switch (phase) {
    case ShardTrainingPhase::Both:
      return json::Value::string("Both");
    case ShardTrainingPhase::Pretrain:
      return json::Value::string("Pretrain");
    case ShardTrainingPhase::Supervised:
      return json::Value::string("Supervised");
    case ShardTrainingPhase::LocalAdaptation:
      break;
  }
  return json::Value::string("LocalAdaptation");
}

// A bare Writer with no family attached, so only the exponent form is set here. That makes floats
// match the families' form, such as "1e+16"; no "usize" or "u64" naming and no finite_only check
// are applied on this path.
std::string json_value_compact_text(const json::Value& value) {
  std::string out;
  json::Writer w(out, json::Layout::Compact);
  w.set_signed_exponent(true);
  w.value(value);
  return out;
}

}  // namespace ostrel::graph_st
