// libFuzzer target for model files (seed it with saved models; see
// model_fuzz_seeds.sh). Per input: the four boosting loaders, the model text
// reader, the three graph encoder loaders, the nine standalone graph model
// loaders, the node2vec encoder and embedding table readers and the table's
// fallback reader never crash, hang or read out of bounds; a refusal is a
// non-empty error; a model that loads predicts (or encodes) without fault,
// saves, and reads back to the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "boosting/tree/evaluate.hpp"
#include "common/json/json.hpp"
#include "neural/embedding/records.hpp"
#include "neural/graph/sage.hpp"
#include "neural/standalone/records.hpp"
#include "neural/standalone/standalone.hpp"

namespace {

using namespace ostrel::boosting;

// Set to the bytes under test by LLVMFuzzerTestOneInput. Both fault and the sanitizer death
// callback in main read it, so a failed check and a sanitizer report keep the same input.
const std::string* current_input = nullptr;

// Reports a failed check and keeps the input that caused it.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in model_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("model_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

// Holds the input as an anonymous in-memory file, so the loaders that take a path can read it.
// path names the descriptor through /proc/self/fd, and the descriptor stays open until the
// destructor runs when LLVMFuzzerTestOneInput returns. If memfd_create fails, fd stays -1 and path
// stays empty, and the caller skips the input.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const std::uint8_t* data, std::size_t size) {
    fd = memfd_create("model_fuzz", 0);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes from done. On an error or a zero
    // return it stops, and the file then holds only the bytes written so far.
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemFile() {
    if (fd >= 0) close(fd);
  }
};

// Returns whether a boosting load succeeded, and requires any refusal to carry display text. It
// gates prediction, and at the quantile set it is used only for that message check.
template <class T>
bool check(const CoreResult<T>& r) {
  if (!r && r.error().display().empty()) fault("empty error text");
  return r.has_value();
}

// Evaluates every tree on a few rows, missing values and sparse sets included.
void predict(const Model& m) {
  // Models claiming more than 256 features are not evaluated, so a mutated count cannot make the
  // value buffer huge; it holds at most 3 × 256 values.
  if (m.feature_count > 256) return;
  const std::size_t cols = m.feature_count;
  std::vector<double> values;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < cols; ++c) values.push_back(r == 2 && c % 2 ? __builtin_nan("") : double(r) - 0.5 * c);
  std::vector<std::uint64_t> offsets{0, 1, 1, 3}, ids{1, 2, 5};
  std::vector<std::span<const std::uint64_t>> off{offsets}, id{ids};
  for (std::size_t r = 0; r < 3; ++r) {
    // All three rows share one value buffer and the same sparse spans; r selects the row.
    FlatRow row{cols, values, off, id, r};
    (void)per_tree_outputs(m, row);
  }
}

namespace nn = ostrel::neural;

// Small enough to encode a few rows on every input.
template <class Layers>
bool small(std::uint64_t input_dim, const Layers& layers, std::uint64_t relations) {
  // Keeps encoding cheap: input width at most 64, at most 8 relations, and each layer's out_dim at
  // most 64. A larger encoder is still loaded and round-tripped, just not encoded.
  if (input_dim > 64 || relations > 8) return false;
  for (const auto& l : layers)
    if (l.out_dim > 64) return false;
  return true;
}

// Loads from the path, saves, reads the saved text as a generic graph encoder artifact, rebuilds
// it with from_artifact, and requires the rebuilt encoder to save to the same text. The encode
// callback runs last, on the loaded encoder. A load refusal ends the round after its message
// check.
template <class Encoder, class Load, class ToJson, class FromArtifact, class Encode>
void graph_encoder_round(const std::string& path, Load load, ToJson to_json, FromArtifact from_artifact,
                         Encode encode) {
  nn::NeuralResult<Encoder> enc = load(path);
  if (!enc) {
    if (enc.error().display().empty()) fault("empty graph encoder error text");
    return;
  }
  auto text = to_json(*enc);
  if (!text) fault("a loaded graph encoder does not save");
  auto artifact = nn::read_graph_encoder_artifact_text(*text);
  if (!artifact) fault("a saved graph encoder does not read");
  auto back = from_artifact(std::move(*artifact));
  if (!back) fault("a saved graph encoder does not load");
  if (to_json(*back).value() != *text) fault("graph encoder write-read-write differs");
  encode(*enc);
}

