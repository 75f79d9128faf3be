// Reading rules of the boosting artifacts: missing, duplicate and unknown
// members, positional forms, enumeration forms, number kinds, positions,
// and the value-tree differences, as tables of (input, expected message).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "artifact_fixtures.hpp"
#include "common/json/json.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {
namespace {

namespace json = common::json;

// Streams the text straight into T, with positions in any message.
template <class T>
std::string text_result(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().display();
}
// Parses into a generic value tree first and then converts it. A parse failure is marked "parse:"
// so the two failure stages stay apart.
template <class T>
std::string value_result(std::string_view text) {
  auto tree = json::parse_text(text);
  if (!tree) return "parse: " + tree.error().display();
  auto r = json::from_value<T>(*tree);
  return r ? "ok" : r.error().display();
}

// The message without its position.
std::string bare(const std::string& display) {
  auto at = display.rfind(" at line ");
  return at == std::string::npos ? display : display.substr(0, at);
}

// The four members every model needs besides trees.
const std::string kModelHead = R"("artifact_version":1,"init_prediction":0,"learning_rate":1,"feature_count":1)";
// trees is already present, so added members must start with a comma, and a second trees member is
// a duplicate.
std::string model_with(const std::string& members) { return "{" + kModelHead + R"(,"trees":[])" + members + "}"; }
std::string model_with_tree(const std::string& root) {
  return "{" + kModelHead + R"(,"trees":[{"root":)" + root + "}]}";
}
// Takes the first n of twelve positional elements; the first eleven form a full Model, and the
// twelfth is one too many.
std::string model_array(std::size_t n) {
  const std::vector<std::string> elems = {"1", "null", "0.5", "0.1", "3", "null", "null", "null", "[]", "\"Identity\"", "[]", "7"};
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + elems[i];
  return s + "]";
}
// Positional values of a training configuration in member order, fifteen in all.
const std::string kConfigElems[] = {"null", "100", "0.05", "4", "20", "1e-8", "[\"Auto\"]", "\"Constant\"", "[]",
                                    "1.0",  "0.0", "false", "0.0", "\"Linear\"", "\"L2\""};
std::string config_array(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + kConfigElems[i];
  return s + "]";
}
// The eleven members present in every configuration case; added members must start with a comma.
std::string config_with(const std::string& members) {
  return R"({"n_estimators":100,"learning_rate":0.05,"max_depth":4,"min_samples_leaf":20,"min_gain":1e-8,)"
         R"("splitters":["Auto"],"leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,)"
         R"("fuzzy":false,"fuzzy_bandwidth":0.0)" +
         members + "}";
}

// Expected messages are stored without positions, except in tables whose loop does not strip them.
struct Case {
  std::string input;
  std::string expected;  // message without position, or "ok"
};

