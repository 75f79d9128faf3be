/*
 * Builds the fingerprints that identify a training run and a warm start. Most of them assemble a
 * small JSON object from configuration, frame or shard-identity fields and hash its compact text
 * through json_value_fingerprint, so equal fields always give equal hashes. frame_data_hash
 * instead feeds a frame's contents straight into SipHash-1-3, and its result becomes one member of
 * the shard-data object. The two functions that return a plain integer turn a failure to serialize
 * into a logic_error rather than an error result.
 */
#include "graph_st/transformer/fingerprint.hpp"

#include <bit>
#include <stdexcept>

#include "common/siphash.hpp"
#include "graph_st/io/transformer_records.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

json::Value fp_text_member(const std::string& s) { return json::Value::string(s); }

}  // namespace

std::string fingerprint_value_text(const json::Value& value) { return value.to_compact(); }

GraphResult<std::uint64_t> json_value_fingerprint(const json::Value& value) {
  return common::shard_content_hash(fingerprint_value_text(value));
}

std::uint64_t frame_data_hash(const GraphTemporalFrame& frame) {
  common::SipHasher13 h;
  // Each list's length goes in before its items, and each id is followed by a 0xFF byte, so item
  // boundaries stay distinct: "ab","c" feeds a b FF c FF while "a","bc" feeds a FF b c FF.
  h.write_u64_le(frame.node_ids.size());
  for (const std::string& id : frame.node_ids) {
    h.write(id);
    h.write_u8(0xFF);
  }
  h.write_u64_le(frame.timestamps.size());
  // The signed time is cast to its two's-complement bit pattern, so a negative timestamp still
  // hashes as its own value.
  for (std::int64_t t : frame.timestamps) h.write_u64_le(static_cast<std::uint64_t>(t));
  h.write_u64_le(frame.horizon);
  h.write(frame.frequency);
  h.write_u8(0xFF);
  h.write_u64_le(frame.adjacency.indptr.size());
  for (std::uint64_t v : frame.adjacency.indptr) h.write_u64_le(v);
  h.write_u64_le(frame.adjacency.indices.size());
  for (std::uint64_t v : frame.adjacency.indices) h.write_u64_le(v);
  // Floats are hashed by their bit patterns, not by value, so -0.0 and +0.0 give different hashes,
  // and so do NaNs with different payloads.
  for (double v : frame.target.flat()) h.write_u64_le(std::bit_cast<std::uint64_t>(v));
  for (double v : frame.adjacency.data) h.write_u64_le(std::bit_cast<std::uint64_t>(v));
  // The block is row-major [time][node][feature]: the same order as nested rows.
  if (frame.covariates)
    for (double v : frame.covariates->values) h.write_u64_le(std::bit_cast<std::uint64_t>(v));
  return h.finish();
}

json::Value architecture_fingerprint_value(const PaperGraphTransformerConfig& config,
                                           const GraphTemporalFrame& frame) {
  // The members are listed in key order, so the object's text does not depend on the order in
  // which they are inserted.
  return json::Value::object({
      {"attention_heads", json::Value::pos_int(config.attention_heads)},
      {"experts", json::Value::pos_int(config.experts)},
      {"frequency", fp_text_member(frame.frequency)},
      {"graph_order", json::Value::pos_int(config.graph_order)},
      {"hidden_size", json::Value::pos_int(config.hidden_size)},
      {"horizon", json::Value::pos_int(frame.horizon)},
      {"lookback", json::Value::pos_int(config.lookback)},
      {"periodicity", json::Value::pos_int(config.periodicity)},
      {"profile", profile_to_json_value(config.profile)},
      {"recent_window", json::Value::pos_int(config.recent_window)},
  });
}

json::Value epoch_fingerprint_value(const PaperGraphTransformerConfig& config, ShardTrainingPhase phase,
                                    const std::optional<LsttnShardIdentity>& identity, double normalization_mean,
                                    double normalization_scale, std::optional<std::uint64_t> shared_fingerprint) {
  return json::Value::object({
      {"batch_size", json::Value::pos_int(config.batch_size)},
      {"epoch", identity ? json::Value::pos_int(identity->epoch) : json::Value::null()},
      {"epochs_per_pass", json::Value::pos_int(config.epochs)},
      {"learning_rate", json::Value::number(config.learning_rate)},
      {"normalization",
       json::Value::array({json::Value::number(normalization_mean), json::Value::number(normalization_scale)})},
      {"phase", shard_phase_to_json_value(phase)},
      {"shared_fingerprint", shared_fingerprint ? json::Value::pos_int(*shared_fingerprint) : json::Value::null()},
      {"weight_decay", json::Value::number(config.weight_decay)},
  });
}

GraphResult<std::uint64_t> compute_backbone_fingerprint(const LsttnShardIdentity& identity) {
  return json_value_fingerprint(json::Value::object({
      {"backbone_id", fp_text_member(identity.backbone_id)},
      {"equipment_category", fp_text_member(identity.equipment_category)},
      {"target_unit", fp_text_member(identity.target_unit)},
  }));
}

GraphResult<std::uint64_t> compute_shard_data_fingerprint(std::uint64_t frame_hash,
                                                          const LsttnShardIdentity& identity) {
  return json_value_fingerprint(json::Value::object({
      {"frame", json::Value::pos_int(frame_hash)},
      {"graph_cutoff", fp_text_member(identity.graph_cutoff)},
      {"node_registry", fp_text_member(identity.node_registry_fingerprint)},
      {"shard_policy", fp_text_member(identity.shard_policy_fingerprint)},
  }));
}

std::uint64_t shared_state_fingerprint(const LsttnSharedState& shared) {
  auto text = shared_state_to_json(shared);
  // The function returns a plain integer with no error channel, so a failure to serialize is
  // thrown as a program fault.
  if (!text) throw std::logic_error("serializable shared LSTTN state");
  return common::shard_content_hash(*text);
}

std::uint64_t compute_warm_start_policy_fingerprint(const LsttnShardIdentity& identity) {
  auto fp = json_value_fingerprint(json::Value::object({
      {"equipment_category", fp_text_member(identity.equipment_category)},
      {"node_registry", fp_text_member(identity.node_registry_fingerprint)},
      {"shard_policy", fp_text_member(identity.shard_policy_fingerprint)},
      {"target_unit", fp_text_member(identity.target_unit)},
  }));
  // As in shared_state_fingerprint, an error from the hash has nowhere to go in the integer return
  // type, so it is thrown.
  if (!fp) throw std::logic_error("serializable LSTTN warm-start policy");
  return *fp;
}

}  // namespace ostrel::graph_st
