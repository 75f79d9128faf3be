// The standalone regressors: feature rows, the checks of construction, fit
// and prediction in their order, what a failed fit keeps, and the files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "boosting/io/records.hpp"
#include "common/json/json.hpp"
#include "neural/standalone/records.hpp"
#include "neural/standalone/standalone.hpp"
#include "standalone_test_util.hpp"

namespace ostrel::neural {
namespace {

using namespace standalone_testing;

// This non-template overload is chosen for fit and save results, which carry no value; the
// template takes results that carry one.
std::string shown(const NeuralResult<void>& r) { return r ? std::string("ok") : r.error().display(); }
template <class T>
std::string shown(const NeuralResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Dereferencing assumes construction succeeds with input dimension 3 and small_booster.
StandaloneGraphSageRegressor sage_regressor() {
  return *new_standalone_graphsage_regressor(sage_config(), 3, small_booster());
}

TEST(StandaloneFeatureRows, NodeAndPairLayouts) {
  // 3 nodes by 8 columns with e(i, k) = 0.25(i+1) − 0.1k, so e[0][0] = 0.25 and e[1][0] = 0.5.
  ostrel::common::Matrix<float> e(3, 8);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 8; ++k) e(i, k) = 0.25f * float(i + 1) - 0.1f * float(k);
  const std::vector<std::uint64_t> nodes{0, 2, 1};
  const std::vector<std::uint64_t> targets{1, 2, 0};
  // Three dense rows of width 3, one for each row node.
  const DenseRows dense = dense_rows(3, 3);

  auto node = build_embedding_feature_rows(e.view(), nodes, std::nullopt, &dense);
  ASSERT_TRUE(node) << shown(node);
  // A node row holds 3 dense values plus 8 embedding values, 11 in all.
  EXPECT_EQ((*node)[1].size(), 11u);
  // Row 1 is node 2; index 3 holds e[2][0], so the three dense values come first and the embedding
  // follows them.
  EXPECT_EQ((*node)[1][3], double(e[2][0]));
  auto pair = build_embedding_feature_rows(e.view(), nodes, std::span<const std::uint64_t>(targets), &dense);
  ASSERT_TRUE(pair);
  // A pair row holds 3 dense values plus 4 blocks of 8, 35 in all.
  EXPECT_EQ((*pair)[0].size(), 35u);
  // With no dense rows, a node row is just the node's 8 embedding values.
  EXPECT_EQ(build_embedding_feature_rows(e.view(), nodes, std::nullopt, nullptr)->front().size(), 8u);
  auto bare_pair = build_embedding_feature_rows(e.view(), nodes, std::span<const std::uint64_t>(targets), nullptr);
  ASSERT_TRUE(bare_pair);
  const auto& row = (*bare_pair)[0];  // nodes 0 and 1
  ASSERT_EQ(row.size(), 32u);
  // The blocks run source, target, absolute difference, product; for k = 0 the values are 0.25,
  // 0.5, 0.25 and 0.125.
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(row[k], double(e[0][k]));
    EXPECT_EQ(row[8 + k], double(e[1][k]));
    EXPECT_EQ(row[16 + k], double(std::abs(e[0][k] - e[1][k])));
    EXPECT_EQ(row[24 + k], double(e[0][k] * e[1][k]));
  }
  // A node paired with itself: zero differences, squared products.
  const std::vector<std::uint64_t> self{2};
  // The same list serves as both the row nodes and the targets.
  auto same = build_embedding_feature_rows(e.view(), self, std::span<const std::uint64_t>(self), nullptr);
  ASSERT_TRUE(same);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ((*same)[0][16 + k], 0.0);
    EXPECT_EQ((*same)[0][24 + k], double(e[2][k] * e[2][k]));
  }
}

// Each call has exactly one bad input, and the message names the list or length at fault.
TEST(StandaloneFeatureRows, Refusals) {
  const ostrel::common::Matrix<float> e(3, 2, std::vector<float>(6, 1.0f));
  const std::vector<std::uint64_t> nodes{0, 1, 2};
  const std::vector<std::uint64_t> beyond{0, 3, 1};
  const std::vector<std::uint64_t> two{0, 1};
  const DenseRows dense2 = dense_rows(2, 1);
  // Id 3 is out of range for a 3-row embedding.
  EXPECT_EQ(shown(build_embedding_feature_rows(e.view(), beyond, std::nullopt, nullptr)),
            "invalid argument: row node id exceeds fitted node count");
  EXPECT_EQ(shown(build_embedding_feature_rows(e.view(), nodes, std::span<const std::uint64_t>(beyond), nullptr)),
            "invalid argument: row target id exceeds fitted node count");
  // Two dense rows for three row nodes.
  EXPECT_EQ(shown(build_embedding_feature_rows(e.view(), nodes, std::nullopt, &dense2)),
            "invalid argument: dense length 2 does not match row_nodes length 3");
  EXPECT_EQ(shown(build_embedding_feature_rows(e.view(), nodes, std::span<const std::uint64_t>(two), nullptr)),
            "invalid argument: row_targets length 2 does not match row_nodes length 3");
  // Pair rows of 2^20 rows x 4 * 2^20 columns: refused before allocating.
  const ostrel::common::Matrix<float> wide(1, std::size_t{1} << 20, std::vector<float>(std::size_t{1} << 20, 0.5f));
  const std::vector<std::uint64_t> many(std::size_t{1} << 20, 0);
  auto huge = build_embedding_feature_rows(wide.view(), many, std::span<const std::uint64_t>(many), nullptr);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("needs more memory than this machine has"), std::string::npos);
  // The message carries the value count 2^42 in decimal.
  EXPECT_NE(huge.error().message.find(std::to_string((std::uint64_t{1} << 42))), std::string::npos);
}