void graph_encoders(const std::string& path) {
  // Each feature row is w copies of 0.25; three rows are encoded.
  auto rows = [](std::uint64_t n, std::uint64_t w) { return nn::FeatureRows(n, std::vector<float>(w, 0.25f)); };
  graph_encoder_round<nn::GraphSageEncoder>(
      path, nn::load_graphsage_encoder_artifact, nn::graphsage_encoder_to_artifact_json,
      nn::graphsage_encoder_from_artifact, [&](const nn::GraphSageEncoder& e) {
        // GraphSAGE has a single relation, so 1 is passed as the relation count for the size
        // limit.
        if (small(e.input_dim, e.layers, 1)) (void)nn::graphsage_encode(e, rows(3, e.input_dim));
      });
  graph_encoder_round<nn::HeteroGraphSageEncoder>(
      path, nn::load_hetero_graphsage_encoder_artifact, nn::hetero_graphsage_encoder_to_artifact_json,
      nn::hetero_graphsage_encoder_from_artifact, [&](const nn::HeteroGraphSageEncoder& e) {
        if (small(e.input_dim, e.layers, e.relation_count)) (void)nn::hetero_graphsage_encode(e, rows(3, e.input_dim));
      });
  graph_encoder_round<nn::HinSageEncoder>(
      path, nn::load_hinsage_encoder_artifact, nn::hinsage_encoder_to_artifact_json, nn::hinsage_encoder_from_artifact,
      [&](const nn::HinSageEncoder& e) {
        // The HinSAGE encoder keeps its layers in inner, and its input width is a method, not a
        // field.
        if (small(e.input_dim(), e.inner.layers, e.relation_count)) (void)nn::hinsage_encode(e, rows(3, e.input_dim()));
      });
}


// ---- standalone graph models, node2vec encoders, embedding tables ----------

template <class R>
void refusal_has_text(const R& r, const char* what) {
  if (!r && r.error().display().empty()) fault(what);
}

// Calls on a loaded model may fail, but only with a message.
template <class R>
void used(const R& r) {
  refusal_has_text(r, "empty error text from a loaded model");
}

// A loaded standalone model saves, its text reads and rebuilds, and the
// rebuilt model saves to the same text.
template <class Artifact, class Model, class ToArtifact, class FromArtifact>
void standalone_round(const nn::NeuralResult<Model>& loaded, ToArtifact to_artifact, FromArtifact from_artifact) {
  refusal_has_text(loaded, "empty standalone model error text");
  if (!loaded) return;
  auto text_of = [&](const Model& m) -> nn::NeuralResult<std::string> {
    // Some to_artifact functions return a result that can fail and others return the artifact
    // itself. The requires clause picks the branch at compile time, so one round serves both, and
    // a failed conversion passes its error through.
    if constexpr (requires { to_artifact(m).has_value(); }) {
      auto a = to_artifact(m);
      if (!a) return std::unexpected(a.error());
      return nn::standalone_artifact_text(*a);
    } else {
      return nn::standalone_artifact_text(to_artifact(m));
    }
  };
  auto text = text_of(*loaded);
  if (!text) fault("a loaded standalone model does not save");
  // The saved text is read as the concrete Artifact type the caller names and rebuilt with
  // from_artifact, not through the file loader, so the rebuild path is tested on its own.
  auto artifact = ostrel::common::json::from_text<Artifact>(*text);
  if (!artifact) fault("a saved standalone model does not read");
  auto back = from_artifact(std::move(*artifact));
  if (!back) fault("a saved standalone model does not load");
  auto again = text_of(*back);
  // Texts, not models, are compared: every member the writer emits must survive reading and
  // rebuilding unchanged.
  if (!again || *again != *text) fault("standalone model write-read-write differs");
}

// One bound for the standalone checks: dense widths, embedding and output dims, and node counts
// must all be at most 64 before any prediction runs.
constexpr std::uint64_t kSmall = 64;

// How many inputs each of these readers accepted: a reader that never
// accepts anything is not being fuzzed past its first checks.
constexpr const char* kReaderNames[] = {"embedding regressor", "node2vec regressor", "GraphSAGE regressor",
                                        "hetero regressor", "HinSAGE regressor", "node2vec link predictor",
                                        "GraphSAGE link predictor", "hetero link predictor",
                                        "HinSAGE link predictor", "node2vec encoder", "embedding table",
                                        "fallback"};
// Indexed by position in kReaderNames. The tally calls pass those positions as literals 0 to 11,
// so the two must stay in the same order. The counts are printed when the standalone driver
// finishes.
std::uint64_t accepted[std::size(kReaderNames)] = {};
template <class R>
void tally(std::size_t reader, const R& r) {
  if (r) ++accepted[reader];
}

