// The standalone link predictors: pair scoring and its CPU rule, the
// construction, fit and scoring checks, and the files with their readers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/json/json.hpp"
#include "neural/standalone/records.hpp"
#include "neural/standalone/standalone.hpp"
#include "standalone_test_util.hpp"

namespace ostrel::neural {
namespace {

using namespace standalone_testing;

// Reduces a result to "ok" or its error's display text, so each check compares one string and a
// failing check prints the message it got.
template <class T>
std::string link_shown(const NeuralResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// At width 16 a webgpu selection keeps 1023 pairs on the CPU and sends 1024 away, and metal does
// the same at 1024. A cpu selection stays at a million pairs, and so does a width of 0. The last
// case, 2^40 by 2^40, has a product beyond 64 bits and must still leave the CPU.
TEST(LinkScoring, SmallWorkloadsStayOnTheCpu) {
  struct Case {
    const char* selected;
    std::uint64_t width, pairs;
    bool cpu;
  };
  const Case cases[] = {
      {"webgpu", 16, 1023, true},   {"webgpu", 16, 1024, false}, {"metal", 16, 1024, false},
      {"cpu", 16, 1000000, true},   {"webgpu", 0, 1000000, true}, {"webgpu", std::uint64_t{1} << 40, std::uint64_t{1} << 40, false},
  };
  // Several cases share a selection and a width, so streaming the pair count names the failing
  // case.
  for (const auto& c : cases) EXPECT_EQ(link_scoring_stays_on_cpu(c.selected, c.width, c.pairs), c.cpu) << c.pairs;
}

// Three nodes of width 2 with rows (1, 2), (0.5, -1) and (0, 0); each score is the sigmoid of the
// two rows' dot product.
TEST(LinkScoring, SigmoidOfDotAndIdChecks) {
  const float values[] = {1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 0.0f};
  const ostrel::common::MatrixView<const float> e(values, 3, 2);
  const std::vector<Edge> pairs{{0, 0}, {0, 1}, {2, 1}};
  auto s = score_link_pairs(e, pairs, testing::cpu_selection());
  ASSERT_TRUE(s) << link_shown(s);
  // Node 0 with itself: 1·1 + 2·2 = 5, so the score is 1/(1+e^-5).
  EXPECT_DOUBLE_EQ((*s)[0], 1.0 / (1.0 + std::exp(-5.0)));
  // Nodes 0 and 1: 1·0.5 + 2·(-1) = -1.5, giving 1/(1+e^1.5), which is below one half.
  EXPECT_DOUBLE_EQ((*s)[1], 1.0 / (1.0 + std::exp(1.5)));
  // Node 2 is all zeros, so its dot product is 0 and the sigmoid is exactly 0.5.
  EXPECT_DOUBLE_EQ((*s)[2], 0.5);
  // No pairs is a success with an empty result, not an error.
  EXPECT_TRUE(score_link_pairs(e, {}, testing::cpu_selection())->empty());
  // Id 3 equals the row count of 3, which already counts as exceeding it; valid ids run from 0 to
  // 2.
  const std::vector<Edge> beyond{{0, 3}};
  EXPECT_EQ(link_shown(score_link_pairs(e, beyond, testing::cpu_selection())),
            "invalid argument: source or target node id exceeds node count");
  // A small request on another selection still runs on the CPU: the cuda
  // selection, which this build refuses, is never reached.
  EXPECT_TRUE(score_link_pairs(e, pairs, testing::cuda_selection()));
  // With no embeddings every pair id is also out of range, yet the empty-embeddings message is the
  // one returned.
  EXPECT_EQ(link_shown(score_link_pairs({}, pairs, testing::cpu_selection())),
            "invalid argument: pair scoring embeddings cannot be empty");
}

TEST(LinkPredictor, ConstructionAndHeaderChecks) {
  GraphSageConfig automatic = sage_config();
  // Selecting auto is refused at construction, because auto names no pair-scoring path.
  automatic.backend = {"auto", "auto", {"cpu"}};
  EXPECT_EQ(link_shown(new_standalone_graphsage_link_predictor(automatic, 3)),
            "invalid argument: backend auto does not implement link-prediction pair scoring");
  // Zero input features are refused by the GraphSAGE member.
  EXPECT_EQ(link_shown(new_standalone_graphsage_link_predictor(sage_config(), 0)),
            "invalid argument: input feature dimension must be positive");
  // An unknown backend name makes construction fail; only the failure is checked, not its message.
  EXPECT_FALSE(new_standalone_node2vec_link_predictor(node2vec_config(), "no-such-backend"));
  // The arguments are the found type, the expected type and the version: with matching types,
  // version 2 is refused and version 1 passes.
  EXPECT_EQ(link_shown(check_artifact_header("x", "x", 2)), "invalid argument: unsupported artifact version: 2");
  // When both the type and the version are wrong, the type is reported, so it is checked first.
  EXPECT_EQ(link_shown(check_artifact_header("x2", "x", 2)), "invalid argument: unexpected artifact type: x2");
  EXPECT_EQ(link_shown(check_artifact_header("x", "x", 1)), "ok");
}

TEST(LinkPredictor, Node2VecFitScoreSaveLoad) {
  // Dereferencing assumes construction succeeds, and the chosen selection is recorded on the
  // predictor.
  auto p = *new_standalone_node2vec_link_predictor(node2vec_config(), "cpu");
  EXPECT_EQ(p.backend.selected, "cpu");
  const std::vector<Edge> pairs{{0, 1}, {0, 5}, {2, 7}, {3, 3}};
  // Scoring before a fit reaches the encoder, and the encoder's own message is returned.
  EXPECT_EQ(link_shown(predict_standalone_node2vec_link_scores(p, pairs)),
            "invalid argument: Node2VecEncoder must be fitted before encode");
  // An unfitted predictor saves (with its untrained encoder).
  const std::string path = standalone_temp_path("n2v_link.json");
  EXPECT_EQ(link_shown(save_link_predictor_artifact(p, path)), "ok");
  ASSERT_EQ(link_shown(fit_standalone_node2vec_link_predictor(p, kNodes, ring_edges())), "ok");
  auto scores = predict_standalone_node2vec_link_scores(p, pairs);
  ASSERT_TRUE(scores) << link_shown(scores);
  // Each score comes out of a sigmoid, so it lies strictly inside (0, 1).
  for (double v : *scores) EXPECT_TRUE(v > 0.0 && v < 1.0);
  // Pair (3, 3) scores a node against itself; a vector's dot product with itself is never
  // negative, so the sigmoid is at least 0.5.
  EXPECT_GE((*scores)[3], 0.5);
  const std::vector<Edge> none;
  EXPECT_TRUE(predict_standalone_node2vec_link_scores(p, none)->empty());
  // A failed fit keeps the trained encoder.
  const std::vector<float> wrong_weights{1.0f};
  // A weight list holding one value fails the fit on the ring graph.
  EXPECT_FALSE(fit_standalone_node2vec_link_predictor(p, kNodes, ring_edges(), std::span<const float>(wrong_weights)));
  // The scores are equal bit for bit, so the failed fit replaced nothing in the trained encoder.
  EXPECT_EQ(*predict_standalone_node2vec_link_scores(p, pairs), *scores);

  // This save overwrites the unfitted file at the same path.
  ASSERT_EQ(link_shown(save_link_predictor_artifact(p, path)), "ok");
  const std::string text = read_whole(path);
  auto back = load_standalone_node2vec_link_predictor(path);
  ASSERT_TRUE(back) << link_shown(back);
  // The loaded predictor reproduces the scores exactly and keeps the cpu selection.
  EXPECT_EQ(*predict_standalone_node2vec_link_scores(*back, pairs), *scores);
  EXPECT_EQ(back->backend, p.backend);

  std::string auto_text = text;  // the predictor's own selection comes last
  // rfind picks the last occurrence, and 17 is the length of "\"selected\": \"cpu\"", so only the
  // predictor's own selection becomes auto.
  auto_text.replace(auto_text.rfind("\"selected\": \"cpu\""), 17, "\"selected\": \"auto\"");
  write_whole(path, auto_text);
  // Loading repeats the construction check, so a stored auto selection gets the same refusal.
  EXPECT_EQ(link_shown(load_standalone_node2vec_link_predictor(path)),
            "invalid argument: backend auto does not implement link-prediction pair scoring");
  // replace_first edits only the first occurrence; the version is refused when the file is loaded.
  write_whole(path, replace_first(text, "\"artifact_version\": 1", "\"artifact_version\": 2"));
  EXPECT_EQ(link_shown(load_standalone_node2vec_link_predictor(path)),
            "invalid argument: unsupported artifact version: 2");
  // Without "backend" the reading machine's automatic selection is used.
  const auto cut = text.rfind(",\n  \"backend\"");
  ASSERT_NE(cut, std::string::npos);
  auto no_backend = common::json::from_text<Node2VecLinkPredictorArtifact>(text.substr(0, cut) + "\n}");
  ASSERT_TRUE(no_backend) << no_backend.error().display();
  EXPECT_EQ(no_backend->backend, accelerator::auto_backend_selection());
  // An explicit null is not treated as an absent member: the read fails.
  auto null_backend = common::json::from_text<Node2VecLinkPredictorArtifact>(text.substr(0, cut) + ", \"backend\": null}");
  EXPECT_FALSE(null_backend);
  // The array form with the backend left out reads the same; two elements do not.
  const auto a = link_predictor_to_artifact(p);
  const std::string encoder = common::json::to_text(a.encoder);
  // The array order is type, version, encoder, backend; the reader reports 4 elements yet takes 3,
  // so the trailing backend is optional.
  auto three = common::json::from_text<Node2VecLinkPredictorArtifact>(
      "[\"ostrel.neural.standalone_node2vec_link_predictor\", 1, " + encoder + "]");
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ(three->backend, accelerator::auto_backend_selection());
  auto two = common::json::from_text<Node2VecLinkPredictorArtifact>("[\"t\", 1]");
  ASSERT_FALSE(two);
  // rfind(text, 0) == 0 tests that the message starts with the text, so any detail after it is
  // ignored.
  EXPECT_EQ(two.error().message.rfind("invalid length 2, expected struct Node2VecLinkPredictorArtifact with 4 elements", 0), 0u)
      << two.error().message;
  std::filesystem::remove(path);
}

TEST(LinkPredictor, GraphSageFamilyFitScoreSaveLoad) {
  const FeatureRows x = node_features();
  const std::vector<Edge> pairs{{0, 1}, {4, 9}, {6, 6}};
  const std::string path = standalone_temp_path("sage_link.json");

  // 3 is the input feature dimension, which the saved file records as input_dim.
  auto sage = *new_standalone_graphsage_link_predictor(sage_config(), 3);
  EXPECT_EQ(link_shown(predict_standalone_graphsage_link_scores(sage, x, pairs)), "invalid argument: model is not fitted");
  // Saving needs no fit; the unfitted file holds an empty edge list.
  ASSERT_EQ(link_shown(save_link_predictor_artifact(sage, path)), "ok");  // no fitted test on save
  EXPECT_NE(read_whole(path).find("\"edges\": []"), std::string::npos);
  const std::vector<Edge> bad{{0, kNodes}};
  // Edge (0, kNodes) names node 10 in a 10-node graph, so the fit is refused and fitted stays
  // false.
  EXPECT_EQ(link_shown(fit_standalone_graphsage_link_predictor(sage, x, bad)),
            "invalid argument: node id 10 exceeds graph size 10");
  EXPECT_FALSE(sage.fitted);
  ASSERT_EQ(link_shown(fit_standalone_graphsage_link_predictor(sage, x, ring_edges())), "ok");
  auto s1 = predict_standalone_graphsage_link_scores(sage, x, pairs);
  ASSERT_TRUE(s1) << link_shown(s1);
  // The self pair (6, 6) scores at least 0.5, for the same dot-product reason as the node2vec self
  // pair.
  EXPECT_GE((*s1)[2], 0.5);
  const std::vector<Edge> beyond{{0, kNodes}};
  EXPECT_EQ(link_shown(predict_standalone_graphsage_link_scores(sage, x, beyond)),
            "invalid argument: source or target node id exceeds node count");
  ASSERT_EQ(link_shown(save_link_predictor_artifact(sage, path)), "ok");
  auto sage_back = load_standalone_graphsage_link_predictor(path);
  ASSERT_TRUE(sage_back) << link_shown(sage_back);
  EXPECT_EQ(*predict_standalone_graphsage_link_scores(*sage_back, x, pairs), *s1);
  const std::string sage_text = read_whole(path);
  // A stored input_dim that disagrees with the encoder read from the same file is refused at load.
  write_whole(path, replace_first(sage_text, "\"input_dim\": 3", "\"input_dim\": 4"));
  EXPECT_EQ(link_shown(load_standalone_graphsage_link_predictor(path)),
            "invalid argument: stored input_dim 4 does not match the encoder's 3");
  const auto edges_at = sage_text.rfind("\"edges\": [");
  // Rebuilds the document with another edge list; this relies on edges being the last member,
  // because everything after it is replaced.
  const auto sage_edges = [&](const std::string& e) { return sage_text.substr(0, edges_at) + "\"edges\": " + e + "\n}"; };
  EXPECT_TRUE(common::json::from_text<GraphSageLinkPredictorArtifact>(sage_edges("[[0, 1], [1, 2]]")));
  // A third element in an edge is reported as trailing characters, because the reader stops after
  // two.
  auto triple = common::json::from_text<GraphSageLinkPredictorArtifact>(sage_edges("[[0, 1, 0]]"));
  ASSERT_FALSE(triple);
  EXPECT_EQ(triple.error().message.rfind("trailing characters", 0), 0u);

  auto hetero = *new_standalone_hetero_graphsage_link_predictor(hetero_config(), 3, 2);
  ASSERT_EQ(link_shown(fit_standalone_hetero_graphsage_link_predictor(hetero, x, typed_ring_edges())), "ok");
  auto s2 = predict_standalone_hetero_graphsage_link_scores(hetero, x, pairs);
  ASSERT_TRUE(s2) << link_shown(s2);
  ASSERT_EQ(link_shown(save_link_predictor_artifact(hetero, path)), "ok");
  const std::string hetero_text = read_whole(path);
  auto hetero_back = load_standalone_hetero_graphsage_link_predictor(path);
  ASSERT_TRUE(hetero_back) << link_shown(hetero_back);
  EXPECT_EQ(*predict_standalone_hetero_graphsage_link_scores(*hetero_back, x, pairs), *s2);
  // Each tuple holds the text to replace, its replacement and the expected start of the message:
  // first a negative relation_count, then the member removed together with its comma.
  for (const auto& [from, to, expected] : {
           std::tuple<std::string, std::string, std::string>{"\"relation_count\": 2", "\"relation_count\": -1",
                                                             "invalid value: integer `-1`"},
           {"\"relation_count\": 2,", "", "missing field `relation_count`"},
       }) {
    auto r = common::json::from_text<HeteroGraphSageLinkPredictorArtifact>(replace_first(hetero_text, from, to));
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().message.rfind(expected, 0), 0u) << r.error().message;
  }
  // A file of the homogeneous predictor is refused by its tag.
  write_whole(path, sage_text);
  // The homogeneous GraphSAGE file is refused by the heterogeneous loader on its artifact type
  // alone.
  EXPECT_EQ(link_shown(load_standalone_hetero_graphsage_link_predictor(path)),
            "invalid argument: unexpected artifact type: ostrel.neural.standalone_graphsage_link_predictor");

  auto hin = *new_standalone_hinsage_link_predictor(hinsage_config(), 3, 2, parity_triples());
  ASSERT_EQ(link_shown(fit_standalone_hinsage_link_predictor(hin, x, parity_types(), typed_ring_edges())), "ok");
  // The fit stores the node types it was given.
  EXPECT_EQ(hin.node_types, parity_types());
  auto s3 = predict_standalone_hinsage_link_scores(hin, x, pairs);
  ASSERT_TRUE(s3) << link_shown(s3);
  ASSERT_EQ(link_shown(save_link_predictor_artifact(hin, path)), "ok");
  const std::string hin_text = read_whole(path);
  auto hin_back = load_standalone_hinsage_link_predictor(path);
  ASSERT_TRUE(hin_back) << link_shown(hin_back);
  EXPECT_EQ(*predict_standalone_hinsage_link_scores(*hin_back, x, pairs), *s3);
  std::filesystem::remove(path);

  // The HinSAGE reader: every member required, triples of three counts.
  const auto hin_read = [](const std::string& t) { return common::json::from_text<HinSageLinkPredictorArtifact>(t); };
  const auto hin_edges_at = hin_text.rfind("\"edges\": [");
  const auto hin_edges = [&](const std::string& e) { return hin_text.substr(0, hin_edges_at) + "\"edges\": " + e + "\n}"; };
  // An unknown member, here a stray backend string, is ignored by this reader.
  EXPECT_TRUE(hin_read(replace_first(hin_text, "{\n", "{\n  \"backend\": \"ignored\",\n")));
  auto version7 = hin_read(replace_first(hin_text, "\"artifact_version\": 1", "\"artifact_version\": 7"));
  ASSERT_TRUE(version7);
  // The reader takes any version number; the conversion refuses 7.
  EXPECT_EQ(link_shown(link_predictor_from_artifact(std::move(*version7))),
            "invalid argument: unsupported artifact version: 7");
  struct Case {
    std::string text;
    const char* expected;
  };
  // Edges must have exactly three elements, input_dim must be a non-negative integer, the array
  // form needs 8 elements, and a bare boolean is not a document.
  const Case refused[] = {
      {hin_edges("[[0, 1]]"), "invalid length 2, expected a tuple of size 3"},
      {hin_edges("[[0, 1, 0, 1]]"), "trailing characters"},
      {hin_edges("[{\"a\": 1}]"), "invalid type: map, expected a tuple of size 3"},
      {replace_first(hin_text, "\"input_dim\": 3", "\"input_dim\": -1"), "invalid value: integer `-1`"},
      {replace_first(hin_text, "\"input_dim\": 3", "\"input_dim\": 16.0"), "invalid type: floating point"},
      {hin_text.substr(0, hin_text.rfind(",\n  \"edges\"")) + "\n}", "missing field `edges`"},
      {"[\"t\", 1, 3]", "invalid length 3, expected struct HinSageLinkPredictorArtifact with 8 elements"},
      {"true", "invalid type: boolean `true`, expected struct HinSageLinkPredictorArtifact"},
  };
  for (const auto& c : refused) {
    auto r = hin_read(c.text);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
  }
}

TEST(LinkPredictor, LoadedHinSageCountsAreChecked) {
  auto hin = *new_standalone_hinsage_link_predictor(hinsage_config(), 3, 2, parity_triples());
  ASSERT_EQ(link_shown(fit_standalone_hinsage_link_predictor(hin, node_features(), parity_types(), typed_ring_edges())),
            "ok");
  const auto good = link_predictor_to_artifact(hin);
  // Copies the good artifact, applies one change and returns the conversion's result as text, so
  // no file is involved.
  const auto edit = [&](auto change) {
    HinSageLinkPredictorArtifact a = good;
    change(a);
    return link_shown(link_predictor_from_artifact(std::move(a)));
  };
  // The unedited artifact converts, so each failure below comes from its single change.
  EXPECT_EQ(edit([](auto&) {}), "ok");
  EXPECT_EQ(edit([](auto& a) { a.input_dim = 2; }), "invalid argument: stored input_dim 2 does not match the encoder's 3");
  // Edge endpoints are checked against the 10 stored node types.
  EXPECT_EQ(edit([](auto& a) { a.edges[0].second = 99; }),
            "invalid argument: stored edge (0, 99) names a node beyond the 10 node types");
  // The tag of another standalone family is refused, even though the rest of the record is
  // HinSAGE's.
  EXPECT_EQ(edit([](auto& a) { a.artifact_type = "ostrel.neural.standalone_hinsage_regressor"; }),
            "invalid argument: unexpected artifact type: ostrel.neural.standalone_hinsage_regressor");
}

}  // namespace
}  // namespace ostrel::neural
