// Model files and the weights artifact: the weights sniffing order, load
// version checks, structure checks after load, nesting depth, and saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "artifact_fixtures.hpp"
#include "common/json/json.hpp"
#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "boosting/io/records.hpp"

namespace ostrel::boosting {
namespace {

using namespace testing;
namespace json = common::json;

// Truncates the file and writes the text unchecked; the tests use it to place files that the
// savers would refuse to write.
void put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Turns any CoreResult into "ok" or its displayed message, so expected strings compare directly.
template <class T>
std::string outcome(const CoreResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// Serialized once from bare_regressor: a complete model object with no trees, used both alone and
// inside weights envelopes.
const std::string kPlainModel = serialize_model_json(bare_regressor()).value();

// Wraps members in a weights envelope with the type, both versions and the backend. The members
// are appended raw, so they must start with a comma.
std::string weights(const std::string& members) {
  return R"({"artifact_type":"ostrel.weights","weights_artifact_version":1,"model_artifact_version":1,)"
         R"("backend":"cpu")" +
         members + "}";
}

TEST(WeightsArtifact, SniffingOrder) {
  const std::string path = temp_path("weights.json");
  struct Case {
    std::string text;
    std::string expected;
  };
  // A complete plain model object is accepted as it is. An object that is not a full model and has
  // no string artifact_type, and any non-object, both report a missing type. After that, the
  // loader checks the type value, then the version (which must be a non-negative integer, so 1.0,
  // -1 and "1" count as missing), then that version's value, then the envelope's fields and the
  // inner model.
  const std::vector<Case> cases = {
      {kPlainModel, "ok"},
      {weights(R"(,"model":)" + kPlainModel), "ok"},
      {R"({"artifact_version":1,"init_prediction":0})", "invalid input: missing weights artifact type"},
      {"[1,2]", "invalid input: missing weights artifact type"},
      {"5", "invalid input: missing weights artifact type"},
      {R"("ostrel.weights")", "invalid input: missing weights artifact type"},
      {R"({"artifact_type":5})", "invalid input: missing weights artifact type"},
      {R"({"artifact_type":"other"})", "invalid input: unsupported weights artifact type other"},
      {R"({"artifact_type":"ostrel.weights"})", "invalid input: missing weights artifact version"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":1.0})",
       "invalid input: missing weights artifact version"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":-1})",
       "invalid input: missing weights artifact version"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":"1"})",
       "invalid input: missing weights artifact version"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":2})",
       "invalid input: unsupported weights artifact version 2"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":1,"model_artifact_version":1,"model":)" +
           kPlainModel + "}",
       "serialization error: missing field `backend`"},
      {R"({"artifact_type":"ostrel.weights","weights_artifact_version":1,"backend":"cpu","model":)" + kPlainModel + "}",
       "serialization error: missing field `model_artifact_version`"},
      // Repeated keys: the last value wins in the value tree.
      {weights(R"(,"backend":"x","model":)" + kPlainModel), "ok"},
      // The weights loader checks the inner model's version.
      {weights(R"(,"model":{"artifact_version":2,"init_prediction":0,"learning_rate":1,"feature_count":1,"trees":[]})"),
       "invalid input: unsupported model artifact version 2"},
      {weights(R"(,"model":{"artifact_version":1,"init_prediction":0,"learning_rate":1,"feature_count":1,"trees":[{"root":{"Leaf":[1,1,1]}}]})"),
       "serialization error: invalid type: sequence, expected struct variant"},
      {"{\"artifact_version\":1,\"trees\":[],\"x\":" + std::string(500, '[') + std::string(500, ']') + "}",
       "serialization error: recursion limit exceeded at line 1 column 164"},
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {kPlainModel + " x", "serialization error: trailing characters at line 1 column 148"},
  };
  // All cases share one file, and each put overwrites the previous text. The recursion case stops
  // at column 164: the text before the brackets is 37 characters, so the reader fails at the 127th
  // of the 500 brackets.
  for (const Case& c : cases) {
    put(path, c.text);
    EXPECT_EQ(outcome(load_weights_file(path)), c.expected) << c.text.substr(0, 300);
  }
  // The same repeated key is refused by the direct model reader.
  put(path, R"({"artifact_version":1,"artifact_version":1})");
  // The streaming reader refuses the second key and gives its position, while the weights path
  // keeps the last value, as the repeated backend case above shows.
  EXPECT_EQ(outcome(load_regressor_file(path)), "serialization error: duplicate field `artifact_version` at line 1 column 40");
  // A weights artifact is not a model file: the model reader skips its members.
  put(path, weights(R"(,"model":)" + kPlainModel));
  // rfind at position 0 is a prefix test: only the start of the message is fixed.
  EXPECT_EQ(outcome(load_regressor_file(path)).rfind("serialization error: missing field `artifact_version` at line 1", 0), 0u);
  // A top-level array is a model for the file reader but not for the weights reader.
  put(path, R"([1,null,0.5,0.1,3,null,null,null,[],"Identity",[]])");
  EXPECT_EQ(outcome(load_regressor_file(path)), "ok");
  EXPECT_EQ(outcome(load_weights_file(path)), "invalid input: missing weights artifact type");
  // Skipped members of any depth cost no nesting in the file reader.
  put(path, "{\"artifact_version\":1,\"trees\":[],\"x\":" + std::string(500, '[') + std::string(500, ']') +
                R"(,"init_prediction":0,"learning_rate":1,"feature_count":1})");
  // The same 500-deep member made the weights reader hit the recursion limit above, which shows
  // that path counts the depth of members the file reader skips.
  EXPECT_EQ(outcome(load_regressor_file(path)), "ok");
}

TEST(ModelLoad, VersionChecksAndErrorKinds) {
  const std::string path = temp_path("versions.json");
  Model m = bare_regressor();
  // Versions 0 and 2 are saved without complaint, and read_regressor_model_file reads them back.
  // Only the load functions refuse them, with the version named in the message.
  for (std::uint32_t v : {0u, 2u}) {
    m.artifact_version = v;
    ASSERT_TRUE(save_model_file(m, path));
    EXPECT_TRUE(read_regressor_model_file(path));
    EXPECT_EQ(outcome(load_regressor_file(path)), "invalid input: unsupported model artifact version " + std::to_string(v));
    ASSERT_TRUE(save_weights_artifact(m, path));
    EXPECT_EQ(outcome(load_weights_file(path)), "invalid input: unsupported model artifact version " + std::to_string(v));
  }
  // Classifier and ranker loaders check their own versions and name the model kind in the message.
  ClassifierModel c = full_classifier(2);
  c.artifact_version = 2;
  ASSERT_TRUE(save_classifier_model_file(c, path));
  EXPECT_EQ(outcome(load_classifier_file(path)), "invalid input: unsupported classifier model artifact version 2");
  // Read as a regressor model (it has "artifact_version" and "trees"), which it is not.
  EXPECT_EQ(outcome(load_weights_file(path)).rfind("serialization error: ", 0), 0u);
  EXPECT_EQ(outcome(load_regressor_file(path)).rfind("serialization error: ", 0), 0u);
  RankerModel r = full_ranker();
  r.artifact_version = 0;
  ASSERT_TRUE(save_ranker_model_file(r, path));
  EXPECT_EQ(outcome(load_ranker_file(path)), "invalid input: unsupported ranker model artifact version 0");

  // A missing file is an Io error whose message carries the operating system's text and error
  // code.
  auto missing = load_regressor_file(temp_path("no_such_file.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "model IO error: No such file or directory (os error 2)");
  // The explicit length keeps the NUL inside the name; a C string literal would end at it.
  EXPECT_EQ(outcome(load_regressor_file(std::string("a\0b", 3))),
            "model IO error: file name contained an unexpected NUL byte");
  // Saving into a directory that does not exist fails with kind Io.
  auto no_dir = save_model_file(m, temp_path("missing_dir/model.json"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, CoreError::Kind::Io);
  // The document stops inside the trees list. Its second line, "trees":[, is 9 characters long,
  // which gives column 9.
  put(path, "{\"artifact_version\":1,\n\"trees\":[");
  EXPECT_EQ(outcome(load_regressor_file(path)), "serialization error: EOF while parsing a list at line 2 column 9");
}

TEST(ModelSave, ReplacesAndKeepsOldFileOnFailure) {
  const std::string path = temp_path("replace.json");
  // The file is removed first, so the save creates it and its mode reflects creation under the
  // current umask.
  std::filesystem::remove(path);
  Model m = full_regressor();
  ASSERT_TRUE(save_model_file(m, path));
  const std::string before = slurp(path);
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new model file gets 0666 less the umask, for example 0644 under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // A model the reader could not take back is refused and the old file stays.
  m.trees.push_back(chain_tree(70));
  auto refused = save_model_file(m, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid input: tree 3 is nested too deeply to be saved: its JSON needs 145 levels, at most 127 can be read back");
  // The refused save left the earlier file unchanged, byte for byte.
  EXPECT_EQ(slurp(path), before);
  m.trees.pop_back();
  m.init_prediction = 2.0;
  ASSERT_TRUE(save_model_file(m, path));
  EXPECT_NE(slurp(path), before);
  // A directory in the target's place cannot be replaced: reported, nothing left behind.
  const std::string dir = temp_path("a_directory");
  std::filesystem::create_directories(dir);
  // The target path is the directory itself.
  EXPECT_FALSE(save_model_file(m, dir));
  std::size_t entries = 0;
  // Counts the entries in the shared test directory whose names contain .tmp-; a failed save must
  // leave none behind.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir).parent_path())) {
    entries += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(entries, 0u);
}

TEST(ModelLoad, NestingLimitOfTrees) {
  const std::string path = temp_path("deep.json");
  // With the limit of 127 levels, 61 branches need 3 + 2 + 2 * 61 = 127 and fit, while 62 branches
  // need 129.
  for (std::size_t depth : {61u, 62u}) {
    Model m = bare_regressor();
    m.trees = {chain_tree(depth)};
    // Written directly: the save itself refuses what cannot be read back.
    put(path, json::to_text(m, json::Layout::Pretty));
    auto loaded = load_regressor_file(path);
    if (depth == 61) {
      EXPECT_TRUE(loaded) << loaded.error().display();
      // Save and load agree at the boundary: a depth that reads back can be saved, and depth 62 is
      // refused by both.
      EXPECT_TRUE(save_model_file(m, path));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().display().rfind("serialization error: recursion limit exceeded at line", 0), 0u);
      EXPECT_FALSE(save_model_file(m, path));
    }
  }
  // Classifier documents nest one level deeper, weights artifacts too.
  Model m = bare_regressor();
  m.trees = {chain_tree(61)};
  // A weights artifact adds one level, so 61 branches reach 128 and 60 is the deepest depth
  // accepted.
  EXPECT_FALSE(save_weights_artifact(m, path));
  m.trees = {chain_tree(60)};
  EXPECT_TRUE(save_weights_artifact(m, path));
  EXPECT_TRUE(load_weights_file(path));
  // A lone leaf costs 2 levels: the node object and its variant's body.
  EXPECT_EQ(node_nesting_levels(chain_tree(0).root), 2u);
  // The computed levels match the written documents.
  for (const Tree& t : {chain_tree(0), chain_tree(5), every_kind_tree()}) {
    Model one = bare_regressor();
    one.trees = {t};
    std::size_t depth = 0, deepest = 0;
    for (char ch : json::to_text(one)) {
      if (ch == '[' || ch == '{') deepest = std::max(deepest, ++depth);
      if (ch == ']' || ch == '}') --depth;
    }
    EXPECT_EQ(kModelTreeNesting + node_nesting_levels(t.root), deepest);
  }
}

TEST(ModelLoad, StructureChecks) {
  const std::string path = temp_path("structure.json");
  struct Case {
    std::string name;
    std::function<void(Model&)> edit;
    std::string expected;
  };
  // Builds one branch on the given split with two default leaves. The leaves pass the checks, as
  // the periodic case that expects ok shows.
  auto branch_of = [](Split s) {
    return Tree{Node{BranchNode{std::move(s), Box<Node>(Node{LeafNode{}}), Box<Node>(Node{LeafNode{}}), 0.0, 0.0}}};
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Tree indices count from the front of m.trees, so push_back gives tree 3 and inserting at the
  // front gives tree 0.
  const std::vector<Case> cases = {
      {"fixture", [](Model&) {}, "ok"},
      {"axis feature", [&](Model& m) { m.trees.push_back(branch_of(AxisSplit{4, 0.0, true})); },
       "invalid input: tree 3 splits on feature 4 but the model has 4 features"},
      {"diagonal y", [&](Model& m) { m.trees.insert(m.trees.begin(), branch_of(Diagonal2DSplit{0, 9, 1, 0, 0, true})); },
       "invalid input: tree 0 splits on feature 9 but the model has 4 features"},
      {"fuzzy base", [&](Model& m) {
         m.trees.push_back(branch_of(FuzzySplit{Box<Split>(Split{Gaussian2DSplit{7, 0, 0, 0, 1, true}}), 1.0, FuzzyKernel::Linear}));
       },
       "invalid input: tree 3 splits on feature 7 but the model has 4 features"},
      {"threshold", [&](Model& m) { m.trees.push_back(branch_of(AxisSplit{0, nan, true})); },
       "invalid input: tree 3 has a split whose threshold is not finite"},
      {"periodic period may be anything", [&](Model& m) {
         // A NaN period passes while a NaN threshold is refused, so the finiteness check covers
         // thresholds but not periods.
         m.trees.push_back(branch_of(PeriodicIntervalSplit{0, nan, 0, 1, true}));
       },
       "ok"},
      {"sparse set", [&](Model& m) { m.trees.push_back(branch_of(SparseSetContainsAnySplit{4, {1}, true})); },
       "invalid input: tree 3 splits on feature 4 but the model has 4 features"},
      {"linear lengths", [](Model& m) {
         m.trees.push_back(Tree{Node{LinearLeafNode{LinearLeafModel{0.0, {1.0}, {0, 1}}, 0.0, 0.0}}});
       },
       "invalid input: tree 3 has a linear leaf with 1 coefficients for 2 features"},
      {"linear feature", [](Model& m) {
         m.trees.push_back(Tree{Node{LinearLeafNode{LinearLeafModel{0.0, {1.0}, {4}}, 0.0, 0.0}}});
       },
       "invalid input: tree 3 has a linear leaf on feature 4 but the model has 4 features"},
      {"schema lengths", [](Model& m) { m.feature_schema->kinds.pop_back(); },
       "invalid input: feature schema has 5 names but 4 kinds"},
      // A stored null reads back as NaN; both are refused as the constructors refuse them.
      {"null learning rate", [&](Model& m) { m.learning_rate = nan; }, "learning_rate must be positive and finite"},
      {"negative learning rate", [](Model& m) { m.learning_rate = -0.1; }, "learning_rate must be positive and finite"},
      {"zero learning rate", [](Model& m) { m.learning_rate = 0.0; }, "learning_rate must be positive and finite"},
  };
  // Saves refuse what loads refuse, so the corrupt files are written by hand.
  for (const Case& c : cases) {
    // Every case runs through six paths: three writers that refuse before writing, and three
    // readers given hand-written text. All six must give the same message.
    Model m = full_regressor();
    c.edit(m);
    EXPECT_EQ(outcome(save_model_file(m, path)), c.expected) << c.name;
    EXPECT_EQ(outcome(save_weights_artifact(m, path)), c.expected) << c.name;
    EXPECT_EQ(outcome(serialize_model_json(m)), c.expected) << c.name;
    put(path, json::to_text(m, json::Layout::Pretty));
    EXPECT_EQ(outcome(load_regressor_file(path)), c.expected) << c.name;
    // make_weights_artifact returns the envelope without refusing the broken model, so the broken
    // model reaches the weights loader.
    put(path, json::to_text(make_weights_artifact(m), json::Layout::Pretty));
    EXPECT_EQ(outcome(load_weights_file(path)), c.expected) << c.name;
    EXPECT_EQ(outcome(load_model_text(json::to_text(m))), c.expected) << c.name;
  }

  struct ClassifierCase {
    std::string name;
    std::function<void(ClassifierModel&)> edit;
    std::string expected;
  };
  // A binary model needs exactly one initial margin and two class values. Each iteration needs one
  // tree per margin, and a multiclass model needs as many margins as class values.
  const std::vector<ClassifierCase> classifier_cases = {
      {"binary", [](ClassifierModel&) {}, "ok"},
      {"binary without margins", [](ClassifierModel& m) { m.init_margins.clear(); },
       "invalid input: binary classifier model must have 1 initial margin, found 0"},
      {"binary class values", [](ClassifierModel& m) { m.class_values = {0.0}; },
       "invalid input: binary classifier model must have 2 class values, found 1"},
      {"too many trees", [](ClassifierModel& m) { m.trees[1].push_back(leaf_tree(1.0)); },
       "invalid input: classifier model iteration 1 has 2 trees for 1 initial margins"},
      {"multiclass widths", [](ClassifierModel& m) {
         m.objective = ClassifierObjective::MulticlassLogLoss;
         m.init_margins = {0.0, 0.0, 0.0};
       },
       "invalid input: multiclass classifier model has 3 initial margins for 2 class values"},
      {"tree feature", [](ClassifierModel& m) { m.feature_count = 3; },
       "invalid input: tree 0 splits on feature 3 but the model has 3 features"},
  };
  // Classifier cases are checked through the save and a hand-written file only.
  for (const ClassifierCase& c : classifier_cases) {
    ClassifierModel m = full_classifier(2);
    c.edit(m);
    EXPECT_EQ(outcome(save_classifier_model_file(m, path)), c.expected) << c.name;
    put(path, json::to_text(m, json::Layout::Pretty));
    EXPECT_EQ(outcome(load_classifier_file(path)), c.expected) << c.name;
  }
  ClassifierModel c = full_classifier(2);
  c.learning_rate = -1.0;
  EXPECT_EQ(outcome(save_classifier_model_file(c, path)), "learning_rate must be positive and finite");
  RankerModel r = full_ranker();
  // With two features, the message names feature 3 and not the sparse set's feature 2, so the
  // periodic split above it is the first offending split met.
  r.feature_count = 2;
  const std::string ranker_fault = "invalid input: tree 0 splits on feature 3 but the model has 2 features";
  EXPECT_EQ(outcome(save_ranker_model_file(r, path)), ranker_fault);
  put(path, json::to_text(r, json::Layout::Pretty));
  EXPECT_EQ(outcome(load_ranker_file(path)), ranker_fault);
  r = full_ranker();
  r.learning_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(outcome(save_ranker_model_file(r, path)), "learning_rate must be positive and finite");

  QuantileRegressorSet set = quantile_set();
  // Only the second model is broken, yet the message says tree 0: tree numbers count within each
  // model, and the root axis split on feature 1 is the first to fail.
  set.models[1].feature_count = 1;
  const std::string set_fault = "invalid input: tree 0 splits on feature 1 but the model has 1 features";
  EXPECT_EQ(outcome(serialize_quantile_regressor_set_json(set)), set_fault);
  EXPECT_EQ(outcome(load_quantile_regressor_set_text(json::to_text(set))), set_fault);
}

}  // namespace
}  // namespace ostrel::boosting