// Returns one more than the largest endpoint, and at least 1: the node count an edge list needs.
// Edges {0,1} and {2,1} give 3, and an empty list gives 1. Edge types with source and target
// members and pair types with first and second are both handled.
template <class Edges>
std::uint64_t node_span(const Edges& edges) {
  std::uint64_t n = 1;
  for (const auto& e : edges) {
    if constexpr (requires { e.source; }) n = std::max({n, e.source + 1, e.target + 1});
    else n = std::max({n, e.first + 1, e.second + 1});
  }
  return n;
}

// Rows and (in pair mode) targets over the first nodes, one beyond the end.
struct Rows {
  std::vector<std::uint64_t> nodes, targets;
  nn::DenseRows dense;
  // Nodes are the first id, the last id and one past the end, so prediction also meets an unknown
  // id. Targets pair them in pair mode. A count of 2 gives nodes {0,1,2} and targets {1,0,0}, each
  // row with dense_width copies of 0.5. Callers pass a count of at least 1; at 0, count - 1 would
  // wrap to the largest id.
  Rows(std::uint64_t node_count, std::uint64_t dense_width) {
    nodes = {0, node_count - 1, node_count};
    targets = {node_count - 1, 0, 0};
    dense.assign(nodes.size(), std::vector<double>(dense_width, 0.5));
  }
  // Node mode gets no targets. Any other mode gets a span over targets, which borrows from this
  // Rows and is valid only while it lives.
  nn::OptionalIds pairs(nn::EmbeddingRegressionMode mode) const {
    if (mode == nn::EmbeddingRegressionMode::Node) return std::nullopt;
    return std::span<const std::uint64_t>(targets);
  }
  // With dense_width 0 the rows are empty and nullptr is passed, meaning no dense columns.
  // Otherwise a pointer to dense is passed, again valid only while this Rows lives.
  nn::OptionalDense side() const { return dense.front().empty() ? nullptr : &dense; }
};

nn::FeatureRows features(std::uint64_t n, std::uint64_t w) { return nn::FeatureRows(n, std::vector<float>(w, 0.25f)); }

// Tightens small: input and output dims at most 64 and at most four layers, with up to 8 relations
// allowed.
template <class Encoder>
bool small_encoder(const Encoder& e) {
  return e.input_dim <= kSmall && e.output_dim <= kSmall && e.layers.size() <= 4 &&
         small(e.input_dim, e.layers, 8);
}

