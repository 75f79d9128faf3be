/*
 * Builds the hand-made models that the artifact tests save, load and compare, and gives those
 * tests one scratch directory per process. Small tree builders make a single leaf, a tree with
 * every split and leaf kind, and an axis-split chain of a chosen depth. The model builders use
 * those trees and fill every optional member, so a round trip touches each serialized field. Every
 * builder returns a fresh value, so a test may edit its result freely. temp_path and slurp share
 * one directory, which the first call creates and which is deleted when the process exits.
 */
#include "artifact_fixtures.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::boosting::testing {

// The leaf holds the value, then a sample weight sum of 10 and a training loss of 0, the same
// order the reader's positional Leaf record uses.
Tree leaf_tree(double value) { return Tree{Node{LeafNode{value, 10.0, 0.0}}}; }

namespace {
// Fixture leaves carry a sample weight sum of 3 and a training loss of 0.25 after the value.
Node fixture_leaf(double v) { return Node{LeafNode{v, 3.0, 0.25}}; }
// Branches get gain 1.5 and sample weight sum 6. The children are moved into their boxes, so
// callers pass nodes they no longer need.
Node fixture_branch(Split split, Node left, Node right) {
  return Node{BranchNode{std::move(split), Box<Node>(std::move(left)), Box<Node>(std::move(right)), 1.5, 6.0}};
}
}  // namespace

Tree every_kind_tree() {
  // Intercept 0.5 with two coefficients over features 0 and 3. The two lists must have equal
  // length, because the structure checks refuse a linear leaf whose lengths differ.
  Node linear{LinearLeafNode{LinearLeafModel{0.5, {2.0, -1.0}, {0, 3}}, 4.0, 0.125}};
  // The repeated id 7 is kept as given; the reader tests show that ids come back in written order
  // with duplicates.
  Node sparse = fixture_branch(SparseListContainsAnySplit{0, {7, 3, 7}, true}, fixture_leaf(-1.0), linear);
  // This sparse set split has no ids at all, an edge case that writers and readers must both carry
  // through.
  Node sets = fixture_branch(SparseSetContainsAnySplit{2, {}, false}, sparse, fixture_leaf(2.0));
  Node periodic = fixture_branch(PeriodicIntervalSplit{3, 24.0, 22.0, 2.0, false}, fixture_leaf(0.1), sets);
  Node gauss = fixture_branch(Gaussian2DSplit{0, 1, 0.5, -0.5, 2.0, true}, periodic, fixture_leaf(1e-8));
  Node diag = fixture_branch(Diagonal2DSplit{0, 1, 0.6, 0.8, 1.25, false}, gauss, fixture_leaf(3.0));
  // A fuzzy split whose base is itself fuzzy over an axis split, so boxed splits nest two deep.
  // The structure checks follow a fuzzy base down to the features it uses.
  Split fuzzy = FuzzySplit{Box<Split>(Split{FuzzySplit{Box<Split>(Split{AxisSplit{2, 0.5, true}}), 0.5,
                                                       FuzzyKernel::Tricube}}),
                           0.25, FuzzyKernel::Gaussian};
  Node fuzzy_node = fixture_branch(fuzzy, fixture_leaf(-2.0), fixture_leaf(4.0));
  // The highest feature any split or linear leaf here uses is 3, so a model holding this tree
  // needs a feature_count of at least 4. The load tests lower it to 3 and get the matching
  // refusal.
  return Tree{fixture_branch(AxisSplit{1, 0.0, true}, diag, fuzzy_node)};
}

Tree chain_tree(std::size_t depth) {
  Node node = fixture_leaf(1.0);
  // Each pass wraps the chain built so far as the left child, so thresholds rise toward the root.
  // Depth 3 gives a root at threshold 2 over 1 over 0 over the leaf 1.0, with a 0.0 leaf on each
  // right side; depth 0 returns the lone leaf.
  for (std::size_t d = 0; d < depth; ++d)
    node = fixture_branch(AxisSplit{0, static_cast<double>(d), true}, std::move(node), fixture_leaf(0.0));
  return Tree{std::move(node)};
}

TrainingConfigMetadata full_training_config() {
  TrainingConfigMetadata c;
  c.backend = BackendSelection{"auto", "cpu", {"cpu"}};
  c.splitters = {AutoSplitter{}, AxisSplitter{}, AxisHistogramSplitter{64}, Diagonal2DSplitter{},
                 Gaussian2DSplitter{}, PeriodicSplitter{24.0}, SparseSetSplitter{}};
  c.leaf_predictor = LeafPredictorKind::Linear;
  c.linear_leaf_features = {0, 3};
  c.fuzzy = true;
  c.fuzzy_bandwidth = 0.5;
  c.fuzzy_kernel = FuzzyKernel::Epanechnikov;
  c.loss = HuberLossConfig{1.5};
  // One constraint per feature of the four-feature models below.
  c.monotonic_constraints = {1, 0, -1, 0};
  c.interaction_constraints = {{0, 1}, {2, 3}};
  // CSR form with node_count 3: indptr has four entries, node 0 links to node 1, node 1 links to
  // node 0, and node 2 has no neighbours. The same graph is copied into both graph settings.
  CsrGraph g{3, {0, 1, 2, 2}, {1, 0}, {0.5, 0.5}};
  c.graph_split_regularization = GraphSplitRegularization{g, 0.25};
  c.graph_leaf_smoothing = GraphLeafSmoothing{g, 0.75, 3};
  return c;
}