TEST(StandaloneRegressor, ConstructionChecksInOrder) {
  // Starts from a default config and applies one edit.
  const auto booster_with = [](auto edit) {
    StandaloneBoosterConfig b;
    edit(b);
    return b;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    StandaloneBoosterConfig booster;
    std::string expected;
  };
  // Cases that break two fields show the order: n_estimators before learning_rate, and max_depth
  // before min_samples_leaf. learning_rate must be above zero and finite, while min_gain only
  // needs to be finite, so -1.0 is accepted.
  const Case cases[] = {
      {booster_with([](auto& b) { b.n_estimators = 0; b.learning_rate = 0; }), "n_estimators must be positive"},
      {booster_with([](auto& b) { b.learning_rate = 0; }), "learning_rate must be positive and finite"},
      {booster_with([](auto& b) { b.learning_rate = -0.1; }), "learning_rate must be positive and finite"},
      {booster_with([&](auto& b) { b.learning_rate = inf; }), "learning_rate must be positive and finite"},
      {booster_with([&](auto& b) { b.learning_rate = nan; }), "learning_rate must be positive and finite"},
      {booster_with([](auto& b) { b.max_depth = 0; b.min_samples_leaf = 0; }), "max_depth must be positive"},
      {booster_with([](auto& b) { b.min_samples_leaf = 0; }), "min_samples_leaf must be positive"},
      {booster_with([&](auto& b) { b.min_gain = nan; }), "min_gain must be finite"},
      {booster_with([&](auto& b) { b.min_gain = -inf; }), "min_gain must be finite"},
      {booster_with([](auto& b) { b.min_gain = -1.0; }), ""},
  };
  for (const auto& c : cases) {
    auto r = new_standalone_graphsage_regressor(sage_config(), 3, c.booster);
    // An empty expected message means construction must succeed.
    EXPECT_EQ(shown(r), c.expected.empty() ? "ok" : "invalid argument: " + c.expected) << c.expected;
  }
  StandaloneBoosterConfig none;
  none.n_estimators = 0;
  // dim 0 with n_estimators 0 reports dim, so the embedding member checks its own size before the
  // booster.
  EXPECT_EQ(shown(new_standalone_embedding_regressor(0, {}, std::nullopt, 1.0, none)),
            "invalid argument: dim must be positive");
  // Input dimension 0 is refused, even with a default booster.
  EXPECT_EQ(shown(new_standalone_graphsage_regressor(sage_config(), 0, {})),
            "invalid argument: input feature dimension must be positive");
}

TEST(StandaloneRegressor, FitChecksInOrder) {
  const FeatureRows x = node_features();
  const auto edges = ring_edges();
  const auto nodes = all_nodes();
  const auto y = node_targets();
  const std::vector<std::uint64_t> three{0, 1, 2};
  const std::vector<double> four{1, 2, 3, 4};
  const std::vector<double> with_nan{1, std::numeric_limits<double>::quiet_NaN(), 3};
  const std::vector<std::uint64_t> beyond{0, kNodes, 1};
  const std::vector<double> y3{1, 2, 3};
  const DenseRows dense2 = dense_rows(2, 2);
  auto r = sage_regressor();
  const std::vector<double> none;
  // This call breaks nearly everything: empty features and edges, an out-of-range row node, an
  // empty target and mismatched row_targets. Only the empty target is reported, so it is checked
  // first.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, {}, {}, beyond, none, std::span<const std::uint64_t>(three))),
            "invalid argument: target must not be empty");
  // The lengths match here; only the NaN among the targets is wrong.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, edges, three, with_nan)),
            "invalid argument: target values must be finite");
  // Three row nodes against four targets.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, edges, three, four)),
            "invalid argument: row_nodes length 3 does not match target length 4");
  // All ten nodes given as row_targets for three targets.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, edges, three, y3, std::span<const std::uint64_t>(nodes))),
            "invalid argument: row_targets length 10 does not match target length 3");
  // Two dense rows for three row nodes.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, edges, three, y3, std::nullopt, &dense2)),
            "invalid argument: dense length 2 does not match row_nodes length 3");
  // Row node kNodes lies beyond the graph's nodes.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, edges, beyond, y3)),
            "invalid argument: row node id exceeds fitted node count");
  const std::vector<Edge> bad_edge{{0, kNodes}};
  // The edge check names node 10 against a graph of 10.
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, bad_edge, three, y3)),
            "invalid argument: node id 10 exceeds graph size 10");
  // After every failed fit, neither the booster model nor the encoder is fitted.
  EXPECT_FALSE(r.model);
  EXPECT_FALSE(r.encoder.is_fitted());
}