// Each of the nine loaders opens the same path in turn. Each result is tallied and round-tripped,
// and, when its sizes pass the guards, used for one prediction that may fail only with text.
void standalone_models(const std::string& path) {
  using namespace ostrel::neural;
  // Link scores use a self pair and both directions of one edge, so only nodes 0 and 1 are named.
  const std::vector<Edge> pairs{{0, 0}, {0, 1}, {1, 0}};

  auto emb = load_standalone_embedding_regressor(path);
  tally(0, emb);
  standalone_round<NeuralEmbeddingRegressorArtifact>(emb, standalone_embedding_regressor_to_artifact,
                                                      standalone_embedding_regressor_from_artifact);
  if (emb && emb->dense_width <= kSmall && emb->dim <= kSmall) {
    // Two nodes are assumed for the embedding regressor, so the rows are 0, 1 and the out-of-range
    // 2.
    Rows rows(2, emb->dense_width);
    used(predict_standalone_embedding_regressor(*emb, rows.nodes, rows.side()));
  }

  auto n2v = load_standalone_node2vec_regressor(path);
  tally(1, n2v);
  standalone_round<Node2VecRegressorArtifact>(n2v, standalone_node2vec_regressor_to_artifact,
                                               standalone_node2vec_regressor_from_artifact);
  // node_count must be positive before Rows is built from it, or the last id would wrap.
  if (n2v && n2v->dense_width <= kSmall && n2v->encoder.output_dim() <= kSmall && n2v->encoder.node_count() > 0) {
    Rows rows(n2v->encoder.node_count(), n2v->dense_width);
    used(predict_standalone_node2vec_regressor(*n2v, rows.nodes, rows.pairs(n2v->mode), rows.side()));
  }

  auto sage = load_standalone_graphsage_regressor(path);
  tally(2, sage);
  standalone_round<GraphSageRegressorArtifact>(sage, standalone_graphsage_regressor_to_artifact,
                                                standalone_graphsage_regressor_from_artifact);
  // The edge count is capped at 256 before node_span walks it, and the span itself must be at most
  // 64 before features are built for that many nodes.
  if (sage && sage->dense_width <= kSmall && small_encoder(sage->encoder) && sage->edges.size() <= 256) {
    const std::uint64_t n = node_span(sage->edges);
    Rows rows(n, sage->dense_width);
    if (n <= kSmall)
      used(predict_standalone_graphsage_regressor(*sage, features(n, sage->input_dim), rows.nodes,
                                                  rows.pairs(sage->mode), rows.side()));
  }

  auto hetero = load_standalone_hetero_graphsage_regressor(path);
  tally(3, hetero);
  standalone_round<HeteroGraphSageRegressorArtifact>(hetero, standalone_hetero_graphsage_regressor_to_artifact,
                                                      standalone_hetero_graphsage_regressor_from_artifact);
  if (hetero && hetero->dense_width <= kSmall && small_encoder(hetero->encoder) && hetero->edges.size() <= 256 &&
      hetero->relation_count <= 8) {
    const std::uint64_t n = node_span(hetero->edges);
    Rows rows(n, hetero->dense_width);
    if (n <= kSmall)
      used(predict_standalone_hetero_graphsage_regressor(*hetero, features(n, hetero->input_dim), rows.nodes,
                                                         rows.pairs(hetero->mode), rows.side()));
  }

  auto hin = load_standalone_hinsage_regressor(path);
  tally(4, hin);
  standalone_round<HinSageRegressorArtifact>(hin, standalone_hinsage_regressor_to_artifact,
                                              standalone_hinsage_regressor_from_artifact);
  // HinSAGE takes its node count from node_types, not from the edge span. An empty type list is
  // skipped, which also keeps Rows from a zero count.
  if (hin && hin->dense_width <= kSmall && small_encoder(hin->encoder.inner) && hin->edges.size() <= 256 &&
      !hin->node_types.empty() && hin->node_types.size() <= kSmall && hin->node_type_count <= 8) {
    const std::uint64_t n = hin->node_types.size();
    Rows rows(n, hin->dense_width);
    used(predict_standalone_hinsage_regressor(*hin, features(n, hin->input_dim), rows.nodes, rows.pairs(hin->mode),
                                              rows.side()));
  }

  auto n2v_link = load_standalone_node2vec_link_predictor(path);
  tally(5, n2v_link);
  // The four link predictor types share the names link_predictor_to_artifact and
  // link_predictor_from_artifact, so lambdas select the overload for each type; an overloaded name
  // cannot be passed directly as a template argument.
  standalone_round<Node2VecLinkPredictorArtifact>(
      n2v_link, [](const auto& p) { return link_predictor_to_artifact(p); },
      [](Node2VecLinkPredictorArtifact a) { return link_predictor_from_artifact(std::move(a)); });
  // Node2vec link scores take no feature rows; only the encoder's output width is capped.
  if (n2v_link && n2v_link->encoder.output_dim() <= kSmall) used(predict_standalone_node2vec_link_scores(*n2v_link, pairs));

  auto sage_link = load_standalone_graphsage_link_predictor(path);
  tally(6, sage_link);
  standalone_round<GraphSageLinkPredictorArtifact>(
      sage_link, [](const auto& p) { return link_predictor_to_artifact(p); },
      [](GraphSageLinkPredictorArtifact a) { return link_predictor_from_artifact(std::move(a)); });
  if (sage_link && small_encoder(sage_link->encoder) && sage_link->edges.size() <= 256) {
    const std::uint64_t n = node_span(sage_link->edges);
    if (n <= kSmall) used(predict_standalone_graphsage_link_scores(*sage_link, features(n, sage_link->input_dim), pairs));
  }

  auto hetero_link = load_standalone_hetero_graphsage_link_predictor(path);
  tally(7, hetero_link);
  standalone_round<HeteroGraphSageLinkPredictorArtifact>(
      hetero_link, [](const auto& p) { return link_predictor_to_artifact(p); },
      [](HeteroGraphSageLinkPredictorArtifact a) { return link_predictor_from_artifact(std::move(a)); });
  if (hetero_link && small_encoder(hetero_link->encoder) && hetero_link->edges.size() <= 256 &&
      hetero_link->relation_count <= 8) {
    const std::uint64_t n = node_span(hetero_link->edges);
    if (n <= kSmall)
      used(predict_standalone_hetero_graphsage_link_scores(*hetero_link, features(n, hetero_link->input_dim), pairs));
  }

  auto hin_link = load_standalone_hinsage_link_predictor(path);
  tally(8, hin_link);
  standalone_round<HinSageLinkPredictorArtifact>(
      hin_link, [](const auto& p) { return link_predictor_to_artifact(p); },
      [](HinSageLinkPredictorArtifact a) { return link_predictor_from_artifact(std::move(a)); });
  if (hin_link && small_encoder(hin_link->encoder.inner) && hin_link->edges.size() <= 256 &&
      !hin_link->node_types.empty() && hin_link->node_types.size() <= kSmall && hin_link->node_type_count <= 8) {
    used(predict_standalone_hinsage_link_scores(*hin_link, features(hin_link->node_types.size(), hin_link->input_dim),
                                                pairs));
  }
}