TEST(ArtifactReaders, ModelMembers) {
  // Missing members are named in declaration order, so init_prediction is reported even when the
  // later feature_count is given. Version 2 passes here because only the load functions check
  // versions. Integers are accepted for f64 members, but floats are refused where integers are
  // expected. Null stands for an absent optional member, yet a null prediction_transform or
  // training_history is refused.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"{}", "missing field `artifact_version`"},
      {R"({"artifact_version":1})", "missing field `init_prediction`"},
      {R"({"artifact_version":1,"feature_count":1})", "missing field `init_prediction`"},
      {model_with(""), "ok"},
      {model_with(R"(,"metadata":null,"target_name":null,"feature_schema":null,"training_config":null)"), "ok"},
      {model_with(R"(,"prediction_transform":null)"), "expected value"},
      {model_with(R"(,"prediction_transform":{"Identity":null})"), "ok"},
      {model_with(R"(,"prediction_transform":{"Identity":1})"), "invalid type: integer `1`, expected unit"},
      {model_with(R"(,"prediction_transform":"expm1")"), "unknown variant `expm1`, expected `Identity` or `Expm1`"},
      {model_with(R"(,"training_history":null)"), "invalid type: null, expected a sequence"},
      {model_with(R"(,"training_history":[{"iteration":1.0,"name":"a","value":1}])"),
       "invalid type: floating point `1.0`, expected usize"},
      {model_with(R"(,"training_history":[[3,"a",0.25]])"), "ok"},
      {model_with(R"(,"artifact_version":2)"), "duplicate field `artifact_version`"},
      {R"({"artifact_version":4294967296,"trees":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"artifact_version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"artifact_version":2,"init_prediction":0,"learning_rate":1,"feature_count":1,"trees":[]})", "ok"},
      {R"({"artifact_version":1,"init_prediction":0,"learning_rate":1,"feature_count":-1,"trees":[]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"artifact_version":1,"init_prediction":"0"})", "invalid type: string \"0\", expected f64"},
      {model_with(R"(,"metadata":["a","b"])"), "ok"},
      {model_with(R"(,"metadata":["a"])"), "invalid length 1, expected struct ModelMetadata with 3 elements"},
      {model_with(R"(,"feature_schema":{})"), "ok"},
      {model_with(R"(,"feature_schema":[])"), "ok"},
      {model_with(R"(,"feature_schema":[["a"]])"), "ok"},
      {model_with(R"(,"feature_schema":{"names":null})"), "invalid type: null, expected a sequence"},
      {model_with(R"(,"trees":[5])"), "duplicate field `trees`"},
      {"{" + kModelHead + R"(,"trees":[5]})", "invalid type: integer `5`, expected struct Tree"},
      {"{" + kModelHead + R"(,"trees":[[]]})", "invalid length 0, expected struct Tree with 1 element"},
      {model_array(0), "invalid length 0, expected struct Model with 11 elements"},
      {model_array(1), "invalid length 2, expected struct Model with 11 elements"},
      {model_array(3), "invalid length 3, expected struct Model with 11 elements"},
      {model_array(10), "invalid length 10, expected struct Model with 11 elements"},
      {model_array(11), "ok"},
      {model_array(12), "trailing characters"},
      {model_with("") + " \n", "ok"},
      {model_with("") + " {}", "trailing characters"},
  };
  // Messages are compared without positions; the two checks after the loop fix the positions.
  for (const Case& c : cases) {
    EXPECT_EQ(bare(text_result<Model>(c.input)), c.expected) << c.input;
  }
  // Positions: line and column where the reader stopped.
  EXPECT_EQ(text_result<Model>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_result<Model>("{\n  \"artifact_version\": 1\n}"),
            "missing field `init_prediction` at line 3 column 1");
}

