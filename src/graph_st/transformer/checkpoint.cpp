/*
 * Writes, loads and probes the graph transformer's training checkpoint, and builds the provenance
 * text stored inside it. Writing turns the checkpoint into text and then hands it to the atomic
 * writer. Loading reads and parses the file, then accepts it only when the version and all four
 * fingerprints match the caller's. A checkpoint from another architecture, backbone, shard data or
 * epoch plan is therefore refused, not resumed. The existence probe counts anything found at the
 * path, so the later read, not the probe, reports why a file is unusable.
 */
#include "graph_st/transformer/checkpoint.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/files.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/fingerprint.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

GraphResult<std::string> training_provenance_text(const TrainingProvenance& p) {
  json::Value owner = json::Value::null();
  // The mask is written only when the pointer is set and the optional holds a value; either gap
  // becomes JSON null.
  if (p.owner_mask != nullptr && p.owner_mask->has_value())
    owner = json::Value::array_of(**p.owner_mask, [](bool b) { return json::Value::boolean(b); });
  const bool has_identity = p.identity != nullptr && p.identity->has_value();
  // `config` is dereferenced without a check, so callers must set it. The keys are listed in
  // alphabetical order.
  json::Value value = json::Value::object({
      {"architecture_fingerprint", json::Value::pos_int(p.fingerprints.architecture)},
      {"backbone_fingerprint", json::Value::pos_int(p.fingerprints.backbone)},
      {"config", paper_config_to_json_value(*p.config)},
      {"epoch_fingerprint", json::Value::pos_int(p.fingerprints.epoch)},
      {"identity", has_identity ? shard_identity_to_json_value(**p.identity) : json::Value::null()},
      {"normalization",
       json::Value::array({json::Value::number(p.normalization_mean), json::Value::number(p.normalization_scale)})},
      {"owner_mask", std::move(owner)},
      {"shard_data_fingerprint", json::Value::pos_int(p.fingerprints.shard_data)},
      {"shared_fingerprint", p.shared_fingerprint ? json::Value::pos_int(*p.shared_fingerprint) : json::Value::null()},
  });
  return fingerprint_value_text(value);
}

// Serialization errors come from turning the state into text; Io errors come only from the file
// write.
GraphResult<void> write_training_checkpoint(std::string_view path, const LsttnTrainingCheckpoint& checkpoint) {
  auto text = lsttn_checkpoint_to_text(checkpoint);
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  auto written = common::write_file_atomic_creating_parents(path, *text);
  if (!written) return std::unexpected(GraphForecastError::io(written.error()));
  return {};
}

GraphResult<LsttnTrainingCheckpoint> load_training_checkpoint(const TrainingFingerprints& expected,
                                                              std::string_view path) {
  auto text = common::read_text_file(path);
  if (!text) return std::unexpected(GraphForecastError::io(text.error()));
  auto checkpoint = parse_lsttn_checkpoint_text(*text);
  if (!checkpoint) return std::unexpected(GraphForecastError::serialization(checkpoint.error()));
  // Any mismatch gets one shared message naming the path, not the field that differs.
  if (checkpoint->version != kTrainingCheckpointVersion ||
      checkpoint->architecture_fingerprint != expected.architecture ||
      checkpoint->backbone_fingerprint != expected.backbone ||
      checkpoint->shard_data_fingerprint != expected.shard_data || checkpoint->epoch_fingerprint != expected.epoch)
    return graph_invalid(fmt::format(
        "LSTTN checkpoint {} has an incompatible architecture, backbone, shard data, or epoch identity", path));
  return std::move(*checkpoint);
}

bool training_checkpoint_exists(std::string_view path) {
  // A path refused by check_path reports "exists", so the caller goes on to read it and gets the
  // refusal from that read.
  if (!common::check_path(path)) return true;  // the read reports the refusal
  struct stat st {};
  // A dangling link or an unreadable parent still counts: the read says why.
  return ::lstat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace ostrel::graph_st
