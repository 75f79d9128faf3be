// Models written and read back predict exactly as before, through the tree
// evaluation the estimators use.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "artifact_fixtures.hpp"
#include "boosting/io/artifact_json.hpp"
#include "boosting/io/model_files.hpp"
#include "boosting/tree/evaluate.hpp"

namespace ostrel::boosting {
namespace {

using namespace testing;

// Row-major feature values with cols per row, plus one sparse column in CSR form. The ids of row r
// lie between offsets[r] and offsets[r + 1], and the leading 0 makes this hold for row 0.
struct Rows {
  std::size_t cols = 4;
  std::vector<double> values;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> ids;
  std::size_t count() const { return values.size() / cols; }
};

// A grid of rows that reaches every branch of the fixture trees, with
// missing values and sparse sets of several sizes.
Rows test_rows() {
  Rows rows;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> a = {-3.0, -0.4, 0.0, 0.3, 0.5, 1.1, 2.0, 7.0, 23.5, nan};
  std::size_t k = 0;
  for (double x : a) {
    for (double y : a) {
      // Ten values give 10 x 10 = 100 rows. The last two columns walk the same list with strides 3
      // and 7; for example, row 5 gets a[5] = 1.1 and a[6] = 2.0.
      rows.values.insert(rows.values.end(), {x, y, a[(k * 3) % a.size()], a[(k * 7 + 1) % a.size()]});
      // Row k carries k % 4 odd ids (0 to 3 of 1, 3, 5), so both empty sets and sets with several
      // ids occur.
      for (std::uint64_t id = 0; id < k % 4; ++id) rows.ids.push_back(id * 2 + 1);
      rows.offsets.push_back(rows.ids.size());
      ++k;
    }
  }
  return rows;
}

std::vector<std::vector<double>> outputs(const Model& model, const Rows& rows) {
  const std::span<const std::uint64_t> off(rows.offsets), ids(rows.ids);
  // The single offsets and ids pair serves as the one sparse column.
  const std::vector<std::span<const std::uint64_t>> offsets{off}, id_lists{ids};
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < rows.count(); ++r) {
    // FlatRow views row r of the shared buffers, and per_tree_outputs gives one value per tree.
    FlatRow row{rows.cols, rows.values, offsets, id_lists, r};
    out.push_back(per_tree_outputs(model, row));
  }
  return out;
}

void expect_same_predictions(const Model& a, const Model& b) {
  const Rows rows = test_rows();
  const auto pa = outputs(a, rows), pb = outputs(b, rows);
  ASSERT_EQ(pa.size(), pb.size());
  for (std::size_t r = 0; r < pa.size(); ++r) {
    ASSERT_EQ(pa[r].size(), pb[r].size());
    for (std::size_t t = 0; t < pa[r].size(); ++t) {
      // Comparing bits makes NaN outputs equal to each other and keeps 0.0 apart from -0.0; plain
      // == would get both cases wrong.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(pa[r][t]), std::bit_cast<std::uint64_t>(pb[r][t])) << r << " " << t;
    }
  }
}

TEST(ArtifactPredict, LoadedModelsPredictIdentically) {
  const Model model = full_regressor();
  // The fixture's trees actually route rows to different leaves.
  const auto base = outputs(model, test_rows());
  std::size_t distinct = 0;
  // A row counts when its whole output vector differs from row 0's. More than half must differ,
  // otherwise the round trip would mostly compare identical values.
  for (std::size_t r = 1; r < base.size(); ++r) distinct += base[r] != base[0];
  EXPECT_GT(distinct, base.size() / 2);

  const std::string path = temp_path("predict.json");
  ASSERT_TRUE(save_model_file(model, path));
  expect_same_predictions(model, load_regressor_file(path).value());
  ASSERT_TRUE(save_weights_artifact(model, path));
  expect_same_predictions(model, load_weights_file(path).value());
  expect_same_predictions(model, load_model_text(serialize_model_json(model).value()).value());
  const QuantileRegressorSet set = quantile_set();
  const auto set_back = load_quantile_regressor_set_text(serialize_quantile_regressor_set_json(set).value()).value();
  for (std::size_t i = 0; i < set.models.size(); ++i) expect_same_predictions(set.models[i], set_back.models[i]);

  // Classifier and ranker trees, as models of their own trees.
  const ClassifierModel classifier = full_classifier(3);
  ASSERT_TRUE(save_classifier_model_file(classifier, path));
  const ClassifierModel cback = load_classifier_file(path).value();
  // Each classifier iteration becomes a model of its own trees, with learning rate 1 on both
  // sides, so only the tree outputs are compared.
  for (std::size_t it = 0; it < classifier.trees.size(); ++it) {
    Model a, b;
    a.trees = classifier.trees[it];
    b.trees = cback.trees[it];
    a.learning_rate = b.learning_rate = 1.0;
    expect_same_predictions(a, b);
  }
  const RankerModel ranker = full_ranker();
  ASSERT_TRUE(save_ranker_model_file(ranker, path));
  const RankerModel rback = load_ranker_file(path).value();
  Model a, b;
  a.trees = ranker.trees;
  b.trees = rback.trees;
  // Both sides use the ranker's learning rate, so any difference comes from the trees that were
  // read back.
  a.learning_rate = b.learning_rate = ranker.learning_rate;
  expect_same_predictions(a, b);
}

}  // namespace
}  // namespace ostrel::boosting