// The node2vec encoder document: text and file readers agree; a loaded
// encoder embeds, saves and reads back to the same text.
void node2vec_encoder(const std::string& text, const std::string& path) {
  // The same bytes go through the text reader and the file loader. They must agree on accepting or
  // refusing, though their messages are not compared, and only the text reader is tallied.
  auto from_text = nn::node2vec_encoder_from_json(text);
  auto from_file = nn::load_node2vec_artifact_json(path);
  tally(9, from_text);
  refusal_has_text(from_text, "empty node2vec error text");
  refusal_has_text(from_file, "empty node2vec error text");
  if (from_text.has_value() != from_file.has_value()) fault("node2vec text and file readers disagree");
  if (!from_text) return;
  // Embedding every node of an accepted encoder may fail, but only with text.
  used(nn::encode_node2vec_embeddings(*from_text));
  auto saved = nn::node2vec_encoder_to_artifact_json(*from_text);
  if (!saved) fault("a loaded node2vec encoder does not save");
  auto back = nn::node2vec_encoder_from_json(*saved);
  if (!back) fault("a saved node2vec encoder does not load");
  if (nn::node2vec_encoder_to_artifact_json(*back).value() != *saved) fault("node2vec write-read-write differs");
}

// The table document, and the fallback on its own through the streamed
// reader and the value reader (they must agree).
void embedding_table(const std::string& text, const std::string& path) {
  namespace json = ostrel::common::json;
  auto table = nn::load_embedding_table_file(path);
  tally(10, table);
  refusal_has_text(table, "empty embedding table error text");
  if (table) {
    // Both id 0 and the largest 64-bit id must yield a row exactly dim wide, whether the id is
    // stored or the fallback answers.
    for (const std::uint64_t id : {std::uint64_t{0}, ~std::uint64_t{0}})
      if (nn::embedding_row_with_fallback(*table, id).size() != table->dim()) fault("a lookup is not dim wide");
    // The first stored id must be found by direct lookup, not only through the fallback.
    if (!table->rows.empty() && !nn::embedding_table_row(*table, table->rows.front().id)) fault("a stored id is missing");
    auto saved = nn::embedding_table_to_json(*table);
    if (!saved) fault("a loaded table does not save");
    // The saved text is read as a generic table artifact and rebuilt with read_embedding_table, so
    // the rebuild does not pass through the file loader.
    auto artifact = json::from_text<nn::EmbeddingTableArtifact>(*saved);
    if (!artifact) fault("a saved table does not read");
    auto back = nn::read_embedding_table(std::move(*artifact));
    if (!back) fault("a saved table does not load");
    if (nn::embedding_table_to_json(*back).value() != *saved) fault("table write-read-write differs");
  }
  auto streamed = json::from_text<nn::ArtifactFallbackKind>(text);
  tally(11, streamed);
  // The value-tree reader is compared only when the text parses as a JSON value. Otherwise just
  // the streamed result's message is checked below.
  if (auto value = json::parse_text(text)) {
    auto tree = json::from_value<nn::ArtifactFallbackKind>(*value);
    if (streamed.has_value() != tree.has_value()) fault("fallback readers disagree");
    if (streamed && !(*streamed == *tree)) fault("fallback readers read different values");
  }
  // For the fallback kind the refusal's message member must be non-empty, not only its display
  // text.
  if (!streamed && streamed.error().message.empty()) fault("empty fallback error text");
}

}  // namespace