TEST(StandaloneRegressor, GraphSageMainRoadAndPredictChecks) {
  const FeatureRows x = node_features();
  const auto nodes = all_nodes();
  const auto y = node_targets();
  const DenseRows dense = dense_rows(kNodes, 2);
  auto r = sage_regressor();
  // Both prediction and export need a fitted model.
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, nodes)), "invalid argument: model is not fitted");
  EXPECT_EQ(shown(standalone_graphsage_regressor_to_artifact(r)), "invalid argument: model is not fitted");
  // Node mode, with two dense columns for each row.
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, x, ring_edges(), nodes, y, std::nullopt, &dense)), "ok");
  EXPECT_EQ(r.mode, EmbeddingRegressionMode::Node);
  EXPECT_EQ(r.dense_width, 2u);
  EXPECT_EQ(r.edges, ring_edges());
  // The booster reads 2 dense columns plus one embedding block of width 4.
  EXPECT_EQ(r.model->feature_count, 2u + 4u);
  auto first = predict_standalone_graphsage_regressor(r, x, nodes, std::nullopt, &dense);
  ASSERT_TRUE(first) << shown(first);
  // The squared error of the predictions must fall below the spread of y around its mean, which
  // means R² is above zero on the training rows.
  double sse = 0, sst = 0, mean = 0;
  // The mean is accumulated as v / n for each value.
  for (double v : y) mean += v / double(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    sse += ((*first)[i] - y[i]) * ((*first)[i] - y[i]);
    sst += (y[i] - mean) * (y[i] - mean);
  }
  EXPECT_LT(sse, sst);  // the booster learned something from its rows

  // Prediction checks, in order.
  const DenseRows wide = dense_rows(kNodes, 3);
  DenseRows ragged = dense;
  // Row 4 gains a third value, so the rows no longer share one width.
  ragged[4].push_back(1.0);
  const std::vector<std::uint64_t> no_rows;
  const DenseRows no_dense;
  // Pair targets on a node-mode model are reported first, even with valid dense rows.
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, nodes, std::span<const std::uint64_t>(nodes), &dense)),
            "invalid argument: model was fitted for node regression but pair targets were provided");
  // Ragged rows are caught before any width is compared with the model.
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, nodes, std::nullopt, &ragged)),
            "invalid argument: dense rows must have a consistent width");
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, nodes, std::nullopt, &wide)),
            "invalid argument: dense feature width does not match fitted model");
  // Leaving dense out counts as width 0, which does not match 2.
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, nodes)),
            "invalid argument: dense feature width does not match fitted model");
  // No rows with an empty dense table also fails the width check, so an empty request is not
  // treated as trivially done.
  EXPECT_EQ(shown(predict_standalone_graphsage_regressor(r, x, no_rows, std::nullopt, &no_dense)),
            "invalid argument: dense feature width does not match fitted model");

  // Save, load, predict: the same bits; the file is plain JSON in the
  // documented member order.
  const std::string path = standalone_temp_path("sage_regressor.json");
  ASSERT_EQ(shown(save_standalone_regressor_artifact(r, path)), "ok");
  const std::string text = read_whole(path);
  EXPECT_TRUE(common::json::parse_text(text));
  // Each key's first occurrence must come after the previous key's; artifact_type passes because
  // the opening brace sits at position 0.
  std::size_t last = 0;
  for (const char* key : {"\"artifact_type\"", "\"artifact_version\"", "\"mode\"", "\"dense_width\"", "\"input_dim\"",
                          "\"booster_config\"", "\"encoder\"", "\"model\"", "\"edges\""}) {
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // These values are the ones the fitted regressor wrote: node mode, its booster settings, the cpu
  // backend and a homogeneous encoder.
  EXPECT_NE(text.find("\"mode\": \"node\""), std::string::npos);
  EXPECT_NE(text.find("\"n_estimators\": 12,"), std::string::npos);
  EXPECT_NE(text.find("\"learning_rate\": 0.07,"), std::string::npos);
  EXPECT_NE(text.find("\"backend\": \"cpu\""), std::string::npos);
  EXPECT_NE(text.find("\"kind\": \"homogeneous\""), std::string::npos);
  auto loaded = load_standalone_graphsage_regressor(path);
  ASSERT_TRUE(loaded) << shown(loaded);
  auto again = predict_standalone_graphsage_regressor(*loaded, x, nodes, std::nullopt, &dense);
  ASSERT_TRUE(again);
  // Predictions after the load equal the first ones exactly.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(loaded->encoder_config, r.encoder.config);
  std::filesystem::remove(path);
}

