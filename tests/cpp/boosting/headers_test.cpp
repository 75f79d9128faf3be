// Every public header of the core area compiles on its own and together.
#include "boosting/config/training_config.hpp"
#include "boosting/explain/tree_shap_json.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/encoding/categorical_encoder.hpp"
#include "boosting/error.hpp"
#include "boosting/explain/tree_shap.hpp"
#include "boosting/linear/linear_leaf.hpp"
#include "boosting/loss/regression_loss.hpp"
#include "boosting/model/model.hpp"
#include "boosting/objectives/objective.hpp"
#include "boosting/objectives/ranking.hpp"
#include "boosting/profile/fit_profile.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/tree/node.hpp"

#include <gtest/gtest.h>

namespace ostrel::boosting {
namespace {

// Each error kind adds its own prefix to the message in display, except invalid_argument.
TEST(CoreError, DisplayPrefixes) {
  EXPECT_EQ(CoreError::invalid_input("x").display(), "invalid input: x");
  EXPECT_EQ(CoreError::io(std::make_error_code(std::errc::permission_denied), "denied").display(),
            "model IO error: denied");
  EXPECT_EQ(CoreError::serialization("bad").display(), "serialization error: bad");
  // An argument refusal is shown as its message alone.
  EXPECT_EQ(CoreError::invalid_argument("learning_rate must be positive and finite").display(),
            "learning_rate must be positive and finite");
  // debug shows the kind name and the message quoted, with inner quotes escaped.
  EXPECT_EQ(CoreError::invalid_input("a \"b\"").debug(), "InvalidInput(\"a \\\"b\\\"\")");
}

// Modifying the copy's left leaf must leave the original's leaf at 1.0, which shows the copy owns
// separate child nodes.
TEST(TreeValues, CopyIsDeepAndEqual) {
  Split fuzzy = FuzzySplit{Split{AxisSplit{2, 0.5, true}}, 0.25, FuzzyKernel::Gaussian};
  Node tree = BranchNode{fuzzy, Node{LeafNode{1.0, 3.0, 0.0}}, Node{LeafNode{2.0, 4.0, 0.0}}, 0.1, 7.0};
  Node copy = tree;
  EXPECT_EQ(copy, tree);
  std::get<LeafNode>(*std::get<BranchNode>(copy).left).value = 9.0;
  EXPECT_NE(copy, tree);
  EXPECT_EQ(std::get<LeafNode>(*std::get<BranchNode>(tree).left).value, 1.0);
  // The fuzzy split reaches its base split through a dereference.
  EXPECT_EQ(std::get<AxisSplit>(*std::get<FuzzySplit>(std::get<BranchNode>(tree).split).base).feature, 2u);
  // The index is FuzzySplit's position among Split's alternatives, so reordering that variant
  // changes it.
  EXPECT_EQ(fuzzy.index(), 6u);
}

}  // namespace
}  // namespace ostrel::boosting
