// Prediction throughput of a flattened ensemble: 500 depth-6 axis trees over
// 1M rows x 20 features, on one thread and on every thread, with the
// recursive tree walk on a sample for comparison.
//
// With arguments (MODEL DATA OUT ROWS COLS [THREADS]), used by bench/predict_bench.py: reads an
// ensemble exported from a peer library (text: tree count, then per tree the
// node count and one "is_leaf feature threshold left right value" line per
// node) and a row-major float64 file of ROWS x COLS (optional THREADS), times the prediction on
// one thread and on every thread, and writes the predictions as float64.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "common/pool.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/tree/evaluate.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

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

int run_external(const char* model_path, const char* data_path, const char* out_path, std::size_t rows,
                 std::size_t cols, std::size_t all_threads) {
  std::ifstream model(model_path);
  std::size_t tree_count = 0;
  model >> tree_count;
  std::vector<std::vector<FlatTreeNode>> trees(tree_count);
  for (auto& tree : trees) {
    std::size_t nodes = 0;
    model >> nodes;
    tree.resize(nodes);
    for (auto& n : tree) {
      int leaf = 0;
      std::string threshold, value;
      model >> leaf >> n.feature >> threshold >> n.left >> n.right >> value;
      n.is_leaf = leaf != 0;
      n.threshold = std::strtod(threshold.c_str(), nullptr);
      n.value = std::strtod(value.c_str(), nullptr);
    }
  }
  if (!model) {
    std::fprintf(stderr, "cannot read %s\n", model_path);
    return 2;
  }
  std::vector<double> values(rows * cols);
  std::FILE* f = std::fopen(data_path, "rb");
  if (f == nullptr || std::fread(values.data(), sizeof(double), values.size(), f) != values.size()) {
    std::fprintf(stderr, "cannot read %s\n", data_path);
    return 2;
  }
  std::fclose(f);
  auto matrix = *dense_matrix_from_parts(rows, cols, std::move(values));
  const FlatTreeEnsemble ensemble(std::move(trees), 0.0, 1.0, PredictionTransform::Identity);
  std::vector<double> out;
  for (std::size_t threads : {std::size_t{1}, all_threads}) {
    common::ThreadPool pool(threads);
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      pool.run([&] { out = predict_flat_ensemble(ensemble, matrix); });
      best = std::min(best, seconds_since(t0));
    }
    std::printf("threads=%zu seconds=%.6f\n", threads, best);
  }
  std::FILE* o = std::fopen(out_path, "wb");
  if (o == nullptr || std::fwrite(out.data(), sizeof(double), out.size(), o) != out.size() || std::fclose(o) != 0) {
    std::fprintf(stderr, "cannot write %s\n", out_path);
    return 2;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 || argc == 7) {
    const std::size_t threads = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : common::processor_count();
    return run_external(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                        std::strtoull(argv[5], nullptr, 10), std::max<std::size_t>(threads, 1));
  }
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