TEST(StandaloneRegressor, FailedFitKeepsTheFittedModel) {
  const FeatureRows x = node_features();
  const auto nodes = all_nodes();
  const auto y = node_targets();
  auto r = sage_regressor();
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, x, ring_edges(), nodes, y)), "ok");
  const auto before = *predict_standalone_graphsage_regressor(r, x, nodes);
  // Copied so the checks below can show a failed fit leaves the encoder's loss record untouched.
  const auto loss = r.encoder.loss_curve;
  // Fails after the encoder has been trained: on other edges, with dense
  // rows of the wrong count.
  const DenseRows short_dense = dense_rows(3, 1);
  const std::vector<Edge> other{{0, 1}, {1, 2}};
  EXPECT_EQ(shown(fit_standalone_graphsage_regressor(r, x, other, nodes, y, std::nullopt, &short_dense)),
            "invalid argument: dense length 3 does not match row_nodes length 10");
  // The failed fit keeps the ring edges, the loss curve, the dense_width of 0 from the first fit
  // and the predictions.
  EXPECT_EQ(r.edges, ring_edges());
  EXPECT_EQ(r.encoder.loss_curve, loss);
  EXPECT_EQ(r.dense_width, 0u);
  EXPECT_EQ(*predict_standalone_graphsage_regressor(r, x, nodes), before);
  // A refit from the same inputs restarts from the seed: the same model.
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, x, ring_edges(), nodes, y)), "ok");
  EXPECT_EQ(*predict_standalone_graphsage_regressor(r, x, nodes), before);
}

TEST(StandaloneRegressor, PairModeRoundTripsForEveryGraphMember) {
  const FeatureRows x = node_features();
  const auto nodes = all_nodes();
  // Each row node is paired with the matching entry of shifted_nodes(3).
  const auto targets = shifted_nodes(3);
  const std::span<const std::uint64_t> pairs(targets);
  const auto y = node_targets();
  const std::string path = standalone_temp_path("pair_regressor.json");

  // The heterogeneous member in pair mode, without dense rows.
  auto hetero = *new_standalone_hetero_graphsage_regressor(hetero_config(), 3, 2, small_booster());
  ASSERT_EQ(shown(fit_standalone_hetero_graphsage_regressor(hetero, x, typed_ring_edges(), nodes, y, pairs)), "ok");
  EXPECT_EQ(hetero.mode, EmbeddingRegressionMode::Pair);
  // Four blocks of width 4 and no dense columns give 16 features.
  EXPECT_EQ(hetero.model->feature_count, 16u);
  auto p1 = predict_standalone_hetero_graphsage_regressor(hetero, x, nodes, pairs);
  ASSERT_TRUE(p1) << shown(p1);
  // A pair-mode model refuses prediction without row_targets.
  EXPECT_EQ(shown(predict_standalone_hetero_graphsage_regressor(hetero, x, nodes)),
            "invalid argument: model was fitted for pair regression but row_targets were not provided");
  ASSERT_EQ(shown(save_standalone_regressor_artifact(hetero, path)), "ok");
  EXPECT_NE(read_whole(path).find("\"mode\": \"pair\""), std::string::npos);
  auto hetero_back = load_standalone_hetero_graphsage_regressor(path);
  ASSERT_TRUE(hetero_back) << shown(hetero_back);
  EXPECT_EQ(*predict_standalone_hetero_graphsage_regressor(*hetero_back, x, nodes, pairs), *p1);

  auto hin = *new_standalone_hinsage_regressor(hinsage_config(), 3, 2, parity_triples(), small_booster());
  ASSERT_EQ(shown(fit_standalone_hinsage_regressor(hin, x, parity_types(), typed_ring_edges(), nodes, y, pairs)), "ok");
  auto p2 = predict_standalone_hinsage_regressor(hin, x, nodes, pairs);
  ASSERT_TRUE(p2) << shown(p2);
  ASSERT_EQ(shown(save_standalone_regressor_artifact(hin, path)), "ok");
  const std::string hin_text = read_whole(path);
  // In the HinSAGE document, model comes before node_types, and node_types before edges.
  EXPECT_LT(hin_text.find("\"model\""), hin_text.find("\"node_types\""));
  EXPECT_LT(hin_text.find("\"node_types\""), hin_text.find("\"edges\""));
  auto hin_back = load_standalone_hinsage_regressor(path);
  ASSERT_TRUE(hin_back) << shown(hin_back);
  EXPECT_EQ(*predict_standalone_hinsage_regressor(*hin_back, x, nodes, pairs), *p2);

  // The node2vec member takes a node count at fit instead of feature rows.
  auto n2v = *new_standalone_node2vec_regressor(node2vec_config(), small_booster());
  // One dense column for each node.
  const DenseRows dense = dense_rows(kNodes, 1);
  ASSERT_EQ(shown(fit_standalone_node2vec_regressor(n2v, kNodes, ring_edges(), nodes, y, pairs, &dense)), "ok");
  auto p3 = predict_standalone_node2vec_regressor(n2v, nodes, pairs, &dense);
  ASSERT_TRUE(p3) << shown(p3);
  ASSERT_EQ(shown(save_standalone_regressor_artifact(n2v, path)), "ok");
  const std::string n2v_text = read_whole(path);
  // In the node2vec document, dense_width is written before booster_config.
  EXPECT_LT(n2v_text.find("\"dense_width\""), n2v_text.find("\"booster_config\""));
  auto n2v_back = load_standalone_node2vec_regressor(path);
  ASSERT_TRUE(n2v_back) << shown(n2v_back);
  EXPECT_EQ(*predict_standalone_node2vec_regressor(*n2v_back, nodes, pairs, &dense), *p3);
  // Read as the GraphSAGE member, the node2vec file names its own tag.
  EXPECT_EQ(shown(load_standalone_graphsage_regressor(path)),
            "invalid argument: unexpected artifact type: ostrel.neural.standalone_node2vec_regressor");
  std::filesystem::remove(path);
}