// If the in-memory file cannot be made, the input is skipped, including the readers that take
// text. Every later step reads the same bytes through text, path or both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  MemFile file(data, size);
  if (file.fd < 0) return 0;

  // The streamed file reader and the text reader agree exactly.
  auto from_text = load_model_text(text);
  // The streamed file reader must match deserialize_model_text on accepting. When both refuse, the
  // file error must read as the text error prefixed with "serialization error: ".
  auto read = read_regressor_model_file(file.path);
  auto parsed = deserialize_model_text(text);
  if (parsed.has_value() != read.has_value()) fault("text and file readers disagree");
  if (!read && "serialization error: " + parsed.error().display() != read.error().display()) {
    fault("text and file readers report different errors");
  }
  auto regressor = load_regressor_file(file.path);
  // When the text loader accepts and the file is version 1, load_regressor_file must accept too;
  // files of other versions may be refused by it.
  if (check(from_text) && read->artifact_version == 1 && !check(regressor)) fault("file loader refuses a good model");
  if (regressor) {
    predict(*regressor);
    // An accepted regressor is evaluated, serialized, reloaded from that text, and must serialize
    // to the same text.
    auto again = serialize_model_json(*regressor);
    if (!again) fault("a loaded model does not serialize");
    auto back = load_model_text(*again);
    if (!back) fault("a saved model does not load");
    if (serialize_model_json(*back).value() != *again) fault("write-read-write differs");
  }
  auto weights = load_weights_file(file.path);
  if (check(weights)) predict(*weights);
  auto classifier = load_classifier_file(file.path);
  if (check(classifier)) {
    // The classifier keeps its trees per iteration. Each iteration becomes a temporary Model with
    // the classifier's feature_count, so predict can evaluate it.
    for (const auto& iteration : classifier->trees) {
      Model m;
      m.feature_count = classifier->feature_count;
      m.trees = iteration;
      predict(m);
    }
  }
  auto ranker = load_ranker_file(file.path);
  if (check(ranker)) {
    // The ranker's trees are wrapped the same way, as one Model.
    Model m;
    m.feature_count = ranker->feature_count;
    m.trees = ranker->trees;
    predict(m);
  }
  (void)check(load_quantile_regressor_set_text(text));
  // The graph readers get only the path. The node2vec and table checks get both the text and the
  // path, so their two readers can be compared.
  graph_encoders(file.path);
  standalone_models(file.path);
  node2vec_encoder(text, file.path);
  embedding_table(text, file.path);
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <sanitizer/common_interface_defs.h>

// A mutation driver for compilers without libFuzzer (g++ with ASan/UBSan;
// see run_model_fuzz.sh): seeds are the saved forms of the hand-built test
// models, mutated by byte flips, cuts, repeats and inserted JSON tokens.
#include <chrono>
#include <random>

#include "../cpp/boosting/artifact_fixtures.hpp"
#include "common/json/json.hpp"
#include "boosting/io/records.hpp"


