// Prediction throughput of a flattened ensemble: 500 depth-6 axis trees over
// 1M rows x 20 features, on one thread and on every thread, with the
// recursive tree walk on a sample for comparison.
#include <chrono>
#include <cstdio>
#include <random>

#include "common/pool.hpp"
#include "core/tree/evaluate.hpp"

using namespace ostrel;
using namespace ostrel::core;

namespace {

Node full_tree(std::mt19937_64& rng, int depth, std::size_t cols) {
  std::normal_distribution<double> n(0.0, 1.0);
  if (depth == 0) return LeafNode{n(rng), 1.0, 0.0};
  Node l = full_tree(rng, depth - 1, cols);
  Node r = full_tree(rng, depth - 1, cols);
  return BranchNode{AxisSplit{rng() % cols, n(rng) * 0.8, true}, std::move(l), std::move(r), 0.0, 2.0};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::size_t rows = 1'000'000, cols = 20, trees = 500;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<double> values(rows * cols);
  for (auto& v : values) v = n(rng);
  auto matrix = *dense_matrix_from_parts(rows, cols, std::move(values));

  std::vector<Tree> model_trees;
  std::vector<std::vector<FlatTreeNode>> flats;
  for (std::size_t t = 0; t < trees; ++t) {
    model_trees.push_back(Tree{full_tree(rng, 6, cols)});
    flats.push_back(*flatten_tree(model_trees.back()));
  }
  const FlatTreeEnsemble ensemble(std::move(flats), 0.5, 0.05, PredictionTransform::Identity);

  std::vector<double> out;
  const std::size_t all = common::processor_count();
  for (std::size_t threads : {std::size_t{1}, all}) {
    common::ThreadPool pool(threads);
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      pool.run([&] { out = predict_flat_ensemble(ensemble, matrix); });
      best = std::min(best, seconds_since(t0));
    }
    std::printf("flat ensemble, %2zu thread(s): %.3f s, %.3g rows/s, %.3g rows/s per core\n", threads, best,
                rows / best, rows / best / static_cast<double>(threads));
  }

  // The recursive walk over the same trees, single thread, on a sample.
  const std::size_t sample = 50'000;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t mismatches = 0;
  for (std::size_t r = 0; r < sample; ++r) {
    double s = 0.5;
    for (const auto& t : model_trees) s += 0.05 * predict_node_matrix_row(t.root, matrix, r);
    mismatches += s != out[r];
  }
  const double walk = seconds_since(t0);
  std::printf("tree walk,      1 thread(s): %.3g rows/s per core (flat/walk results differing: %zu)\n", sample / walk,
              mismatches);
  return mismatches == 0 ? 0 : 1;
}