TEST(StandaloneRegressor, EmbeddingMemberRoundTrip) {
  std::vector<std::uint64_t> ids;
  std::vector<double> y;
  // 40 rows over ids 1000 to 1006: ids 1000 to 1004 appear 6 times and the other two 5 times. y =
  // 0.3·(i mod 7) + 0.01·i, so a repeated id gets slightly different targets.
  for (std::uint64_t i = 0; i < 40; ++i) {
    ids.push_back(1000 + i % 7);
    y.push_back(double(i % 7) * 0.3 + 0.01 * double(i));
  }
  const DenseRows dense = dense_rows(ids.size(), 2);
  // Dimension 3, with a zero-vector fallback.
  auto r = *new_standalone_embedding_regressor(3, {FallbackStrategy::ZeroVector, 0}, 5, 1.0, small_booster());
  const std::vector<double> short_y(y.begin(), y.begin() + 5);
  // Five targets for forty ids.
  EXPECT_EQ(shown(fit_standalone_embedding_regressor(r, ids, short_y)),
            "invalid argument: ids and target must have the same length");
  const DenseRows short_dense = dense_rows(3, 2);
  // Three dense rows for forty ids.
  EXPECT_EQ(shown(fit_standalone_embedding_regressor(r, ids, y, &short_dense)),
            "invalid argument: dense length 3 does not match ids length 40");
  // Neither failed fit left an embedding table behind.
  EXPECT_FALSE(r.table);
  ASSERT_EQ(shown(fit_standalone_embedding_regressor(r, ids, y, &dense)), "ok");
  const std::vector<std::uint64_t> asked{1000, 1003, 5};  // 5: never seen, the zero vector
  const DenseRows asked_dense = dense_rows(3, 2);
  auto p = predict_standalone_embedding_regressor(r, asked, &asked_dense);
  ASSERT_TRUE(p) << shown(p);
  // Dense rows are required because the fit used them.
  EXPECT_EQ(shown(predict_standalone_embedding_regressor(r, asked)),
            "invalid argument: dense feature width does not match fitted model");
  const std::string path = standalone_temp_path("embedding_regressor.json");
  ASSERT_EQ(shown(save_standalone_regressor_artifact(r, path)), "ok");
  const std::string text = read_whole(path);
  // Here booster_config is written before dense_width, the reverse of the node2vec document.
  EXPECT_LT(text.find("\"booster_config\""), text.find("\"dense_width\""));
  auto back = load_standalone_embedding_regressor(path);
  ASSERT_TRUE(back) << shown(back);
  // The fallback strategy survives the round trip, and random_state reads back empty.
  EXPECT_EQ(back->fallback.strategy, FallbackStrategy::ZeroVector);
  EXPECT_EQ(back->random_state, std::nullopt);
  EXPECT_EQ(*predict_standalone_embedding_regressor(*back, asked, &asked_dense), *p);
  std::filesystem::remove(path);
}

