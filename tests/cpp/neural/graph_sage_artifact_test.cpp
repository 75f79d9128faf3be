// The graph encoder artifact: round trips of the three kinds, the checks on
// rebuild and load, and the reader of the "kind"-tagged model body.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "neural/graph/records.hpp"
#include "neural/graph/sage.hpp"
#include "neural_test_util.hpp"

namespace ostrel::neural {
namespace {

// Each entry is cos(0.3 * (i*w + k)), so the rows are the same on every call and two encoders fed
// rows(n, w) see bit-identical input. For example, rows(4, 3) row 1 column 2 is cos(0.3 * 5) =
// cos(1.5).
FeatureRows rows(std::size_t n, std::size_t w) {
  FeatureRows r(n, std::vector<float>(w));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < w; ++k) r[i][k] = std::cos(0.3f * float(i * w + k));
  return r;
}

// The process id in the name keeps test processes that run at the same time from overwriting each
// other's files in the shared temp directory.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("ostrel_sage_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Fits a homogeneous encoder with hidden widths 4 then 3 on input width 3. Layer 0 is 3 x 4, so it
// holds 12 self_weight values and 4 bias values, which are the counts EditedFilesFailAtLoad edits
// around.
GraphSageEncoder fitted_homogeneous() {
  GraphSageConfig c;
  c.hidden_dims = {4, 3};
  c.epochs = 2;
  c.backend = testing::cpu_selection();
  // The cycle 0→1→2→0 plus edges both ways between 1 and 3, so every node is the source of at
  // least one edge.
  const std::vector<Edge> edges{{0, 1}, {1, 2}, {2, 0}, {3, 1}, {1, 3}};
  auto g = build_homogeneous_graph(4, edges);
  return fit_graphsage_encoder(c, 3, *g, rows(4, 3))->encoder;
}

// Fits a one-layer HinSAGE encoder over two node types and two relations. neighbor_samples holds
// one entry per relation, as new_hinsage_encoder requires.
HinSageEncoder fitted_hinsage() {
  HinSageConfig c;
  c.hidden_dims = {3};
  c.epochs = 2;
  c.neighbor_samples = {0, 1};
  c.backend = testing::cpu_selection();
  // Each triple is (source type, relation, target type): relation 0 runs from type 0 to type 1,
  // and relation 1 runs back from type 1 to type 0. With node types 0,1,0,1, every edge below
  // joins an even and an odd node in its relation's direction.
  const std::vector<EdgeTypeTriple> triples{{0, 0, 1}, {1, 1, 0}};
  auto g = build_hinsage_graph({0, 1, 0, 1}, 2, 2, triples, {{0, 1, 0}, {2, 3, 0}, {1, 0, 1}, {3, 2, 1}, {3, 0, 1}});
  return fit_hinsage_encoder(c, 2, 2, triples, *g, rows(4, 2))->encoder;
}

HeteroGraphSageEncoder fitted_hetero() {
  HeteroGraphSageConfig c;
  c.hidden_dims = {3};
  c.epochs = 2;
  c.backend = testing::cpu_selection();
  auto g = build_hetero_graph(4, 2, std::vector<HeteroTypedEdge>{{0, 1, 0}, {1, 2, 1}, {3, 0, 1}});
  return fit_hetero_graphsage_encoder(c, 2, 2, *g, rows(4, 2))->encoder;
}

// Each block saves an encoder of one kind, reloads it and compares encodings on a graph not used
// in training. Each block also shows that the loader for another kind refuses the file by its kind
// tag.
TEST(GraphEncoderArtifact, SaveLoadEncodeGraphIsIdenticalForTheThreeKinds) {
  {
    const GraphSageEncoder enc = fitted_homogeneous();
    const std::string path = temp_path("homogeneous.json");
    // The write is checked against the in-memory text rather than only against a later parse, so
    // the file bytes are exactly graphsage_encoder_to_artifact_json's output.
    ASSERT_TRUE(save_graph_encoder_artifact(enc, path).has_value());
    const std::string text = *common::read_file(path);
    EXPECT_EQ(text, *graphsage_encoder_to_artifact_json(enc));
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"learning_rate\": 0.05,"), std::string::npos);
    // The first match of the indented model-with-kind-first pattern lies at the same offset as the
    // first "model" key. So kind is the model's first member, input_dim follows, and the layout is
    // pretty-printed.
    EXPECT_EQ(text.find("\"model\": {\n    \"kind\": \"homogeneous\",\n    \"input_dim\": 3,"),
              text.find("\"model\""));
    EXPECT_TRUE(common::json::parse_text(text).has_value());
    auto back = load_graphsage_encoder_artifact(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->layers, enc.layers);
    EXPECT_EQ(back->config, enc.config);
    EXPECT_EQ(back->loss_curve, enc.loss_curve);
    // Neighbour lists kept from fitting are not part of the artifact, so the reloaded encoder has
    // none.
    EXPECT_FALSE(back->fitted_neighbors.has_value());
    // These edges differ from the training edges, so encode_graph must use the lists of the graph
    // passed in.
    const std::vector<Edge> edges{{0, 2}, {2, 1}};
    auto g = build_homogeneous_graph(4, edges);
    EXPECT_EQ(*graphsage_encode_graph(*back, *g, rows(4, 3)), *graphsage_encode_graph(enc, *g, rows(4, 3)));
    // encode on the loaded encoder aggregates no neighbours.
    GraphSageEncoder without_lists = enc;
    without_lists.fitted_neighbors.reset();
    EXPECT_EQ(*graphsage_encode(*back, rows(4, 3)), *graphsage_encode(without_lists, rows(4, 3)));
    EXPECT_NE(*graphsage_encode(*back, rows(4, 3)), *graphsage_encode(enc, rows(4, 3)));
    EXPECT_EQ(load_hetero_graphsage_encoder_artifact(path).error().display(),
              "invalid argument: artifact model kind is not heterogeneous");
    std::filesystem::remove(path);
  }
  {
    const HeteroGraphSageEncoder enc = fitted_hetero();
    const std::string path = temp_path("hetero.json");
    ASSERT_TRUE(save_graph_encoder_artifact(enc, path).has_value());
    auto back = load_hetero_graphsage_encoder_artifact(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // A new edge set of two relations, again differing from training, so the comparison depends
    // only on the reloaded weights.
    auto g = build_hetero_graph(4, 2, std::vector<HeteroTypedEdge>{{2, 1, 0}, {1, 3, 1}});
    EXPECT_EQ(*hetero_graphsage_encode_graph(*back, *g, rows(4, 2)), *hetero_graphsage_encode_graph(enc, *g, rows(4, 2)));
    EXPECT_EQ(load_hinsage_encoder_artifact(path).error().display(),
              "invalid argument: artifact model kind is not hinsage");
    std::filesystem::remove(path);
  }
  {
    const HinSageEncoder enc = fitted_hinsage();
    const std::string path = temp_path("hinsage.json");
    ASSERT_TRUE(save_graph_encoder_artifact(enc, path).has_value());
    const std::string text = *common::read_file(path);
    EXPECT_EQ(text.find("\"kind\""), text.rfind("\"kind\""));  // once, not in "inner"
    auto back = load_hinsage_encoder_artifact(path);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->config, enc.config);
    EXPECT_EQ(back->edge_type_triples, enc.edge_type_triples);
    // The same triples as fitted_hinsage but different edges, so the reloaded edge_type_triples
    // must agree with the graph's.
    const std::vector<EdgeTypeTriple> triples{{0, 0, 1}, {1, 1, 0}};
    auto g = build_hinsage_graph({0, 1, 0, 1}, 2, 2, triples, {{0, 3, 0}, {1, 2, 1}});
    EXPECT_EQ(*hinsage_encode_graph(*back, *g, rows(4, 2)), *hinsage_encode_graph(enc, *g, rows(4, 2)));
    EXPECT_EQ(load_graphsage_encoder_artifact(path).error().display(),
              "invalid argument: artifact model kind is not homogeneous");
    std::filesystem::remove(path);
  }
}