TEST(ArtifactReaders, NodesAndSplits) {
  // A Leaf record holds the value, the sample weight sum and the training loss, given by name or
  // by position.
  const std::string leaf = R"({"Leaf":{"value":0.5,"sample_weight_sum":12,"training_loss":0}})";
  // Unknown members are skipped whatever they hold, but their text must still be well formed. An
  // empty object and a variant object with a second key are both refused as expected value. A
  // positional Leaf needs exactly three elements, and a bad field inside a split is reported
  // before the missing siblings of the branch.
  const std::vector<Case> cases = {
      {leaf, "ok"},
      {R"({"Leaf":{"training_loss":0,"comment":[{"a":1}],"sample_weight_sum":12,"value":0.5}})", "ok"},
      {R"({"Leaf":{"note":[1,}, "value":0.5,"sample_weight_sum":12,"training_loss":0}})", "expected value"},
      {R"({"Leaf":[0.5,12.0,0.0]})", "ok"},
      {R"({"Leaf":[0.5,12.0]})", "invalid length 2, expected struct variant Node::Leaf with 3 elements"},
      {R"({"Leaf":[0.5,12.0,0,1]})", "trailing characters"},
      {R"({"Leaf":[0.5,12.0,0,]})", "trailing comma"},
      {R"({"Leaf":{"sample_weight_sum":1}})", "missing field `value`"},
      {R"({"Leaf":{"value":1,"value":2}})", "duplicate field `value`"},
      {R"({"Leaf":{"value":null,"sample_weight_sum":1,"training_loss":0}})", "ok"},  // null reads as NaN
      {R"({"Leaf":5})", "invalid type: integer `5`, expected struct variant Node::Leaf"},
      {R"("Leaf")", "invalid type: unit variant, expected struct variant"},
      {R"("leaf")", "unknown variant `leaf`, expected one of `Leaf`, `LinearLeaf`, `Branch`"},
      {R"({"leaf":{}})", "unknown variant `leaf`, expected one of `Leaf`, `LinearLeaf`, `Branch`"},
      {R"({})", "expected value"},
      {leaf.substr(0, leaf.size() - 1) + R"(,"Leaf":{}})", "expected value"},
      {R"({"Branch":{"split":{"Axis":{"feature":0,"threshold":1.5}},"left":{},"right":{},"gain":0,"sample_weight_sum":0}})",
       "missing field `missing_goes_left`"},
      {R"({"Branch":{"split":{"Axis":[0,1,true]},"left":)" + leaf + R"(,"right":)" + leaf +
           R"(,"gain":0,"sample_weight_sum":0}})",
       "ok"},
      {R"({"Branch":{"split":{"Axis":{"feature":2.0,"threshold":1,"missing_goes_left":true}}}})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"Branch":{"split":{"Axis":{"feature":-1,"threshold":1,"missing_goes_left":true}}}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"Branch":{"split":{"SparseSetContainsAny":{"feature":0,"ids":[-5],"missing_goes_left":true}}}})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"Branch":{"split":{"Fuzzy":{"base":{"Axis":{"feature":0,"threshold":1.5,"missing_goes_left":true}},"bandwidth":0.5}}}})",
       "missing field `kernel`"},
      {R"({"Branch":{"split":{"Diagonal2D":[0,1,0.5,0.5]}}})",
       "invalid length 4, expected struct variant Split::Diagonal2D with 6 elements"},
      {R"({"Branch":{"split":"Axis"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"Branch":{"split":{"Oblique":{}}}})",
       "unknown variant `Oblique`, expected one of `Axis`, `Diagonal2D`, `Gaussian2D`, `PeriodicInterval`, "
       "`SparseSetContainsAny`, `SparseListContainsAny`, `Fuzzy`"},
      {R"({"LinearLeaf":{"model":5,"sample_weight_sum":1,"training_loss":0}})",
       "invalid type: integer `5`, expected struct LinearLeafModel"},
      {R"({"LinearLeaf":{"model":[1.0,[2.0],[0]],"sample_weight_sum":1,"training_loss":0}})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare(text_result<Node>(c.input)), c.expected) << c.input;
  // Sparse ids keep their written order and their duplicates.
  auto ids = json::from_text<Split>(R"({"SparseSetContainsAny":{"feature":0,"ids":[5,3,5],"missing_goes_left":true}})");
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::get<SparseSetContainsAnySplit>(ids->variant()).ids, (std::vector<std::uint64_t>{5, 3, 5}));
}

TEST(ArtifactReaders, FeatureKindsAndSchemas) {
  // Unit variants read as a string or as a one-key map to null. Periodic needs a period that fits
  // in u32, 0 included, given by name or as a one-element array.
  const std::vector<Case> cases = {
      {R"("Numeric")", "ok"},
      {R"({"Numeric":null})", "ok"},
      {R"({"Numeric":{}})", "invalid type: map, expected unit"},
      {R"("numeric")", "unknown variant `numeric`, expected one of `Numeric`, `Spatial`, `Categorical`, `Ordinal`, "
                       "`Periodic`, `SparseSet`"},
      {R"("Periodic")", "invalid type: unit variant, expected struct variant"},
      {R"({"Periodic":{}})", "missing field `period`"},
      {R"({"Periodic":[]})", "invalid length 0, expected struct variant FeatureKind::Periodic with 1 element"},
      {R"({"Periodic":[7]})", "ok"},
      {R"({"Periodic":{"period":7.5}})", "invalid type: floating point `7.5`, expected u32"},
      {R"({"Periodic":{"period":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"Periodic":{"period":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Periodic":{"period":0}})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare(text_result<FeatureKind>(c.input)), c.expected) << c.input;
  auto p = json::from_text<FeatureKind>(R"({"Periodic":{"period":7}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, FeatureKind::periodic(7));
  // The positional schema may stop after its names, which leaves kinds empty.
  auto names_only = deserialize_feature_schema_text(R"([["a","b"]])");
  ASSERT_TRUE(names_only);
  EXPECT_EQ(names_only->names.size(), 2u);
  EXPECT_TRUE(names_only->kinds.empty());
}

TEST(ArtifactReaders, TrainingConfigurations) {
  // Members outside the eleven required ones may be absent or null, and unknown members are
  // skipped. Unit losses take a string or a map to null, Huber needs its delta, and LogL2 accepts
  // an empty object or array. triangular is a second spelling of the Linear fuzzy kernel, and a
  // backend naming an unknown device still reads.
  const std::vector<Case> cases = {
      {config_with(""), "ok"},
      {config_with(R"(,"backend":null,"graph_split_regularization":null,"graph_leaf_smoothing":null)"), "ok"},
      {R"({"n_estimators":100})", "missing field `learning_rate`"},
      {config_with(R"(,"foo":{"a":[1,2,{"b":null}]})"), "ok"},
      {config_with(R"(,"n_estimators":1)"), "duplicate field `n_estimators`"},
      {R"({"n_estimators":100.0})", "invalid type: floating point `100.0`, expected usize"},
      {R"({"n_estimators":-1})", "invalid value: integer `-1`, expected usize"},
      {config_with(R"(,"monotonic_constraints":[1,-1,0,5])"), "ok"},
      {config_with(R"(,"monotonic_constraints":[200])"), "invalid value: integer `200`, expected i8"},
      {config_with(R"(,"monotonic_constraints":null)"), "invalid type: null, expected a sequence"},
      {config_with(R"(,"loss":"L1")"), "ok"},
      {config_with(R"(,"loss":{"L1":null})"), "ok"},
      {config_with(R"(,"loss":{"L1":0})"), "invalid type: integer `0`, expected unit"},
      {config_with(R"(,"loss":"Huber")"), "invalid type: unit variant, expected newtype variant"},
      {config_with(R"(,"loss":{"Huber":{}})"), "missing field `delta`"},
      {config_with(R"(,"loss":{"Huber":[]})"), "invalid length 0, expected struct HuberLossConfig with 1 element"},
      {config_with(R"(,"loss":{"Huber":[1.5]})"), "ok"},
      {config_with(R"(,"loss":{"LogL2":{}})"), "ok"},
      {config_with(R"(,"loss":{"LogL2":[]})"), "ok"},
      {config_with(R"(,"loss":null)"), "expected value"},
      {config_with(R"(,"loss":"Poisson")"), "unknown variant `Poisson`, expected one of `L2`, `L1`, `Huber`, `LogL2`, `Quantile`"},
      {config_with(R"(,"fuzzy_kernel":"triangular")"), "ok"},
      {config_with(R"(,"fuzzy_kernel":"linear")"),
       "unknown variant `linear`, expected one of `Linear`, `triangular`, `Gaussian`, `Exponential`, `Bisquare`, "
       "`Epanechnikov`, `Tricube`"},
      {config_with(R"(,"leaf_predictor":"Const")"), "duplicate field `leaf_predictor`"},
      {R"({"leaf_predictor":"Const"})", "unknown variant `Const`, expected `Constant` or `Linear`"},
      {R"({"splitters":[{"AxisHistogram":{"bins":64}},{"Auto":null},{"Periodic":[24]}]})", "missing field `n_estimators`"},
      {R"({"splitters":[{"AxisHistogram":{"bins":64.5}}]})", "invalid type: floating point `64.5`, expected usize"},
      {R"({"splitters":[{"AxisHistogram":{}}]})", "missing field `bins`"},
      {R"({"splitters":["AxisHistogram"]})", "invalid type: unit variant, expected struct variant"},
      {R"({"backend":{"requested":"auto","selected":"metal9","available":[]},"n_estimators":true})",
       "invalid type: boolean `true`, expected usize"},
      {config_array(0), "invalid length 1, expected struct TrainingConfigMetadata with 19 elements"},
      {config_array(10), "invalid length 11, expected struct TrainingConfigMetadata with 19 elements"},
      {config_array(12), "invalid length 12, expected struct TrainingConfigMetadata with 19 elements"},
      {config_array(13), "ok"},
      {config_array(15), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare(text_result<TrainingConfigMetadata>(c.input)), c.expected) << c.input;

  // An absent member reads as its default: the minimal text equals a default-constructed
  // configuration apart from the Auto splitter it lists.
  auto minimal = deserialize_training_config_metadata_text(config_with(""));
  ASSERT_TRUE(minimal);
  TrainingConfigMetadata expected;
  expected.splitters = {AutoSplitter{}};
  EXPECT_EQ(*minimal, expected);
  auto tri = deserialize_training_config_metadata_text(config_with(R"(,"fuzzy_kernel":"triangular","loss":{"LogL2":{}})"));
  ASSERT_TRUE(tri);
  // triangular reads back as Linear, and an empty LogL2 takes the value 1.0.
  EXPECT_EQ(tri->fuzzy_kernel, FuzzyKernel::Linear);
  EXPECT_EQ(tri->loss, LossConfig{LogL2LossConfig{1.0}});

  // Classifier and ranker configurations.
  const std::string head = config_with("");
  // The shared members without their closing brace, so classifier and ranker members can follow.
  const std::string cls = head.substr(0, head.size() - 1);
  EXPECT_EQ(bare(text_result<ClassifierTrainingConfigMetadata>(cls + R"(,"objective":"BinaryLogLoss"})")),
            "missing field `class_count`");
  // A classifier configuration adds objective and class_count. A ranker configuration adds
  // objective and takes a loss as well.
  EXPECT_EQ(text_result<ClassifierTrainingConfigMetadata>(cls + R"(,"objective":"BinaryLogLoss","class_count":2})"), "ok");
  EXPECT_EQ(text_result<RankerTrainingConfigMetadata>(cls + R"(,"objective":"LambdaRank","loss":"L1"})"), "ok");
  EXPECT_EQ(bare(text_result<RankerTrainingConfigMetadata>(cls + R"(,"objective":"lambdarank"})")),
            "unknown variant `lambdarank`, expected `PairwiseLogit` or `LambdaRank`");
  EXPECT_EQ(bare(text_result<ClassifierTrainingConfigMetadata>(config_array(13))),
            "invalid length 14, expected struct ClassifierTrainingConfigMetadata with 18 elements");
  EXPECT_EQ(bare(text_result<RankerTrainingConfigMetadata>(config_array(13))),
            "invalid length 14, expected struct RankerTrainingConfigMetadata with 16 elements");
}

TEST(ArtifactReaders, AuxiliaryRecordsAndSets) {
  // Graph records are read without checking their contents: the fourth check accepts an indptr of
  // [5] for a graph with one node.
  EXPECT_EQ(bare(text_result<CsrGraph>("[1,[0,0],[]]")), "invalid length 3, expected struct CsrGraph with 4 elements");
  EXPECT_EQ(bare(text_result<CsrGraph>("{}")), "missing field `node_count`");
  EXPECT_EQ(bare(text_result<CsrGraph>("null")), "invalid type: null, expected struct CsrGraph");
  EXPECT_EQ(text_result<CsrGraph>(R"({"node_count":1,"indptr":[5],"indices":[],"weights":[],"comment":1})"), "ok");
  EXPECT_EQ(bare(text_result<GraphLeafSmoothing>(R"({"graph":[1,[0,0],[],[]],"lambda":1,"iterations":4.0})")),
            "invalid type: floating point `4.0`, expected usize");
  // A negative lambda reads too, so reading places no bound on it.
  EXPECT_EQ(text_result<GraphSplitRegularization>(R"({"graph":[1,[0,0],[],[]],"lambda":-1})"), "ok");
  EXPECT_EQ(text_result<BackendSelection>(R"(["x","y",["z"]])"), "ok");
  EXPECT_EQ(bare(text_result<BackendSelection>(R"({"requested":"x","selected":"y"})")), "missing field `available`");

  // A set's backend member is optional, and a positional set may stop after quantiles and models.
  EXPECT_EQ(text_result<QuantileRegressorSet>(R"({"quantiles":[0.5],"models":[]})"), "ok");
  EXPECT_EQ(text_result<QuantileRegressorSet>(R"({"quantiles":[0.5],"models":[],"backend":null})"), "ok");
  EXPECT_EQ(text_result<QuantileRegressorSet>(R"([[0.5],[]])"), "ok");
  EXPECT_EQ(bare(text_result<QuantileRegressorSet>(R"([[0.5]])")),
            "invalid length 1, expected struct QuantileRegressorSet with 3 elements");
  // A model inside the set reports the position in the enclosing text.
  EXPECT_EQ(text_result<QuantileRegressorSet>("{\"quantiles\":[0.5],\n\"models\":[{}]}"),
            "missing field `artifact_version` at line 2 column 12");

  // Classifier trees are lists of lists; a flat list is refused.
  const std::string head = R"({"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[0],"learning_rate":1,)"
                           R"("feature_count":1,"class_values":[0,1],"target_name":"x","trees":)";
  // An empty trees list passes. A list of Tree maps is refused because each iteration must itself
  // be a list.
  EXPECT_EQ(text_result<ClassifierModel>(head + "[]}"), "ok");
  EXPECT_EQ(bare(text_result<ClassifierModel>(head + R"([{"root":{"Leaf":[1,1,1]}}]})")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(bare(text_result<RankerModel>(R"({"artifact_version":1,"objective":"PairwiseLogit"})")),
            "missing field `init_score`");
}

TEST(ArtifactReaders, ValueTreeDifferences) {
  // Positional variant bodies read from text but not from the value tree.
  const std::string leaf_array = model_with_tree(R"({"Leaf":[0.5,12.0,0.0]})");
  EXPECT_EQ(text_result<Model>(leaf_array), "ok");
  EXPECT_EQ(value_result<Model>(leaf_array), "invalid type: sequence, expected struct variant");
  // The value path reports no positions, so messages are compared whole. It names string or map
  // for a bad enumeration and demands a single key. It keeps the last of repeated members and
  // reports extra array elements instead of trailing characters.
  const std::vector<Case> cases = {
      {model_with(R"(,"prediction_transform":null)"), "invalid type: null, expected string or map"},
      {model_with(R"(,"prediction_transform":{"Expm1":null})"), "ok"},
      {model_with(R"(,"prediction_transform":{"Expm1":0})"), "invalid type: integer `0`, expected unit"},
      {model_with(R"(,"training_config":)" + config_with(R"(,"fuzzy_kernel":3)") + ""),
       "invalid type: integer `3`, expected string or map"},
      {model_with(R"(,"training_config":)" + config_with(R"(,"fuzzy_kernel":{"Linear":null,"Gaussian":null})")),
       "invalid value: map, expected map with a single key"},
      {model_with(R"(,"training_config":)" + config_with(R"(,"loss":{})")),
       "invalid value: map, expected map with a single key"},
      {model_with(R"(,"training_config":)" + config_with(R"(,"loss":2)")), "invalid type: integer `2`, expected string or map"},
      {model_with(R"(,"training_config":)" + config_with(R"(,"loss":{"LogL2":{}})")), "ok"},
      {model_with(R"(,"training_config":)" + config_array(13)), "ok"},
      {model_with(R"(,"metadata":{"library_name":"a","library_version":"b"},"metadata":null)"), "ok"},
      {R"({"artifact_version":"1","trees":5})", "invalid type: string \"1\", expected u32"},
      {R"({"trees":[],"artifact_version":1})", "missing field `init_prediction`"},
      {model_array(12), "invalid length 12, expected fewer elements in array"},
      {model_array(10), "invalid length 10, expected struct Model with 11 elements"},
      {R"({"feature_count":3.0})", "invalid type: floating point `3.0`, expected usize"},
      {model_with_tree(R"({"Leaf":{"value":0.5,"sample_weight_sum":12,"training_loss":0}})"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_result<Model>(c.input), c.expected) << c.input;
}

TEST(CategoricalEncoderText, WritesAndReads) {
  // Ordinal encoding of one column whose categories differ only in letter case.
  CategoricalColumnEncoder col;
  col.index = 2;
  col.name = "city";
  col.strategy = CategoricalStrategy::Ordinal;
  col.categories = {"B", "a", "b"};
  col.mapping = {{"b", 3.0}, {"a", 2.0}, {"B", 1.0}};
  col.unknown_value = -1.0;
  CategoricalEncoder enc;
  enc.original_feature_count = 3;
  enc.encoded_feature_names = {"city"};
  enc.columns = {col};
  // mapping is written in byte order of its keys (B, then a, then b) whatever order it was given
  // in, while categories keep their given order.
  const std::string text = serialize_categorical_encoder_json(enc);
  EXPECT_EQ(text,
            R"({"artifact_type":"ostrel.categorical_encoder","artifact_version":1,"original_feature_count":3,)"
            R"("encoded_feature_names":["city"],"columns":[{"index":2,"name":"city","kind":"Categorical",)"
            R"("strategy":"Ordinal","categories":["B","a","b"],"mapping":{"B":1.0,"a":2.0,"b":3.0},"unknown_value":-1.0}]})");
  // Reading and writing again must give an equal encoder and identical text.
  auto back = deserialize_categorical_encoder_text(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, enc);
  EXPECT_EQ(serialize_categorical_encoder_json(*back), text);

  const std::string column_head = R"({"index":0,"name":"c","kind":"Categorical","categories":[],"strategy":)";
  // The reader checks neither the artifact type nor the version, and takes a column's kind as
  // written. Positional columns are accepted with 8 or 9 elements. unknown_value is required and
  // cannot be null, while smoothing may be null.
  const std::vector<Case> cases = {
      {R"({"artifact_type":"x","artifact_version":7,"original_feature_count":0,"encoded_feature_names":[],"columns":[]})", "ok"},
      {R"({"artifact_type":"x"})", "missing field `artifact_version`"},
      {R"(["x",1,0,[]])", "invalid length 4, expected struct CategoricalEncoder with 5 elements"},
      {R"(["x",1,0,[],[[0,"c","Numeric","OneHot",[],[],{},0.5]]])", "ok"},
      {R"(["x",1,0,[],[[0,"c","Numeric","OneHot",[],[],{},0.5,null]]])", "ok"},
      {R"(["x",1,0,[],[[0,"c","Numeric","OneHot",[]]]])",
       "invalid length 7, expected struct CategoricalColumnEncoder with 9 elements"},
      {R"({"artifact_type":"x","artifact_version":1,"original_feature_count":0,"encoded_feature_names":[],"columns":[)" +
           column_head + R"("OneHot"}]})",
       "missing field `unknown_value`"},
      {R"({"artifact_type":"x","artifact_version":1,"original_feature_count":0,"encoded_feature_names":[],"columns":[)" +
           column_head + R"("onehot","unknown_value":0}]})",
       "unknown variant `onehot`, expected one of `OneHot`, `Partition`, `Ordinal`, `TargetMean`"},
      {R"({"artifact_type":"x","artifact_version":1,"original_feature_count":0,"encoded_feature_names":[],"columns":[)" +
           column_head + R"({"OneHot":null},"unknown_value":0,"smoothing":null}]})",
       "ok"},
      {R"({"artifact_type":"x","artifact_version":1,"original_feature_count":0,"encoded_feature_names":[],"columns":[)" +
           column_head + R"("OneHot","unknown_value":null}]})",
       "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare(text_result<CategoricalEncoder>(c.input)), c.expected) << c.input;
}

}  // namespace
}  // namespace ostrel::boosting