TEST(StandaloneRegressorFiles, SaveRefusals) {
  auto r = sage_regressor();
  const std::string path = standalone_temp_path("refused.json");
  // Removing the file first gives the existence checks below their meaning.
  std::filesystem::remove(path);
  // An unfitted regressor is refused before any file is written.
  EXPECT_EQ(shown(save_standalone_regressor_artifact(r, path)), "invalid argument: model is not fitted");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, node_features(), ring_edges(), all_nodes(), node_targets())),
            "ok");
  // A NaN gain threshold would be written null, which no reader takes back.
  r.booster_config.min_gain = std::numeric_limits<double>::quiet_NaN();
  // The NaN is set after the fit, so only the save's own check can catch it.
  auto refused = save_standalone_regressor_artifact(r, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NeuralError::Kind::InvalidArgument);
  // The message names the member by its path in the document.
  EXPECT_NE(refused.error().message.find("booster_config.min_gain"), std::string::npos) << refused.error().message;
  // The refused save leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StandaloneRegressorFiles, LoadChecksHeaderNestedPartAndCounts) {
  auto r = sage_regressor();
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, node_features(), ring_edges(), all_nodes(), node_targets())),
            "ok");
  // The good artifact, held in memory; each edit below copies it and changes one thing.
  const auto good = *standalone_graphsage_regressor_to_artifact(r);
  auto hetero = *new_standalone_hetero_graphsage_regressor(hetero_config(), 3, 2, small_booster());
  ASSERT_EQ(shown(fit_standalone_hetero_graphsage_regressor(hetero, node_features(), typed_ring_edges(), all_nodes(),
                                                           node_targets())),
            "ok");
  const auto edit = [&](auto change) {
    GraphSageRegressorArtifact a = good;
    change(a);
    return shown(standalone_graphsage_regressor_from_artifact(std::move(a)));
  };
  EXPECT_EQ(edit([](auto&) {}), "ok");
  EXPECT_EQ(edit([](auto& a) { a.artifact_version = 2; }), "invalid argument: unsupported artifact version: 2");
  // With both the version and the type wrong, the type is reported, so it is checked first.
  EXPECT_EQ(edit([](auto& a) {
              a.artifact_version = 2;
              a.artifact_type = "other";
            }),
            "invalid argument: unexpected artifact type: other");
  // A heterogeneous encoder record inside a GraphSAGE file is refused by its kind.
  EXPECT_EQ(edit([&](auto& a) { a.encoder = hetero_graphsage_encoder_to_artifact(hetero.encoder); }),
            "invalid argument: artifact model kind is not homogeneous");
  EXPECT_EQ(edit([](auto& a) { a.input_dim = 5; }), "invalid argument: stored input_dim 5 does not match the encoder's 3");
  // Node mode: 1 dense column plus 1 block of 4 gives 5, not the model's 4.
  EXPECT_EQ(edit([](auto& a) { a.dense_width = 1; }),
            "invalid argument: stored model reads 4 features, but dense_width 1 and 1 embedding blocks of width 4 "
            "give 5");
  // Pair mode: 0 dense columns plus 4 blocks of 4 gives 16.
  EXPECT_EQ(edit([](auto& a) { a.mode = EmbeddingRegressionMode::Pair; }),
            "invalid argument: stored model reads 4 features, but dense_width 0 and 4 embedding blocks of width 4 "
            "give 16");
  // A stored booster with a learning rate of zero is refused; only the failure is checked.
  EXPECT_NE(edit([](auto& a) { a.model.learning_rate = 0.0; }), "ok");

  // Fits a HinSAGE regressor once and keeps its artifact for the edits below.
  const auto hin_good = [&] {
    auto hin = *new_standalone_hinsage_regressor(hinsage_config(), 3, 2, parity_triples(), small_booster());
    EXPECT_EQ(shown(fit_standalone_hinsage_regressor(hin, node_features(), parity_types(), typed_ring_edges(),
                                                     all_nodes(), node_targets())),
              "ok");
    return *standalone_hinsage_regressor_to_artifact(hin);
  }();
  const auto hin_edit = [&](auto change) {
    HinSageRegressorArtifact a = hin_good;
    change(a);
    return shown(standalone_hinsage_regressor_from_artifact(std::move(a)));
  };
  EXPECT_EQ(hin_edit([](auto&) {}), "ok");
  // Count 3 against the encoder's 2.
  EXPECT_EQ(hin_edit([](auto& a) { a.node_type_count = 3; }),
            "invalid argument: stored node_type_count 3 does not match the encoder's 2");
  // Changing one field of one triple makes the stored list differ from the encoder's.
  EXPECT_EQ(hin_edit([](auto& a) { a.edge_type_triples[0].third = 0; }),
            "invalid argument: stored edge_type_triples do not match the encoder's");
  // Types run from 0 to count − 1, so 2 is out of range for a count of 2.
  EXPECT_EQ(hin_edit([](auto& a) { a.node_types[1] = 2; }),
            "invalid argument: stored node type 2 exceeds node_type_count 2");
  // The extra edge's node 10 is checked against the 10 entries of node_types.
  EXPECT_EQ(hin_edit([](auto& a) { a.edges.push_back({0, 10, 0}); }),
            "invalid argument: stored edge (0, 10) names a node beyond the 10 node types");
}

