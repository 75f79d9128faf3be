// Trees as deep as they have rows: growth, freeing, flattening and TreeSHAP
// must not need a thread stack that grows with the depth. Each case runs on
// a thread with a small stack, where recursion over the depth would overflow.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "boosting/explain/tree_shap.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "common/pool.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// A stack far smaller than the tree is deep: 256 KiB (sanitizer builds keep
// much larger frames, so they get 2 MiB; the deep chains below still need
// far more than that with recursion over depth).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 2048 * 1024;
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif

// Runs f on a fresh thread with a small stack.
void on_small_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::size_t max_depth(const Node& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (const auto* b = std::get_if<BranchNode>(&n->variant())) {
      stack.emplace_back(b->left.get(), d + 1);
      stack.emplace_back(b->right.get(), d + 1);
    }
  }
  return deepest;
}

// x <= i + 0.5 goes to leaf i, larger x on down the chain; the last leaf is
// `depth`. Every leaf covers one unit of weight.
Node chain_tree(std::size_t depth) {
  Node node(LeafNode{static_cast<double>(depth), 1.0, 0.0});
  for (std::size_t i = depth; i-- > 0;) {
    const double cover = static_cast<double>(depth - i + 1);
    node = Node(BranchNode{Split(AxisSplit{0, static_cast<double>(i) + 0.5, true}),
                           Box<Node>(LeafNode{static_cast<double>(i), 1.0, 0.0}), Box<Node>(std::move(node)), 1.0,
                           cover});
  }
  return node;
}

}  // namespace

TEST(DeepTree, GrowthOfAChainAsDeepAsTheRows) {
  // One feature; each target is four times the one before, so the best split always
  // cuts off the largest row and the tree is a chain of rows - 1 branches.
  constexpr std::size_t n = 250;
  std::vector<double> x(n), y(n), w(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = std::ldexp(1.0, 2 * static_cast<int>(i));
  }
  const DenseMatrix matrix = dense_matrix_from_parts(n, 1, std::move(x)).value();
  TrainingConfig c = default_training_config();
  c.max_depth = 1'000'000;
  c.min_samples_leaf = 1;
  for (const auto& splitters : {std::vector<SplitterKind>{AutoSplitter{}},
                                std::vector<SplitterKind>{AxisHistogramSplitter{1024}}}) {
    c.splitters = splitters;
    const SplitContext ctx = prepare_split_context(matrix, c.splitters);
    std::size_t depth = 0;
    on_small_stack([&] {
      common::ThreadPool pool(1);
      pool.run([&] {
        const Tree tree = grow_tree(c, matrix, y, w, ctx);
        depth = max_depth(tree.root);
      });
    });
    EXPECT_EQ(depth, n - 1);
  }
}

TEST(DeepTree, FreeFlattenAndExplainAVeryDeepChain) {
  constexpr std::size_t depth = 200'000;
  on_small_stack([&] {
    Model model;
    model.learning_rate = 1.0;
    model.feature_count = 1;
    model.trees.push_back(Tree{chain_tree(depth)});
    ASSERT_EQ(max_depth(model.trees[0].root), depth);

    const auto flat = flatten_tree(model.trees[0]);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->size(), 2 * depth + 1);
    const FlatTreeEnsemble ens({*flat}, 0.0, 1.0, PredictionTransform::Identity);
    const std::vector<double> rows = {-3.0, 7.2, 1e9};
    EXPECT_EQ(predict_flat_ensemble_values(ens, 3, 1, rows), (std::vector<double>{0.0, 7.0, double(depth)}));

    const auto exported = tree_shap_export(model.trees[0], 1.0);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->children_left[0], 1);
    EXPECT_EQ(exported->children_right[0], 2);
    EXPECT_EQ(exported->children_default[0], 1);

    // One feature: its contribution is the prediction minus the expected value.
    const auto expected = expected_tree_value(model.trees[0].root);
    ASSERT_TRUE(expected);
    const auto phi = predict_feature_contributions(model, 1, 1, std::vector<double>{7.2});
    ASSERT_TRUE(phi);
    EXPECT_DOUBLE_EQ((*phi)[0][1], *expected);
    EXPECT_NEAR((*phi)[0][0] + (*phi)[0][1], 7.0, 1e-6);
    model.trees.clear();  // frees the chain on this small stack
  });
}