// The first case carries a bad version as well, yet it reports the type, so the type is checked
// before the version. Version 2 alone fails with the correct lower-case type.
TEST(GraphEncoderArtifact, HeaderChecks) {
  const GraphSageEncoder enc = fitted_homogeneous();
  struct Case {
    std::string type;
    std::uint32_t version;
    std::string message;
  };
  const Case cases[] = {
      {"OSTREL.neural.graphsage_encoder", 2, "invalid argument: unsupported artifact type OSTREL.neural.graphsage_encoder"},
      {"ostrel.neural.graphsage_encoder", 2, "invalid argument: unsupported artifact version 2"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh artifact, so only the two header fields it sets differ.
    GraphSageEncoderArtifact a = graphsage_encoder_to_artifact(enc);
    a.artifact_type = c.type;
    a.artifact_version = c.version;
    EXPECT_EQ(graphsage_encoder_from_artifact(a).error().display(), c.message);
  }
  // A never-fitted encoder saves and rebuilds unfitted.
  GraphSageConfig cfg;
  cfg.backend = testing::cpu_selection();
  auto fresh = new_graphsage_encoder(cfg, 2);
  auto text = graphsage_encoder_to_artifact_json(*fresh);
  ASSERT_TRUE(text.has_value());
  // The round trip goes through the text reader alone, with no file, and the unfitted state must
  // survive the JSON form.
  auto back = graphsage_encoder_from_artifact(*read_graph_encoder_artifact_text(*text));
  EXPECT_FALSE(back->is_fitted());
}

// Edited documents: the reader or the rebuild refuses them, never a read
// past a list.
TEST(GraphEncoderArtifact, EditedFilesFailAtLoad) {
  // Every edit below searches this pretty-printed text for a literal such as "\"bias\": [\n", so
  // the cases depend on the writer's layout.
  const std::string text = *graphsage_encoder_to_artifact_json(fitted_homogeneous());
  // Replaces the first match of from, writes the result to a temp file, loads it and removes the
  // file. It returns "loaded" or the error display; the EXPECT_NE reports a pattern that is not in
  // the text.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    const std::string path = temp_path("edited.json");
    std::ofstream(path) << t;
    auto r = load_graphsage_encoder_artifact(path);
    std::filesystem::remove(path);
    return r.has_value() ? std::string("loaded") : r.error().display();
  };
  // An extra leading entry makes layer 0's 4 bias values 5. The length is reported rather than the
  // f32 overflow of 1e39, so length is checked first.
  EXPECT_EQ(edit("\"bias\": [\n", "\"bias\": [\n1e39,\n"), "invalid argument: layer 0 bias holds 5 values, expected 4");
  // Layer 0's self_weight is in_dim 3 times out_dim 4, which is 12 values; the inserted entry
  // makes 13.
  EXPECT_EQ(edit("\"self_weight\": [\n", "\"self_weight\": [\n1e39,\n"),
            "invalid argument: layer 0 self_weight holds 13 values, expected 12");
  // Replace the first weight with a value beyond f32: an infinity, refused.
  const auto first = text.find("\"self_weight\": [\n") + std::string("\"self_weight\": [\n").size();
  const auto comma = text.find(',', first);
  EXPECT_EQ(edit(text.substr(first, comma - first), "1e39"), "invalid argument: layer 0 self_weight holds a non-finite value");
  // output_dim must equal the last hidden width 3.
  EXPECT_EQ(edit("\"output_dim\": 3", "\"output_dim\": 4"),
            "invalid argument: output_dim 4 does not match the last layer width 3");
  // Layer 0's in_dim must equal the artifact's input dimension, 3.
  EXPECT_EQ(edit("\"in_dim\": 3", "\"in_dim\": 2"), "invalid argument: layer 0 has in_dim 2, expected 3");
  // Inserting a second 4 makes hidden_dims name 3 widths while only 2 layers are stored.
  EXPECT_EQ(edit("\"hidden_dims\": [\n        4,", "\"hidden_dims\": [\n        4, 4,"),
            "invalid argument: the encoder holds 2 layers but hidden_dims names 3");
  const std::string loss = text.substr(text.find("\"loss_curve\": [\n") + 16);
  // null is refused by the JSON reader itself, before any rebuild check. rfind(prefix, 0) == 0
  // tests for a prefix, since the message continues with a position.
  EXPECT_EQ(edit("\"loss_curve\": [\n", "\"loss_curve\": [\nnull,\n").rfind("json error: invalid type: null, expected f32", 0), 0u);
  // The first "}\n}" is the end of the document. Any character that is not whitespace after it is
  // refused, while spaces, tabs and newlines there still load (next line).
  EXPECT_EQ(edit("}\n}", "}\n} 1").rfind("json error: trailing characters", 0), 0u);
  EXPECT_EQ(edit("}\n}", "}\n}\n \t"), "loaded");
  // A missing file gives the Io error kind, not an invalid-argument one.
  EXPECT_EQ(load_graphsage_encoder_artifact(temp_path("missing.json")).error().kind, NeuralError::Kind::Io);
}