// ---- the readers ----

TEST(StandaloneRecords, BoosterConfig) {
  using common::json::from_text;
  // The object form leaves out backend, which defaults to "cpu"; the integer 1 reads as a learning
  // rate of 1.0.
  auto object = from_text<StandaloneBoosterConfig>(
      R"({"n_estimators": 80, "learning_rate": 1, "max_depth": 4, "min_samples_leaf": 2, "min_gain": 0.0})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(object->backend, "cpu");
  EXPECT_EQ(object->learning_rate, 1.0);
  // The five-element array equals the default config, so the defaults are 80, 0.07, 4, 2 and 0.0
  // with the cpu backend; the sixth element, backend, may be left out.
  auto five = from_text<StandaloneBoosterConfig>("[80, 0.07, 4, 2, 0.0]");
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, StandaloneBoosterConfig{});
  struct Case {
    const char* text;
    const char* expected;  // the message's start
  };
  // Four elements are too few and seven too many; max_depth must be an integer; n_estimators
  // cannot be negative; backend cannot be null; min_gain is required; a bare integer is not a
  // config.
  const Case refused[] = {
      {"[80, 0.07, 4, 2]", "invalid length 4, expected struct StandaloneBoosterConfig with 6 elements"},
      {"[80, 0.07, 4, 2, 0.0, \"cpu\", 1]", "trailing characters"},
      {R"({"n_estimators": 80, "learning_rate": 1, "max_depth": 4.0, "min_samples_leaf": 2, "min_gain": 0})",
       "invalid type: floating point `4.0`"},
      {R"({"n_estimators": -1, "learning_rate": 1, "max_depth": 4, "min_samples_leaf": 2, "min_gain": 0})",
       "invalid value: integer `-1`"},
      {R"({"n_estimators": 1, "learning_rate": 1, "max_depth": 4, "min_samples_leaf": 2, "min_gain": 0,
           "backend": null})",
       "invalid type: null"},
      {R"({"n_estimators": 1, "learning_rate": 1, "max_depth": 4, "min_samples_leaf": 2})", "missing field `min_gain`"},
      {"7", "invalid type: integer `7`, expected struct StandaloneBoosterConfig"},
  };
  for (const auto& c : refused) {
    auto r = from_text<StandaloneBoosterConfig>(c.text);
    ASSERT_FALSE(r) << c.text;
    // Prefix match: each message must start with the listed text.
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
  }
}

