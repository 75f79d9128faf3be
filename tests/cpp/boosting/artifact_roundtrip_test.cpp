// Write-read-write of every boosting artifact family in the compact, pretty,
// value-tree and file forms, and the written forms the formats fix.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "artifact_fixtures.hpp"
#include "common/json/json.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {
namespace {

using namespace testing;
namespace json = common::json;

// Compact, pretty and value-tree forms of x all read back to a value that
// writes the same bytes.
template <class T>
void expect_round_trips(const T& x) {
  // Each layout is checked on its own because compact and pretty texts differ. The check compares
  // rewritten bytes, so a reader that drops or reorders a member fails here even when the value
  // still compares equal.
  for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const std::string text = json::to_text(x, layout);
    auto back = json::from_text<T>(text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    EXPECT_EQ(json::to_text(*back, layout), text);
    // The requires-clause compiles this check only for types that have an equality operator; other
    // types are checked by their bytes alone.
    if constexpr (requires { x == x; }) { EXPECT_TRUE(*back == x); }
  }
  // The value-tree path parses the compact text into a generic tree and reads T back from that
  // tree, so from_value is tested apart from from_text.
  const std::string compact = json::to_text(x, json::Layout::Compact);
  auto tree = json::parse_text(compact);
  ASSERT_TRUE(tree);
  auto from_tree = json::from_value<T>(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(json::to_text(*from_tree, json::Layout::Compact), compact);
  // The value-tree form of the record equals the parsed text.
  EXPECT_EQ(json::to_value(x), *tree);
}

// Round-trips every artifact family in full and bare forms, classifiers with two and three
// classes, and the nested records taken out of the fixtures.
TEST(ArtifactRoundTrip, EveryRecordFamily) {
  expect_round_trips(full_regressor());
  expect_round_trips(bare_regressor());
  expect_round_trips(full_classifier(2));
  expect_round_trips(full_classifier(3));
  expect_round_trips(full_ranker());
  expect_round_trips(quantile_set());
  expect_round_trips(full_training_config());
  expect_round_trips(TrainingConfigMetadata{});
  expect_round_trips(*full_regressor().feature_schema);
  expect_round_trips(*full_regressor().metadata);
  // optional::value() throws when training_config is absent, so these lines need fixtures that set
  // it.
  expect_round_trips(full_classifier(3).training_config.value());
  expect_round_trips(full_ranker().training_config.value());
  expect_round_trips(make_weights_artifact(full_regressor()));
  // Each loss variant is tried on an otherwise default config, so a wrong tag or payload in one
  // variant shows up by itself.
  for (LossConfig loss : {LossConfig{L2Loss{}}, LossConfig{L1Loss{}}, LossConfig{HuberLossConfig{2.0}},
                          LossConfig{LogL2LossConfig{1.0}}, LossConfig{QuantileLossConfig{0.9}}}) {
    TrainingConfigMetadata c;
    c.loss = loss;
    expect_round_trips(c);
  }
  // Every listed kernel is round-tripped alone. The reader test below shows that "triangular"
  // reads as Linear, and this loop is what shows each kernel is written under a name the reader
  // maps back to that same kernel.
  for (FuzzyKernel k : {FuzzyKernel::Linear, FuzzyKernel::Gaussian, FuzzyKernel::Exponential, FuzzyKernel::Bisquare,
                        FuzzyKernel::Epanechnikov, FuzzyKernel::Tricube}) {
    TrainingConfigMetadata c;
    c.fuzzy_kernel = k;
    expect_round_trips(c);
  }
}

TEST(ArtifactRoundTrip, ModelFilesAreByteIdentical) {
  const std::string path = temp_path("model.json");
  const Model model = full_regressor();
  ASSERT_TRUE(save_model_file(model, path));
  const std::string first = slurp(path);
  // A saved model file is exactly the pretty text with no newline after it, so saving after
  // loading must rebuild the first file byte for byte.
  EXPECT_EQ(first, json::to_text(model, json::Layout::Pretty));
  EXPECT_EQ(first.back(), '}');  // no newline after the document
  auto back = load_regressor_file(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(same_model(*back, model));
  ASSERT_TRUE(save_model_file(*back, path));
  EXPECT_EQ(slurp(path), first);

  // Classifier and ranker files.
  for (std::size_t classes : {2u, 4u}) {
    const ClassifierModel c = full_classifier(classes);
    ASSERT_TRUE(save_classifier_model_file(c, path));
    const std::string text = slurp(path);
    auto cb = load_classifier_file(path);
    ASSERT_TRUE(cb) << cb.error().display();
    EXPECT_EQ(json::to_text(*cb), json::to_text(c));
    ASSERT_TRUE(save_classifier_model_file(*cb, path));
    EXPECT_EQ(slurp(path), text);
    // Classifier files leave out target_name, prediction_transform and a "loss" key. The
    // surrounding quotes keep the search from matching inside keys such as "training_loss".
    EXPECT_EQ(text.find("target_name"), std::string::npos);
    EXPECT_EQ(text.find("prediction_transform"), std::string::npos);
    EXPECT_EQ(text.find("\"loss\""), std::string::npos);
  }
  const RankerModel r = full_ranker();
  ASSERT_TRUE(save_ranker_model_file(r, path));
  auto rb = load_ranker_file(path);
  ASSERT_TRUE(rb) << rb.error().display();
  // The ranker is checked by its compact text only; no second save of the ranker file is compared.
  EXPECT_EQ(json::to_text(*rb), json::to_text(r));

  // The weights artifact and a plain model both load through the weights loader.
  ASSERT_TRUE(save_weights_artifact(model, path));
  const std::string weights = slurp(path);
  // Calling rfind with start position 0 can only find a match at position 0, so this is a
  // starts-with check. The wrapper header comes in a fixed order, and the model is nested under
  // "model".
  EXPECT_EQ(weights.rfind("{\n  \"artifact_type\": \"ostrel.weights\",\n  \"weights_artifact_version\": 1,\n"
                          "  \"model_artifact_version\": 1,\n  \"backend\": \"cpu\",\n  \"model\": {",
                          0),
            0u)
      << weights.substr(0, 200);
  auto wb = load_weights_file(path);
  ASSERT_TRUE(wb) << wb.error().display();
  EXPECT_TRUE(same_model(*wb, model));
  ASSERT_TRUE(save_model_file(model, path));
  // The weights loader also takes a plain model file with no wrapper.
  auto plain = load_weights_file(path);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(same_model(*plain, model));
}

TEST(ArtifactRoundTrip, WeightsBackendWord) {
  Model m = bare_regressor();
  // With no training config, or a default config without a backend selection, the native backend
  // word is written.
  EXPECT_EQ(make_weights_artifact(m).backend, kNativeBackendWord);
  m.training_config = TrainingConfigMetadata{};
  EXPECT_EQ(make_weights_artifact(m).backend, kNativeBackendWord);
  m.training_config->backend = BackendSelection{"auto", "webgpu", {"cpu", "webgpu"}};
  m.artifact_version = 3;
  const WeightsArtifact a = make_weights_artifact(m);
  // When a selection exists, the selected word ("webgpu") is written, not the requested word
  // ("auto"), and model_artifact_version copies the model's artifact_version.
  EXPECT_EQ(a.backend, "webgpu");
  EXPECT_EQ(a.model_artifact_version, 3u);
}

// Fixes exact bytes: member order, null for an absent target_name, and float text such as 1e-8 and
// 1.0 that keeps its decimal point.
TEST(ArtifactWriters, FixedForms) {
  EXPECT_EQ(serialize_model_json(bare_regressor()).value(),
            R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,)"
            R"("target_name":null,"prediction_transform":"Identity","trees":[]})");
  TrainingConfigMetadata c;
  EXPECT_EQ(serialize_training_config_metadata_json(c),
            R"({"n_estimators":100,"learning_rate":0.05,"max_depth":4,"min_samples_leaf":20,"min_gain":1e-8,)"
            R"("splitters":["Auto"],"leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,)"
            R"("constant_lambda_l2":0.0,"fuzzy":false,"fuzzy_bandwidth":0.0,"fuzzy_kernel":"Linear","loss":"L2"})");
  c.monotonic_constraints = {1, 0, -1};
  c.loss = LogL2LossConfig{1.0};
  c.backend = BackendSelection{"auto", "cpu", {"cpu"}};
  const std::string with = serialize_training_config_metadata_json(c);
  // Optional members go in fixed places: backend comes first and monotonic_constraints comes last,
  // after loss. Each appears only when set.
  EXPECT_EQ(with.rfind(R"({"backend":{"requested":"auto","selected":"cpu","available":["cpu"]},"n_estimators":100)", 0),
            0u);
  EXPECT_NE(with.find(R"("loss":{"LogL2":{"offset":1.0}},"monotonic_constraints":[1,0,-1]})"), std::string::npos);
  // Splitters with data are written externally tagged, as {"Name":{fields}}, while "Auto" above is
  // a bare string.
  c.splitters = {AxisHistogramSplitter{64}, PeriodicSplitter{24.0}};
  EXPECT_NE(serialize_training_config_metadata_json(c).find(
                R"("splitters":[{"AxisHistogram":{"bins":64}},{"Periodic":{"period":24.0}}])"),
            std::string::npos);

  // The leaf_tree fixture carries a sample_weight_sum of 10 and a training_loss of 0 beside the
  // given value.
  EXPECT_EQ(json::to_text(leaf_tree(1.5)), R"({"root":{"Leaf":{"value":1.5,"sample_weight_sum":10.0,"training_loss":0.0}}})");
  // A fuzzy split nests its whole base split under "base".
  Split fuzzy = FuzzySplit{Box<Split>(Split{AxisSplit{2, 0.5, true}}), 0.25, FuzzyKernel::Gaussian};
  EXPECT_EQ(json::to_text(fuzzy),
            R"({"Fuzzy":{"base":{"Axis":{"feature":2,"threshold":0.5,"missing_goes_left":true}},"bandwidth":0.25,"kernel":"Gaussian"}})");
  EXPECT_EQ(json::to_text(Split{SparseListContainsAnySplit{1, {}, false}}),
            R"({"SparseListContainsAny":{"sparse_feature":1,"ids":[],"missing_goes_left":false}})");
  EXPECT_EQ(json::to_text(Split{PeriodicIntervalSplit{0, 24.0, 1.0, 2.0, true}}),
            R"({"PeriodicInterval":{"feature":0,"period":24.0,"start":1.0,"end":2.0,"missing_goes_left":true}})");
  // The periodic kind is written with period 7 and no ".0", unlike float fields such as 24.0. A
  // numeric kind is a bare string.
  EXPECT_EQ(serialize_feature_schema_json(FeatureSchema{{"a", "b"}, {FeatureKind::periodic(7), FeatureKind::numeric()}}),
            R"({"names":["a","b"],"kinds":[{"Periodic":{"period":7}},"Numeric"]})");
  // An absent third field is left out entirely, unlike target_name, which is written as null.
  EXPECT_EQ(serialize_model_metadata_json(ModelMetadata{"ostrel-core", "0.3.11", std::nullopt}),
            R"({"library_name":"ostrel-core","library_version":"0.3.11"})");
  // A one-node graph has indptr of length node_count + 1 = 2, and both entries are 0, so it has no
  // edges.
  EXPECT_EQ(json::to_text(CsrGraph{1, {0, 0}, {}, {}}), R"({"node_count":1,"indptr":[0,0],"indices":[],"weights":[]})");

  ClassifierTrainingConfigMetadata cc;
  cc.class_weights = {1.0, 2.0};
  const std::string ctext = serialize_classifier_training_config_json(cc);
  // A classifier config ends with objective, class_count and class_weights after the base members.
  // A default config gives BinaryLogLoss with two classes.
  EXPECT_TRUE(ctext.ends_with(R"("objective":"BinaryLogLoss","class_count":2,"class_weights":[1.0,2.0]})")) << ctext;
  RankerTrainingConfigMetadata rc;
  rc.objective = RankerObjective::LambdaRank;
  const std::string rtext = serialize_ranker_training_config_json(rc);
  EXPECT_TRUE(rtext.ends_with(R"("objective":"LambdaRank"})")) << rtext;
  // The ranker config starts directly with n_estimators because no backend is set.
  EXPECT_EQ(rtext.rfind(R"({"n_estimators":100,)", 0), 0u);

  QuantileRegressorSet set;
  set.quantiles = {0.5};
  set.models = {bare_regressor()};
  // A quantile set embeds each model's compact text exactly as written.
  EXPECT_EQ(serialize_quantile_regressor_set_json(set).value(),
            R"({"quantiles":[0.5],"models":[)" + serialize_model_json(bare_regressor()).value() + "]}");
}

TEST(ArtifactWriters, PrettyLayout) {
  Model m = bare_regressor();
  m.trees = {leaf_tree(1.5)};
  // The pretty layout uses a two-space indent per level and ": " between key and value, and it
  // ends at the final brace.
  EXPECT_EQ(serialize_model_pretty_json(m).value(),
            "{\n  \"artifact_version\": 1,\n  \"init_prediction\": 0.5,\n  \"learning_rate\": 0.1,\n"
            "  \"feature_count\": 3,\n  \"target_name\": null,\n  \"prediction_transform\": \"Identity\",\n"
            "  \"trees\": [\n    {\n      \"root\": {\n        \"Leaf\": {\n          \"value\": 1.5,\n"
            "          \"sample_weight_sum\": 10.0,\n          \"training_loss\": 0.0\n        }\n      }\n    }\n  ]\n}");
  // Pretty and compact texts parse to equal values.
  const Model full = full_regressor();
  // Comparing the parsed trees ignores whitespace, so both layouts must carry the same members and
  // values.
  EXPECT_EQ(json::parse_text(serialize_model_pretty_json(full).value()).value(),
            json::parse_text(serialize_model_json(full).value()).value());
}

// Non-finite doubles are written as null and read back as NaN. Both inf and -inf therefore come
// back as NaN, yet rewriting still gives the same text because NaN is also written as null.
TEST(ArtifactRoundTrip, NonFiniteFloatsReadBackAsNaN) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  Model m = bare_regressor();
  m.init_prediction = nan;
  m.training_history = {{0, "train/rmse", inf}};
  m.trees = {Tree{Node{LeafNode{nan, -inf, nan}}}};
  m.training_config = TrainingConfigMetadata{};
  m.training_config->fuzzy_bandwidth = inf;
  const std::string text = serialize_model_json(m).value();
  EXPECT_NE(text.find(R"("init_prediction":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("fuzzy_bandwidth":null)"), std::string::npos);
  auto back = load_model_text(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(std::isnan(back->init_prediction));
  EXPECT_TRUE(std::isnan(back->training_history[0].value));
  EXPECT_TRUE(std::isnan(back->training_config->fuzzy_bandwidth));
  // This byte match holds only because NaN and infinities share the null form.
  EXPECT_EQ(serialize_model_json(*back).value(), text);
  auto tree = json::parse_text(text);
  // The same null-to-NaN rule must hold on the value-tree path.
  auto from_tree = deserialize_model_value(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_TRUE(std::isnan(from_tree->init_prediction));

  ClassifierModel c = full_classifier(2);
  c.init_margins = {nan};
  c.class_values = {0.0, inf};
  const std::string path = temp_path("nan_classifier.json");
  ASSERT_TRUE(save_classifier_model_file(c, path));
  auto cb = load_classifier_file(path);
  ASSERT_TRUE(cb) << cb.error().display();
  EXPECT_TRUE(std::isnan(cb->init_margins[0]));
}

// Readers take inputs the writers never produce: members in reverse order, unknown members however
// deeply nested, the spelling "triangular", integers for floats, and arrays that give fields by
// position.
TEST(ArtifactRoundTrip, ReadersAcceptWhatOtherFormsAllow) {
  // Members in reverse order, unknown members, "triangular", array bodies.
  auto m = deserialize_model_text(
      R"({"trees":[{"root":{"Branch":[{"Fuzzy":{"kernel":"triangular","bandwidth":1,"base":{"Axis":[0,2,false]}}},)"
      R"({"Leaf":{"value":1,"sample_weight_sum":2,"training_loss":0,"comment":[1,{"x":2}]}},{"Leaf":[3,4,5]},0.5,6]}}],)"
      R"("feature_count":1,"learning_rate":1,"init_prediction":0,"artifact_version":1,"extra":{"deep":[[[]]]}})");
  ASSERT_TRUE(m) << m.error().display();
  // The Branch array gives split, left, right, then two numbers. The Axis array [0,2,false] gives
  // feature 0 and threshold 2.
  const auto& root = std::get<BranchNode>(m->trees[0].root.variant());
  const auto& fuzzy = std::get<FuzzySplit>(root.split.variant());
  EXPECT_EQ(fuzzy.kernel, FuzzyKernel::Linear);
  EXPECT_EQ(fuzzy.bandwidth, 1.0);
  EXPECT_EQ(std::get<AxisSplit>(fuzzy.base->variant()).threshold, 2.0);
  // The right Leaf array [3,4,5] maps to value, sample_weight_sum and training_loss in that order,
  // so training_loss is 5.
  EXPECT_EQ(std::get<LeafNode>(root.right->variant()).training_loss, 5.0);
  // An absent prediction_transform defaults to Identity, and an absent target_name stays empty.
  EXPECT_EQ(m->prediction_transform, PredictionTransform::Identity);
  EXPECT_FALSE(m->target_name.has_value());
  // Written back with "Linear".
  EXPECT_NE(serialize_model_json(*m).value().find(R"("kernel":"Linear")"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::boosting