// Fitted models of the nine standalone classes on a six-node ring (node and
// pair mode, with and without dense columns), a node2vec encoder, and a
// table with each fallback (also alone, in both of its forms).
void standalone_seeds(std::vector<std::string>& seeds, const ostrel::accelerator::BackendSelection& cpu) {
  constexpr std::uint64_t n = 6;
  std::vector<nn::Edge> edges;
  std::vector<nn::HeteroTypedEdge> typed;
  // A six-node ring with both directions of each link, 12 directed edges in all. The typed copy
  // gives each forward edge type i % 2 and its reverse the other type: 0→1 is type 0 and 1→0 is
  // type 1.
  for (std::uint64_t i = 0; i < n; ++i) {
    edges.push_back({i, (i + 1) % n});
    edges.push_back({(i + 1) % n, i});
    typed.push_back({i, (i + 1) % n, i % 2});
    typed.push_back({(i + 1) % n, i, (i + 1) % 2});
  }
  // In pair mode node i is paired with i + 3 mod 6, and node types alternate 0 and 1.
  const std::vector<std::uint64_t> nodes{0, 1, 2, 3, 4, 5}, targets{3, 4, 5, 0, 1, 2}, types{0, 1, 0, 1, 0, 1};
  const std::vector<double> y{0.5, -1.0, 0.25, 2.0, 0.07, 1.5};
  const nn::FeatureRows x(n, std::vector<float>{0.5f, -0.25f});
  const nn::DenseRows dense(n, std::vector<double>{1.0, 0.1});
  const std::vector<nn::EdgeTypeTriple> triples{{0, 0, 1}, {1, 1, 0}};
  // Small settings keep every fit fast: three estimators, one epoch, and dims of 2 or 3.
  nn::StandaloneBoosterConfig booster;
  booster.n_estimators = 3;
  booster.min_samples_leaf = 1;
  nn::Node2VecConfig walk;
  walk.dim = 3;
  walk.walk_length = 4;
  walk.walks_per_node = 1;
  walk.window_size = 1;
  walk.epochs = 1;
  nn::GraphSageConfig sage;
  sage.hidden_dims = {2};
  sage.epochs = 1;
  sage.backend = cpu;
  nn::HeteroGraphSageConfig hetero;
  hetero.hidden_dims = {2};
  hetero.epochs = 1;
  hetero.backend = cpu;
  nn::HinSageConfig hin;
  hin.hidden_dims = {2};
  hin.epochs = 1;
  hin.backend = cpu;
  const std::span<const std::uint64_t> pair(targets);
  // A seed that does not build would silently leave its reader unfuzzed.
  auto fitted = [](const auto& r, const char* what) {
    if (!r) {
      std::fprintf(stderr, "model_fuzz: the %s seed does not fit: %s\n", what, r.error().display().c_str());
      std::abort();
    }
  };
  // The regressor to_artifact calls return a result, which add checks before writing. Link
  // predictor artifacts are written directly below.
  auto add = [&](const auto& artifact) {
    fitted(artifact, "standalone document");
    seeds.push_back(*nn::standalone_artifact_text(*artifact));
  };

  auto emb = *nn::new_standalone_embedding_regressor(2, {nn::FallbackStrategy::ParentCell, 3}, 7, 1.0, booster);
  // Modes vary: the node2vec and hetero regressors are fitted in pair mode, the others in node
  // mode; embedding, node2vec and HinSAGE get dense columns.
  fitted(nn::fit_standalone_embedding_regressor(emb, nodes, y, &dense), "standalone_embedding_regressor");
  add(nn::standalone_embedding_regressor_to_artifact(emb));
  auto n2v = *nn::new_standalone_node2vec_regressor(walk, booster);
  fitted(nn::fit_standalone_node2vec_regressor(n2v, n, edges, nodes, y, pair, &dense), "standalone_node2vec_regressor");
  add(nn::standalone_node2vec_regressor_to_artifact(n2v));
  auto sr = *nn::new_standalone_graphsage_regressor(sage, 2, booster);
  fitted(nn::fit_standalone_graphsage_regressor(sr, x, edges, nodes, y), "standalone_graphsage_regressor");
  add(nn::standalone_graphsage_regressor_to_artifact(sr));
  auto hr = *nn::new_standalone_hetero_graphsage_regressor(hetero, 2, 2, booster);
  fitted(nn::fit_standalone_hetero_graphsage_regressor(hr, x, typed, nodes, y, pair), "standalone_hetero_graphsage_regressor");
  add(nn::standalone_hetero_graphsage_regressor_to_artifact(hr));
  auto ir = *nn::new_standalone_hinsage_regressor(hin, 2, 2, triples, booster);
  fitted(nn::fit_standalone_hinsage_regressor(ir, x, types, typed, nodes, y, std::nullopt, &dense), "standalone_hinsage_regressor");
  add(nn::standalone_hinsage_regressor_to_artifact(ir));

  auto nl = *nn::new_standalone_node2vec_link_predictor(walk, "cpu");
  fitted(nn::fit_standalone_node2vec_link_predictor(nl, n, edges), "standalone_node2vec_link_predictor");
  seeds.push_back(*nn::standalone_artifact_text(nn::link_predictor_to_artifact(nl)));
  auto sl = *nn::new_standalone_graphsage_link_predictor(sage, 2);
  fitted(nn::fit_standalone_graphsage_link_predictor(sl, x, edges), "standalone_graphsage_link_predictor");
  seeds.push_back(*nn::standalone_artifact_text(nn::link_predictor_to_artifact(sl)));
  auto hl = *nn::new_standalone_hetero_graphsage_link_predictor(hetero, 2, 2);
  fitted(nn::fit_standalone_hetero_graphsage_link_predictor(hl, x, typed), "standalone_hetero_graphsage_link_predictor");
  seeds.push_back(*nn::standalone_artifact_text(nn::link_predictor_to_artifact(hl)));
  auto il = *nn::new_standalone_hinsage_link_predictor(hin, 2, 2, triples);
  fitted(nn::fit_standalone_hinsage_link_predictor(il, x, types, typed), "standalone_hinsage_link_predictor");
  seeds.push_back(*nn::standalone_artifact_text(nn::link_predictor_to_artifact(il)));

  auto encoder = *nn::new_node2vec_encoder(walk, "cpu");
  fitted(nn::fit_node2vec_encoder(encoder, n, edges, std::nullopt), "node2vec_encoder");
  seeds.push_back(*nn::node2vec_encoder_to_artifact_json(encoder));
  for (auto fallback : {nn::FallbackStrategy::ZeroVector, nn::FallbackStrategy::ParentCell}) {
    // One table per fallback strategy, with ids 5 and 2, written in the pretty layout.
    auto artifact = nn::build_embedding_table_artifact(2, {{5, {0.5f, 1.0f}}, {2, {-0.25f, 0.0f}}}, fallback, 4);
    seeds.push_back(ostrel::common::json::to_text(artifact, ostrel::common::json::Layout::Pretty));
  }
  for (const char* f : {R"({"strategy": "parent_cell", "params": {"parent_resolution": 4}})",
                        R"({"params": null, "strategy": "zero_vector"})", R"(["global_mean_vector", null])"})
    seeds.push_back(f);
}