TEST(GraphEncoderArtifact, NonFiniteStateIsNotSaved) {
  GraphSageEncoder enc = fitted_homogeneous();
  const std::string path = temp_path("keep.json");
  ASSERT_TRUE(save_graph_encoder_artifact(enc, path).has_value());
  const std::string before = *common::read_file(path);
  enc.layers[1].neigh_weight[2] = std::nanf("");
  EXPECT_EQ(save_graph_encoder_artifact(enc, path).error().display(),
            "invalid argument: layer 1 neigh_weight holds a non-finite value");
  EXPECT_EQ(*common::read_file(path), before);
  // A new fit restores finite weights, since fitting is deterministic, before the loss curve is
  // damaged.
  enc = fitted_homogeneous();
  enc.loss_curve[0] = INFINITY;
  EXPECT_EQ(graphsage_encoder_to_artifact_json(enc).error().display(),
            "invalid argument: loss_curve holds a non-finite value");
  HinSageEncoder hin = fitted_hinsage();
  // The HinSAGE check reaches into the nested heterogeneous layers and names both the layer and
  // the relation index.
  hin.inner.layers[0].relation_weights[1][0] = -INFINITY;
  EXPECT_EQ(hinsage_encoder_to_artifact_json(hin).error().display(),
            "invalid argument: layer 0 relation_weights 1 holds a non-finite value");
  std::filesystem::remove(path);
}

