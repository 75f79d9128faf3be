/*
 * Pins the exact JSON text produced for training configs, loss variants, graph settings, a tree
 * SHAP ensemble export and a training history. Each test builds a value in memory, converts it
 * with to_value or a serialize function, and compares the compact text character for character.
 * Any change to key names, key order, variant tags or the handling of NaN shows up here as a
 * string mismatch.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "boosting/explain/tree_shap_json.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {
namespace {

using common::json::to_value;

// The expected keys come out in alphabetical order, not in field order. Nested configs that are
// unset are written as null, and the splitter list defaults to the single Auto entry.
TEST(TrainingConfigJson, DefaultsInKeyOrder) {
  EXPECT_EQ(to_value(default_training_config()).to_compact(),
            R"({"constant_lambda_l2":0.0,"fuzzy":false,"fuzzy_bandwidth":0.0,"fuzzy_kernel":"Linear",)"
            R"("graph_leaf_smoothing":null,"graph_split_regularization":null,"interaction_constraints":[],)"
            R"("leaf_predictor":"Constant","learning_rate":0.05,"linear_lambda_l2":1.0,"linear_leaf_features":[],)"
            R"("loss":"L2","max_depth":4,"min_gain":1e-8,"min_samples_leaf":20,"monotonic_constraints":[],)"
            R"("n_estimators":100,"splitters":["Auto"]})");
}

TEST(TrainingConfigJson, PayloadVariantsRecordsAndNulls) {
  TrainingConfig c;
  // Each payload variant is written as a one-key object named after the alternative, holding its
  // parameters, as the expected strings below show.
  c.splitters = {AxisHistogramSplitter{64}, PeriodicSplitter{7.0}};
  c.loss = QuantileLossConfig{0.9};
  // A NaN learning rate is written as JSON null, because JSON has no NaN literal.
  c.learning_rate = NAN;
  c.monotonic_constraints = {-1, 0, 1};
  c.interaction_constraints = {{0, 2}};
  c.graph_leaf_smoothing = GraphLeafSmoothing{CsrGraph{2, {0, 1, 1}, {1}, {0.5}}, 0.1, 3};
  const auto v = to_value(c);
  EXPECT_EQ(v.find("splitters")->to_compact(), R"([{"AxisHistogram":{"bins":64}},{"Periodic":{"period":7.0}}])");
  EXPECT_EQ(v.find("loss")->to_compact(), R"({"Quantile":{"alpha":0.9}})");
  EXPECT_TRUE(v.find("learning_rate")->is_null());
  EXPECT_EQ(v.find("monotonic_constraints")->to_compact(), "[-1,0,1]");
  EXPECT_EQ(v.find("interaction_constraints")->to_compact(), "[[0,2]]");
  EXPECT_EQ(v.find("graph_leaf_smoothing")->to_compact(),
            R"({"graph":{"indices":[1],"indptr":[0,1,1],"node_count":2,"weights":[0.5]},"iterations":3,"lambda":0.1})");
  EXPECT_EQ(to_value(LossConfig{HuberLossConfig{1.5}}).to_compact(), R"({"Huber":{"delta":1.5}})");
  EXPECT_EQ(to_value(LossConfig{LogL2LossConfig{1.0}}).to_compact(), R"({"LogL2":{"offset":1.0}})");
  EXPECT_EQ(to_value(GraphSplitRegularization{CsrGraph{1, {0, 0}, {}, {}}, 2.0}).to_compact(),
            R"({"graph":{"indices":[],"indptr":[0,0],"node_count":1,"weights":[]},"lambda":2.0})");
}

// Leaf values are scaled by the learning rate (1 to 0.5 and 3 to 1.5), and the branch value is 0.
// The init prediction becomes base_offset, and node_sample_weight comes from the branch's last
// field (4) and the leaves' second fields (3 and 1). Leaves get -1 for their children and
// features.
TEST(TreeShapJson, EnsembleValue) {
  Model model;
  model.learning_rate = 0.5;
  model.init_prediction = 1.0;
  model.trees = {Tree{BranchNode{AxisSplit{0, 0.5, false}, LeafNode{1, 3, 0}, LeafNode{3, 1, 0}, 0, 4}}};
  auto v = tree_shap_ensemble_value(model);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_compact(),
            R"({"base_offset":1.0,"tree_output":"raw_value","trees":[{"children_default":[2,-1,-1],)"
            R"("children_left":[1,-1,-1],"children_right":[2,-1,-1],"features":[0,-1,-1],)"
            R"("node_sample_weight":[4.0,3.0,1.0],"thresholds":[0.5,0.0,0.0],"values":[[0.0],[0.5],[1.5]]}]})");
}

TEST(TrainingHistoryJson, CompactArrayOfMetrics) {
  EXPECT_EQ(serialize_training_history_json({}), "[]");
  // NaN again turns into null, while the iteration and name fields are kept as they are.
  EXPECT_EQ(serialize_training_history_json({{0, "l2", 1.5}, {1, "l2", NAN}}),
            R"([{"iteration":0,"name":"l2","value":1.5},{"iteration":1,"name":"l2","value":null}])");
}

}  // namespace
}  // namespace ostrel::boosting