TEST(StandaloneRecords, RegressorDocuments) {
  auto r = sage_regressor();
  ASSERT_EQ(shown(fit_standalone_graphsage_regressor(r, node_features(), ring_edges(), all_nodes(), node_targets())),
            "ok");
  // The text of a fitted GraphSAGE regressor, built in memory without saving.
  const std::string text = *standalone_artifact_text(*standalone_graphsage_regressor_to_artifact(r));
  const auto edges_at = text.rfind("\"edges\": [");
  ASSERT_NE(edges_at, std::string::npos);
  // Replaces the edge list; this relies on edges being the last member.
  const auto with_edges = [&](const std::string& edges) { return text.substr(0, edges_at) + "\"edges\": " + edges + "\n}"; };
  const auto read = [](const std::string& t) { return common::json::from_text<GraphSageRegressorArtifact>(t); };
  ASSERT_TRUE(read(text));
  // An empty edge list is valid.
  auto empty = read(with_edges("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->edges.empty());
  auto other_version = read(replace_first(text, "\"artifact_version\": 1", "\"artifact_version\": 7"));
  ASSERT_TRUE(other_version);  // the load, not the reader, refuses it
  EXPECT_EQ(other_version->artifact_version, 7u);
  // The mode also reads in the object form {"node": null}.
  auto node_object = read(replace_first(text, "\"mode\": \"node\"", "\"mode\": {\"node\": null}"));
  ASSERT_TRUE(node_object);
  // An unknown member, here a nested object, is skipped.
  auto commented = read(replace_first(text, "{\n", "{\n  \"comment\": {\"any\": [1, 2]},\n"));
  ASSERT_TRUE(commented);
  auto pair = read(replace_first(text, "\"mode\": \"node\"", "\"mode\": \"pair\""));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->mode, EmbeddingRegressionMode::Pair);

  struct Case {
    std::string text;
    const char* expected;
  };
  // Edges must have two elements. Mode names are the lower-case strings node and pair. The version
  // must be an integer, and 2^32 is out of its range. A duplicate member, a missing edges member
  // and trailing text are all refused.
  const Case refused[] = {
      {with_edges("[[0, 1, 2]]"), "trailing characters"},
      {with_edges("[[0]]"), "invalid length 1, expected a tuple of size 2"},
      {replace_first(text, "\"mode\": \"node\"", "\"mode\": \"Pair\""),
       "unknown variant `Pair`, expected `node` or `pair`"},
      {replace_first(text, "\"mode\": \"node\"", "\"mode\": \"edge\""),
       "unknown variant `edge`, expected `node` or `pair`"},
      {replace_first(text, "\"mode\": \"node\"", "\"mode\": 1"), "expected value"},
      {replace_first(text, "\"mode\": \"node\"", "\"mode\": null"), "expected value"},
      {replace_first(text, "\"artifact_version\": 1", "\"artifact_version\": 1.0"), "invalid type: floating point"},
      {replace_first(text, "\"artifact_version\": 1", "\"artifact_version\": 4294967296"),
       "invalid value: integer `4294967296`"},
      {replace_first(text, "\"edges\": [", "\"model\": 1, \"edges\": ["), "duplicate field `model`"},
      {text.substr(0, text.rfind(",\n  \"edges\"")) + "\n}", "missing field `edges`"},
      {text + " x", "trailing characters"},
  };
  for (const auto& c : refused) {
    auto got = read(c.text);
    ASSERT_FALSE(got) << c.expected;
    EXPECT_EQ(got.error().message.rfind(c.expected, 0), 0u) << got.error().message;
  }
  // Trailing whitespace is allowed, unlike trailing text.
  EXPECT_TRUE(read(text + " \n\t"));

  // The heterogeneous record reads triples.
  auto hetero = *new_standalone_hetero_graphsage_regressor(hetero_config(), 3, 2, small_booster());
  ASSERT_EQ(shown(fit_standalone_hetero_graphsage_regressor(hetero, node_features(), typed_ring_edges(), all_nodes(),
                                                           node_targets())),
            "ok");
  const std::string h = *standalone_artifact_text(*standalone_hetero_graphsage_regressor_to_artifact(hetero));
  // Two-element edges are refused in a heterogeneous record, which needs three per edge.
  const std::string h_pairs = h.substr(0, h.rfind("\"edges\": [")) + "\"edges\": [[0, 1]]\n}";
  auto bad = common::json::from_text<HeteroGraphSageRegressorArtifact>(h_pairs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid length 2, expected a tuple of size 3", 0), 0u) << bad.error().message;
}

TEST(StandaloneRecords, ArrayFormOfTheEmbeddingDocument) {
  std::vector<std::uint64_t> ids{1, 2, 3, 1, 2, 3};
  std::vector<double> y{1, 2, 3, 1.5, 2.5, 3.5};
  auto r = *new_standalone_embedding_regressor(2, {}, std::nullopt, 1.0, small_booster());
  ASSERT_EQ(shown(fit_standalone_embedding_regressor(r, ids, y)), "ok");
  const auto a = *standalone_embedding_regressor_to_artifact(r);
  namespace json = common::json;
  // The members in array order: type, version, dim, booster_config, dense_width, table, model.
  const std::string members[] = {json::to_text(a.artifact_type), json::to_text(a.artifact_version),
                                 json::to_text(a.dim),           json::to_text(a.booster_config),
                                 json::to_text(a.dense_width),   json::to_text(a.table),
                                 json::to_text(a.model)};
  std::string array = "[";
  for (std::size_t i = 0; i < 7; ++i) array += (i ? ", " : "") + members[i];
  // The hand-built array reads back to a record that writes the same text as the original.
  auto back = json::from_text<NeuralEmbeddingRegressorArtifact>(array + "]");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*standalone_artifact_text(*back), *standalone_artifact_text(a));
  std::string six = "[";
  // Six members leave out the model.
  for (std::size_t i = 0; i < 6; ++i) six += (i ? ", " : "") + members[i];
  auto short_form = json::from_text<NeuralEmbeddingRegressorArtifact>(six + "]");
  ASSERT_FALSE(short_form);
  // Unlike the node2vec predictor's backend, the model cannot be left out of the array form.
  EXPECT_EQ(short_form.error().message.rfind("invalid length 6, expected struct NeuralEmbeddingRegressorArtifact with 7 elements", 0), 0u)
      << short_form.error().message;
}

}  // namespace
}  // namespace ostrel::neural