// ---- the model reader ----

std::string wrap(const std::string& model) {
  // A minimal version-1 header around a model body, so the reader tests can vary only the model.
  return "{\"artifact_type\": \"ostrel.neural.graphsage_encoder\", \"artifact_version\": 1, \"model\": " + model + "}";
}

const std::string kConfig =
    R"({"hidden_dims": [2], "epochs": 20, "learning_rate": 0.05, "negative_samples": 4, "seed": 7, "add_self_loop": true, "l2_regularization": 1e-5, "backend": {"requested": "cpu", "selected": "cpu", "available": ["cpu"]}})";
// in_dim 1 and out_dim 2, so each weight list holds 1 x 2 = 2 values and bias holds 2.
const std::string kLayer =
    R"({"in_dim": 1, "out_dim": 2, "self_weight": [0.5, -0.5], "neigh_weight": [1, 2], "bias": [0, 0]})";

// The homogeneous members without a kind tag, so tests can place kind first, last, twice or not at
// all, and can swap in another config.
std::string homogeneous_members(const std::string& config = kConfig) {
  return "\"input_dim\": 1, \"output_dim\": 2, \"config\": " + config + ", \"layers\": [" + kLayer +
         "], \"loss_curve\": [1.5]";
}

// Only the text reader runs here, with no rebuild, so shape rules such as in_dim matching do not
// apply. It returns "ok" or the error display.
std::string read_error(const std::string& model) {
  auto r = read_graph_encoder_artifact_text(wrap(model));
  return r.has_value() ? "ok" : r.error().display();
}

