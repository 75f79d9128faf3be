// JSON forms of the standalone model documents.
//
// The documents nest other records unchanged: the boosting Model, the
// embedding table, the node2vec and GraphSAGE encoder artifacts and the
// backend selection. Pair lists are read as "a tuple of size 2", triple
// lists as "a tuple of size 3", both streamed, so an element with a surplus
// number stops at it with "trailing characters". The family is finite-only:
// the checked writer refuses a NaN or infinity anywhere in a document
// (nested records included) instead of writing a null no reader takes back.
#include "neural/standalone/records.hpp"

#include <limits>

#include "boosting/io/records.hpp"
#include "common/json/json.hpp"
#include "neural/embedding/records.hpp"
#include "neural/graph/records.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Every record description in this file uses this family. 64-bit unsigned fields are called
// "usize" in type errors, and finite_only makes the checked writer refuse non-finite numbers.
constexpr json::Family kStandalone{.u64_word = "usize", .numbers = {.finite_only = true}};
// This phrase is shared by the type and length errors of both triple readers, so streamed and
// parsed input fail with the same wording.
constexpr std::string_view kTriple = "a tuple of size 3";

// This is the streaming read. A value that is not an array fails as an invalid type against
// kTriple, and end of input there gets its own EOF message. The three slots are then filled in
// order, each as an unsigned value up to the uint64 maximum.
void triple_read(json::Reader& r, StoredTriple& t) {
  const int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type(kTriple);
  }
  r.enter();
  r.advance();
  bool first = true;
  std::uint64_t* slots[] = {&t.first, &t.second, &t.third};
  for (std::size_t i = 0; i < 3; ++i) {
    // If the array closes before three elements, the error reports how many were read. For
    // example, [1,2] closes with i = 2 and fails with an invalid length of 2.
    if (!r.seq_next(first)) {
      r.advance();  // the ']'; the error points past it
      r.leave();
      json::invalid_length(r, i, kTriple);
    }
    *slots[i] = json::read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize");
  }
  // After the third element seq_end demands the closing bracket, so a fourth element is where the
  // error arises.
  r.seq_end();
  r.leave();
}

// The parsed-value form applies the same rules. A short array fails with its length: [4,5] gives
// "invalid length 2, expected a tuple of size 3". A long one passes the loop and is then rejected
// by check_no_surplus. Each element accepts values up to the uint64 maximum.
void triple_from_value(const json::Value& v, StoredTriple& t) {
  const auto& a = json::expect_array(v, kTriple).as_array();
  std::uint64_t* slots[] = {&t.first, &t.second, &t.third};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= a.size()) json::throw_bare("invalid length " + std::to_string(a.size()) + ", expected a tuple of size 3");
    *slots[i] = json::unsigned_from_value(a[i], std::numeric_limits<std::uint64_t>::max(), "usize");
  }
  json::check_no_surplus(v, 3);
}

// Always writes a plain three-element array, the one shape both readers accept. triple_to_value
// builds the same shape as a value tree.
void triple_write(json::Writer& w, const StoredTriple& t) {
  w.begin_array();
  w.u64(t.first);
  w.u64(t.second);
  w.u64(t.third);
  w.end_array();
}

json::Value triple_to_value(const StoredTriple& t) {
  return json::Value::array(
      {json::Value::pos_int(t.first), json::Value::pos_int(t.second), json::Value::pos_int(t.third)});
}

}  // namespace

const json::TypeOps& json_codec(const StoredTriple*) {
  // Binds the four functions above as the codec of StoredTriple, so every edge_type_triples field
  // in the records below reads and writes through them.
  return json::codec_ops<StoredTriple, &triple_read, &triple_from_value, &triple_write, &triple_to_value>();
}

const json::EnumDesc& json_enum(const EmbeddingRegressionMode*) {
  using E = EmbeddingRegressionMode;
  // The modes are stored as the bare strings "node" and "pair".
  static const auto d = json::unit_enum<E>("EmbeddingRegressionMode", {{E::Node, "node"}, {E::Pair, "pair"}});
  return d;
}