// With a readable file argument, that one input is replayed and the program returns. Otherwise
// argv[1] is a run time in seconds (default 60) and argv[2] the random seed (default 1), so an
// argument that names no readable file is read as seconds.
int main(int argc, char** argv) {
  namespace json = ostrel::common::json;
  namespace t = ostrel::boosting::testing;
  // A file argument replays one input.
  if (std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : nullptr) {
    std::string input;
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) input.append(buf, n);
    std::fclose(in);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    __builtin_printf("model_fuzz: replayed %s, no faults\n", argv[1]);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::vector<std::string> seeds;
  // Each boosting fixture is written in both layouts, so the readers meet pretty and compact text.
  for (auto layout : {json::Layout::Pretty, json::Layout::Compact}) {
    seeds.push_back(json::to_text(t::full_regressor(), layout));
    seeds.push_back(json::to_text(t::bare_regressor(), layout));
    seeds.push_back(json::to_text(t::full_classifier(2), layout));
    seeds.push_back(json::to_text(t::full_classifier(3), layout));
    seeds.push_back(json::to_text(t::full_ranker(), layout));
    seeds.push_back(json::to_text(ostrel::boosting::make_weights_artifact(t::full_regressor()), layout));
    seeds.push_back(json::to_text(t::quantile_set(), layout));
  }
  {
    // The encoders are built from configs without fitting. The backend is resolved once as "cpu"
    // and shared with the standalone seeds.
    nn::GraphSageConfig c;
    c.hidden_dims = {3, 2};
    c.backend = *ostrel::accelerator::resolve_backend_selection("cpu");
    seeds.push_back(*nn::graphsage_encoder_to_artifact_json(*nn::new_graphsage_encoder(c, 2)));
    nn::HeteroGraphSageConfig h;
    h.hidden_dims = {2};
    h.backend = c.backend;
    seeds.push_back(*nn::hetero_graphsage_encoder_to_artifact_json(*nn::new_hetero_graphsage_encoder(h, 2, 2)));
    nn::HinSageConfig s;
    s.hidden_dims = {2};
    s.neighbor_samples = {1, 0};
    s.backend = c.backend;
    seeds.push_back(*nn::hinsage_encoder_to_artifact_json(*nn::new_hinsage_encoder(s, 2, 2, {{0, 0, 1}, {1, 1, 0}})));
    standalone_seeds(seeds, c.backend);
  }
  // Fragments spliced in by the edit step: overflowing numbers (1e999, 1e39, and one past the
  // 32-bit and 64-bit unsigned ranges), -0.0, lone brackets and quotes, an escaped NUL, deep
  // nesting, and member names and values used by these files.
  const char* tokens[] = {"null", "-1", "0", "1.0", "1e999", "4294967296", "18446744073709551616", "[", "]", "{",
                          "}", ",", ":", "\"", "\"Leaf\"", "\"Branch\"", "\"Fuzzy\"", "true",
                          "\"kind\"", "\"hetero\"", "\"hin_sage\"", "1e39", "\\u0000", "[[[[[[[[",
                          "\"pair\"", "\"node\"", "\"parent_cell\"", "\"zero_vector\"", "\"auto\"", "-0.0",
                          "\"strategy\"", "\"params\""};
  // A sanitizer report ends the process: keep the input that caused it.
  __sanitizer_set_death_callback([] {
    if (std::FILE* f = std::fopen("model_fuzz_fault.json", "wb")) {
      if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
      std::fclose(f);
    }
  });
  std::mt19937_64 rng(seed);
  // Returns 0 when n is 0, so the modulo never divides by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string s = seeds[pick(seeds.size())];
    // One to four edits per input, stopping early if an erase empties the string.
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = pick(s.size());
      // Five edits: overwrite one byte with a random value, erase up to 64 characters, copy up to
      // 256 characters from elsewhere in the string, insert a token, or replace a word. erase and
      // substr clamp at the end of the string, so no range goes past it.
      switch (pick(5)) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + pick(64)); break;
        case 2: s.insert(at, s.substr(pick(s.size()), 1 + pick(256))); break;
        case 3: s.insert(at, tokens[pick(std::size(tokens))]); break;
        default: {  // replace a number or word with a token
          // Scans from at over letters, digits, dots and minus signs: at the 1 of -1.25 it
          // replaces 1.25. If at is not on such a character, end equals at and the token is simply
          // inserted.
          std::size_t end = at;
          while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-')) ++end;
          s.replace(at, end - at, tokens[pick(std::size(tokens))]);
        }
      }
    }
    // Every mutated input runs all the checks above; this driver only counts runs.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    ++runs;
  }
  __builtin_printf("model_fuzz: %llu inputs, no faults\n", static_cast<unsigned long long>(runs));
  // A reader whose count stays at zero has never accepted an input, so its later checks went
  // untested.
  for (std::size_t k = 0; k < std::size(kReaderNames); ++k)
    __builtin_printf("  %s accepted %llu\n", kReaderNames[k], static_cast<unsigned long long>(accepted[k]));
  return 0;
}
#endif