Model full_regressor() {
  Model m;
  m.artifact_version = 1;
  // The description holds a quote and a newline, so every writer has to escape both.
  m.metadata = ModelMetadata{"ostrel-core", "0.3.11", "a \"quoted\" description\n"};
  m.init_prediction = 0.5;
  m.learning_rate = 0.1;
  m.feature_count = 4;
  // The schema names five features while feature_count is 4. The load tests still accept this
  // fixture, and what they refuse is a mismatch between the counts of names and kinds.
  m.feature_schema = FeatureSchema{{"x", "y", "hour", "dow", "tags"},
                                   {FeatureKind::spatial(), FeatureKind::spatial(), FeatureKind::periodic(24),
                                    FeatureKind::ordinal(), FeatureKind::sparse_set()}};
  m.target_name = "quantile_0.500";
  m.training_config = full_training_config();
  m.training_history = {{0, "train/rmse", 1.25}, {1, "train/rmse", 1.0}};
  m.prediction_transform = PredictionTransform::Expm1;
  // Three trees with indices 0 to 2, so a tree that a test appends is reported as tree 3.
  m.trees = {every_kind_tree(), leaf_tree(1.5), chain_tree(3)};
  return m;
}

Model bare_regressor() {
  Model m;
  // No trees and no optional members; the load tests serialize it as their smallest model text.
  m.init_prediction = 0.5;
  m.learning_rate = 0.1;
  m.feature_count = 3;
  return m;
}

ClassifierModel full_classifier(std::size_t classes) {
  ClassifierModel m;
  m.metadata = ModelMetadata{"ostrel-core", "0.3.11", std::nullopt};
  m.objective = classes == 2 ? ClassifierObjective::BinaryLogLoss : ClassifierObjective::MulticlassLogLoss;
  // A binary model keeps one margin per iteration and any other model keeps one per class. The
  // margins are -0.1, 0.15 and 0.4 for k = 0, 1 and 2.
  const std::size_t margins = classes == 2 ? 1 : classes;
  for (std::size_t k = 0; k < margins; ++k) m.init_margins.push_back(0.25 * static_cast<double>(k) - 0.1);
  for (std::size_t k = 0; k < classes; ++k) m.class_values.push_back(static_cast<double>(k));
  m.learning_rate = 0.3;
  m.feature_count = 4;
  ClassifierTrainingConfigMetadata c;
  c.backend = BackendSelection{"auto", "cpu", {"cpu"}};
  c.objective = m.objective;
  c.class_count = classes;
  // Two class weights whatever the class count.
  c.class_weights = {1.0, 2.0};
  m.training_config = c;
  m.training_history = {{0, "train/logloss", 0.69}};
  // Two iterations, each with one tree per margin: every_kind_tree first, then chain_tree(2) for
  // each remaining margin.
  for (int it = 0; it < 2; ++it) {
    std::vector<Tree> iteration;
    for (std::size_t k = 0; k < margins; ++k) iteration.push_back(k == 0 ? every_kind_tree() : chain_tree(2));
    m.trees.push_back(std::move(iteration));
  }
  return m;
}

RankerModel full_ranker() {
  RankerModel m;
  m.objective = RankerObjective::LambdaRank;
  m.init_score = 0.0;
  m.learning_rate = 0.1;
  m.feature_count = 4;
  RankerTrainingConfigMetadata c;
  c.objective = RankerObjective::LambdaRank;
  m.training_config = c;
  // Three metrics recorded under the same iteration.
  m.training_history = {{0, "train/ndcg", 0.5}, {0, "train/map", 0.25}, {0, "train/mrr", 1.0}};
  m.trees = {every_kind_tree(), chain_tree(4)};
  return m;
}

QuantileRegressorSet quantile_set() {
  QuantileRegressorSet s;
  s.quantiles = {0.1, 0.9};
  for (double q : s.quantiles) {
    Model m = full_regressor();
    // training_config is optional, and full_regressor fills it, so the dereference holds. The loss
    // is the only thing that differs between the set's models.
    m.training_config->loss = QuantileLossConfig{q};
    s.models.push_back(m);
  }
  s.backend = BackendSelection{"cpu", "cpu", {"cpu"}};
  return s;
}

namespace {
// One directory per test process, removed at exit (never destroyed before that).
const std::filesystem::path& test_dir() {
  // The pid in the directory name keeps concurrent test processes apart.
  static const auto* dir = [] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("ostrel_artifacts_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*d);
    // The handler is registered inside the initializer, so it is registered once. When it calls
    // test_dir() the static is already set, so nothing is created again. Errors are dropped so
    // that a failed removal cannot throw during exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(test_dir(), ignored);
    });
    return d;
  }();
  return *dir;
}
}  // namespace

std::string temp_path(const std::string& name) { return (test_dir() / name).string(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // The stream was opened in binary mode, so the bytes, newlines included, are compared exactly as
  // written.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ostrel::boosting::testing