const json::RecordDesc& json_record(const StandaloneBoosterConfig*) {
  using R = StandaloneBoosterConfig;
  // Each description is built once, as a function-local static, and returned by reference. A
  // document without "backend" loads with the value from default_cpu_backend_name.
  static const auto d = json::record<R>("StandaloneBoosterConfig",
                                        {
                                            json::field(&R::n_estimators, "n_estimators"),
                                            json::field(&R::learning_rate, "learning_rate"),
                                            json::field(&R::max_depth, "max_depth"),
                                            json::field(&R::min_samples_leaf, "min_samples_leaf"),
                                            json::field(&R::min_gain, "min_gain"),
                                            json::field(&R::backend, "backend").defaulted_by(&default_cpu_backend_name),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const StandaloneArtifactHeader*) {
  using R = StandaloneArtifactHeader;
  // This holds just the two envelope fields that every artifact record below also carries.
  static const auto d = json::record<R>("StandaloneArtifactHeader",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const NeuralEmbeddingRegressorArtifact*) {
  using R = NeuralEmbeddingRegressorArtifact;
  // The nested booster_config, table and model go through their own records, all under the
  // finite-only family.
  static const auto d = json::record<R>("NeuralEmbeddingRegressorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::dim, "dim"),
                                            json::field(&R::booster_config, "booster_config"),
                                            json::field(&R::dense_width, "dense_width"),
                                            json::field(&R::table, "table"),
                                            json::field(&R::model, "model"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const Node2VecRegressorArtifact*) {
  using R = Node2VecRegressorArtifact;
  static const auto d = json::record<R>("Node2VecRegressorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::mode, "mode"),
                                            json::field(&R::dense_width, "dense_width"),
                                            json::field(&R::booster_config, "booster_config"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::model, "model"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const GraphSageRegressorArtifact*) {
  using R = GraphSageRegressorArtifact;
  // Like each GraphSAGE-family artifact here, this one stores its edges next to the encoder.
  static const auto d = json::record<R>("GraphSageRegressorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::mode, "mode"),
                                            json::field(&R::dense_width, "dense_width"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::booster_config, "booster_config"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::model, "model"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const HeteroGraphSageRegressorArtifact*) {
  using R = HeteroGraphSageRegressorArtifact;
  static const auto d = json::record<R>("HeteroGraphSageRegressorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::mode, "mode"),
                                            json::field(&R::dense_width, "dense_width"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::relation_count, "relation_count"),
                                            json::field(&R::booster_config, "booster_config"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::model, "model"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const HinSageRegressorArtifact*) {
  using R = HinSageRegressorArtifact;
  static const auto d = json::record<R>("HinSageRegressorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::mode, "mode"),
                                            json::field(&R::dense_width, "dense_width"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::node_type_count, "node_type_count"),
                                            json::field(&R::edge_type_triples, "edge_type_triples"),
                                            json::field(&R::booster_config, "booster_config"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::model, "model"),
                                            json::field(&R::node_types, "node_types"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const Node2VecLinkPredictorArtifact*) {
  using R = Node2VecLinkPredictorArtifact;
  // This is the only link artifact with a top-level backend. A document without one loads with
  // auto_backend_selection, and the loader then checks that selection's name.
  static const auto d = json::record<R>(
      "Node2VecLinkPredictorArtifact",
      {
          json::field(&R::artifact_type, "artifact_type"),
          json::field(&R::artifact_version, "artifact_version"),
          json::field(&R::encoder, "encoder"),
          json::field(&R::backend, "backend").defaulted_by(&accelerator::auto_backend_selection),
      },
      kStandalone);
  return d;
}

const json::RecordDesc& json_record(const GraphSageLinkPredictorArtifact*) {
  using R = GraphSageLinkPredictorArtifact;
  // There is no fitted field. The loader derives fitted state from the encoder and these edges.
  static const auto d = json::record<R>("GraphSageLinkPredictorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const HeteroGraphSageLinkPredictorArtifact*) {
  using R = HeteroGraphSageLinkPredictorArtifact;
  static const auto d = json::record<R>("HeteroGraphSageLinkPredictorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::relation_count, "relation_count"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

const json::RecordDesc& json_record(const HinSageLinkPredictorArtifact*) {
  using R = HinSageLinkPredictorArtifact;
  // The node types and triples are stored here as well as inside the encoder. The loader
  // cross-checks them against the encoder before use.
  static const auto d = json::record<R>("HinSageLinkPredictorArtifact",
                                        {
                                            json::field(&R::artifact_type, "artifact_type"),
                                            json::field(&R::artifact_version, "artifact_version"),
                                            json::field(&R::input_dim, "input_dim"),
                                            json::field(&R::node_type_count, "node_type_count"),
                                            json::field(&R::edge_type_triples, "edge_type_triples"),
                                            json::field(&R::node_types, "node_types"),
                                            json::field(&R::encoder, "encoder"),
                                            json::field(&R::edges, "edges"),
                                        },
                                        kStandalone);
  return d;
}

template <class Artifact>
NeuralResult<std::string> standalone_artifact_text(const Artifact& artifact) {
  // Writes pretty-printed JSON through the checked writer. A failure, such as a non-finite number
  // anywhere in the tree, becomes a neural_invalid error carrying the writer's message.
  auto text = json::to_text_checked(artifact, json::Layout::Pretty);
  if (!text) return neural_invalid(text.error().message);
  return std::move(*text);
}

// The template body lives only in this file, so these nine types are the only artifacts other
// files can turn into text.
template NeuralResult<std::string> standalone_artifact_text(const NeuralEmbeddingRegressorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const Node2VecRegressorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const GraphSageRegressorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const HeteroGraphSageRegressorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const HinSageRegressorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const Node2VecLinkPredictorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const GraphSageLinkPredictorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const HeteroGraphSageLinkPredictorArtifact&);
template NeuralResult<std::string> standalone_artifact_text(const HinSageLinkPredictorArtifact&);

}  // namespace ostrel::neural

OSTREL_JSON_INSTANTIATE(ostrel::neural::StandaloneArtifactHeader);
OSTREL_JSON_INSTANTIATE(ostrel::neural::NeuralEmbeddingRegressorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::Node2VecRegressorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::GraphSageRegressorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HeteroGraphSageRegressorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HinSageRegressorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::Node2VecLinkPredictorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::GraphSageLinkPredictorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HeteroGraphSageLinkPredictorArtifact);
OSTREL_JSON_INSTANTIATE(ostrel::neural::HinSageLinkPredictorArtifact);