TEST(GraphEncoderModelReader, FindsTheKindAnywhere) {
  const std::string first = "{\"kind\": \"homogeneous\", " + homogeneous_members() + "}";
  // Besides moving kind to the end, this form carries relation_count, which a homogeneous body
  // does not use. The equal to_text output shows that the member is dropped and the order
  // normalised.
  const std::string last = "{" + homogeneous_members() + ", \"relation_count\": 3, \"kind\": \"homogeneous\"}";
  auto a = read_graph_encoder_artifact_text(wrap(first));
  auto b = read_graph_encoder_artifact_text(wrap(last));
  ASSERT_TRUE(a.has_value() && b.has_value()) << (a ? b.error().display() : a.error().display());
  EXPECT_EQ(common::json::to_text(*a), common::json::to_text(*b));
  auto enc = graphsage_encoder_from_artifact(*a);
  ASSERT_TRUE(enc.has_value()) << enc.error().display();
  EXPECT_EQ(enc->layers[0].neigh_weight, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(enc->config.seed, 7u);

  // Array forms: the tag first, then the body's members.
  const std::string array = "[\"homogeneous\", 1, 2, " + kConfig + ", [" + kLayer + "], []]";
  EXPECT_EQ(read_error(array), "ok");
  const std::string hetero_config =
      R"({"hidden_dims": [2], "epochs": 1, "learning_rate": 1, "negative_samples": 4, "seed": 18446744073709551615, "l2_regularization": 0})";
  const std::string hetero_layer = R"({"in_dim": 1, "out_dim": 2, "self_weight": [1, 1], "relation_weights": [[1, 2]], "bias": [0, 0]})";
  // The kind inside the nested body is "whatever", and the read still succeeds, so that tag is not
  // checked there.
  const std::string inner = "{\"kind\": \"whatever\", \"input_dim\": 1, \"output_dim\": 2, \"relation_count\": 1, \"config\": " +
                            hetero_config + ", \"layers\": [" + hetero_layer + "], \"loss_curve\": []}";
  const std::string hin_config =
      R"({"hidden_dims": [2], "epochs": 1, "learning_rate": 1, "negative_samples": 4, "seed": 5, "l2_regularization": 0, "neighbor_samples": [2]})";
  // Eight members follow the tag, the one triple is (0, 0, 0), and the last member is the nested
  // body.
  const std::string hin = "[\"hin_sage\", 1, 2, 1, 1, [[0, 0, 0]], [2], " + hin_config + ", " + inner + "]";
  auto h = read_graph_encoder_artifact_text(wrap(hin));
  ASSERT_TRUE(h.has_value()) << h.error().display();
  auto hin_enc = hinsage_encoder_from_artifact(*h);
  ASSERT_TRUE(hin_enc.has_value()) << hin_enc.error().display();
  // With no backend given in the config, the rebuilt config holds the auto selection.
  EXPECT_EQ(hin_enc->config.backend, accelerator::auto_backend_selection());
  EXPECT_EQ(hin_enc->inner.config.seed, 18446744073709551615u);
  EXPECT_EQ(hin_enc->inner.config.learning_rate, 1.0f);
  const std::string long_array = "[\"hin_sage\", 1, 2, 1, 1, [[0, 0, 0]], [2], " + hin_config + ", " + inner + ", 9]";
  // A ninth member is refused. The column, the wrapped text's length minus 1, is that of the model
  // array's closing bracket, the last character before the header's closing brace.
  EXPECT_EQ(read_error(long_array), "json error: invalid length 9, expected 8 elements in sequence at line 1 column " +
                                        std::to_string(wrap(long_array).size() - 1));
}

TEST(GraphEncoderModelReader, Refusals) {
  const std::string body = homogeneous_members();
  struct Case {
    std::string model;
    std::string starts_with;
  };
  // Cases in order: a duplicate, missing or misspelled tag; tag names are case-sensitive; a
  // non-string tag; an empty array reads as a missing tag; a tag-only array has length 0 of 5; a
  // bare string or null is no tagged body; body and layer duplicates; a float epochs value and a
  // negative seed; a null backend; a 6-member config array. A 7-member config array and a stray
  // kind inside config both pass, and the triple rows must have exactly 3 entries.
  const Case cases[] = {
      {"{\"kind\": \"hetero\", " + body + ", \"kind\": \"hetero\"}", "json error: duplicate field `kind` at line 1"},
      {"{" + body + "}", "json error: missing field `kind` at line 1"},
      {"{\"kind\": \"Homogeneous\", " + body + "}",
       "json error: unknown variant `Homogeneous`, expected one of `homogeneous`, `hetero`, `hin_sage` at line 1"},
      {"{\"kind\": \"heterogeneous\"}", "json error: unknown variant `heterogeneous`"},
      {"{\"kind\": 0, " + body + "}", "json error: invalid type: integer `0`, expected variant identifier at line 1"},
      {"[]", "json error: missing field `kind` at line 1"},
      {"[\"homogeneous\"]",
       "json error: invalid length 0, expected struct HomogeneousGraphSageEncoderArtifact with 5 elements at line 1"},
      {"\"homogeneous\"",
       "json error: invalid type: string \"homogeneous\", expected internally tagged enum GraphSageModelArtifact"},
      {"null", "json error: invalid type: null, expected internally tagged enum GraphSageModelArtifact"},
      {"{\"kind\": \"homogeneous\", \"input_dim\": 1, " + body + "}", "json error: duplicate field `input_dim` at line 1"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"({"hidden_dims": [2], "epochs": 20.0, "learning_rate": 1,
        "negative_samples": 4, "seed": 7, "add_self_loop": true, "l2_regularization": 0})") + "}",
       "json error: invalid type: floating point `20.0`"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"({"hidden_dims": [2], "epochs": 20, "learning_rate": 1,
        "negative_samples": 4, "seed": -1, "add_self_loop": true, "l2_regularization": 0})") + "}",
       "json error: invalid value: integer `-1`"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"({"hidden_dims": [2], "epochs": 20, "learning_rate": 1,
        "negative_samples": 4, "seed": 1, "add_self_loop": true, "l2_regularization": 0, "backend": null})") + "}",
       "json error: invalid type: null, expected struct BackendSelection"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"([[2], 20, 1, 4, 1, true])") + "}",
       "json error: invalid length 6, expected struct GraphSageConfig with 8 elements"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"([[2], 20, 1, 4, 1, true, 0])") + "}", "ok"},
      {"{\"kind\": \"homogeneous\", " + homogeneous_members(R"({"hidden_dims": [2], "epochs": 20, "learning_rate": 1,
        "negative_samples": 4, "seed": 1, "add_self_loop": true, "l2_regularization": 0, "kind": 3})") + "}",
       "ok"},
      {"{\"kind\": \"homogeneous\", \"input_dim\": 1, \"output_dim\": 2, \"config\": " + kConfig +
           ", \"layers\": [{\"in_dim\": 1, \"out_dim\": 2, \"self_weight\": [], \"neigh_weight\": [], \"bias\": [], "
           "\"bias\": []}], \"loss_curve\": []}",
       "json error: duplicate field `bias`"},
      {"[\"hin_sage\", 1, 2, 1, 1, [[0, 0]], [], [], []]", "json error: invalid length 2, expected a tuple of size 3"},
      {"[\"hin_sage\", 1, 2, 1, 1, [[0, 0, 0, 0]], [], [], []]",
       "json error: invalid length 4, expected 3 elements in sequence"},
      {"{\"kind\": \"homogeneous\" " + body + "}", "json error: expected `,` or `}` at line 1"},
  };
  // Only a prefix is compared, since most messages go on with a line and column.
  for (const auto& c : cases) {
    const std::string got = read_error(c.model);
    EXPECT_EQ(got.rfind(c.starts_with, 0), 0u) << c.model << "\n -> " << got;
  }
  // A body error is reported just past the model value.
  const std::string repeated = "{\"kind\": \"homogeneous\", \"input_dim\": 1, " + body + "}";
  // The column, the wrapped length minus 1, is that of the model object's closing brace.
  EXPECT_EQ(read_error(repeated), "json error: duplicate field `input_dim` at line 1 column " +
                                      std::to_string(std::string(wrap(repeated)).size() - 1));
}

}  // namespace
}  // namespace ostrel::neural
