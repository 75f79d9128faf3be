// Tree builder throughput: boosting-style growth of depth-6 trees on
// squared-error residuals over 1M x 50 synthetic rows with 255 histogram
// bins, on 1 thread and on every core.
//
//   bench_tree_bench [rows] [cols] [trees] [threads]   (threads: only that count)
//   bench_tree_bench --data FILE [trees] [threads]      (rows, cols as u64, then
//       rows*cols f64 row-major values and rows f64 targets: bench/tree_bench.py)
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "boosting/tree/builder/builder.hpp"

using namespace ostrel;

namespace {

// Rows whose bin ids a tree's histograms read: the root, then the smaller
// child of every split whose children still split (depth <= 4 here).
double histogram_rows(const boosting::Node& node, std::size_t depth) {
  const auto* b = std::get_if<boosting::BranchNode>(&node.variant());
  if (b == nullptr || depth > 4) return 0.0;
  const double l = boosting::node_cover(*b->left), r = boosting::node_cover(*b->right);
  return std::min(l, r) + histogram_rows(*b->left, depth + 1) + histogram_rows(*b->right, depth + 1);
}

struct Run {
  double rows_per_tree = 0.0;
  double context_seconds = 0.0;
  double seconds_per_tree = 0.0;
  double train_mse = 0.0;
  std::uint64_t checksum = 0;  // FNV-1a of the final predictions' bits
};

Run run(std::size_t threads, const boosting::DenseMatrix& matrix, const std::vector<double>& target, std::size_t trees) {
  common::ThreadPool pool(threads);
  return pool.run([&] {
    boosting::TrainingConfig config = boosting::default_training_config();
    config.max_depth = 6;
    config.min_samples_leaf = 20;
    // OSTREL_TREE_BENCH_EXACT set: the exact presorted search instead.
    config.splitters = {boosting::AxisHistogramSplitter{255}};
    if (std::getenv("OSTREL_TREE_BENCH_EXACT") != nullptr) config.splitters = {boosting::AxisSplitter{}};
    const auto t0 = std::chrono::steady_clock::now();
    const boosting::SplitContext context = boosting::prepare_split_context(matrix, config.splitters);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t n = matrix.rows();
    std::vector<double> pred(n, 0.0), residual(n), w(n, 1.0);
    // OSTREL_TREE_BENCH_WEIGHTED set: uneven row weights instead of unit ones.
    if (std::getenv("OSTREL_TREE_BENCH_WEIGHTED") != nullptr) {
      for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 + 0.25 * static_cast<double>(i % 7);
    }
    double rows_read = 0.0;
    // Row lists and leaf outputs kept from tree to tree, as the booster keeps them.
    boosting::GrowthBuffers buffers;
    std::vector<double> out(n);
    for (std::size_t t = 0; t < trees; ++t) {
      // Residuals and predictions are updated in parallel, as a booster does.
      common::parallel_blocks(n, 65536, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) residual[i] = target[i] - pred[i];
      });
      const boosting::Tree tree = boosting::grow_tree_into(config, matrix, residual, w, context, out, buffers);
      rows_read += static_cast<double>(n) + histogram_rows(tree.root, 0);
      common::parallel_blocks(n, 65536, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) pred[i] += 0.1 * out[i];
      });
    }
    const auto t2 = std::chrono::steady_clock::now();
    double mse = 0.0;
    for (std::size_t i = 0; i < n; ++i) mse += (target[i] - pred[i]) * (target[i] - pred[i]);
    Run r;
    r.context_seconds = std::chrono::duration<double>(t1 - t0).count();
    // Includes the residual and prediction updates (a small share).
    r.seconds_per_tree = std::chrono::duration<double>(t2 - t1).count() / static_cast<double>(trees);
    r.train_mse = mse / static_cast<double>(n);
    r.checksum = 0xcbf29ce484222325ULL;
    for (double p : pred) {
      std::uint64_t bits;
      std::memcpy(&bits, &p, sizeof(bits));
      r.checksum = (r.checksum ^ bits) * 0x100000001b3ULL;
    }
    r.rows_per_tree = rows_read / static_cast<double>(trees);
    return r;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1000000, cols = 50, trees = 100;
  std::vector<double> values, target;
  std::size_t only_threads = 0;
  if (argc > 2 && std::strcmp(argv[1], "--data") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    std::uint64_t head[2] = {0, 0};
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    rows = head[0];
    cols = head[1];
    values.resize(rows * cols);
    target.resize(rows);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    in.read(reinterpret_cast<char*>(target.data()), static_cast<std::streamsize>(target.size() * sizeof(double)));
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    if (argc > 3) trees = std::strtoull(argv[3], nullptr, 10);
    if (argc > 4) only_threads = std::strtoull(argv[4], nullptr, 10);
  } else {
    if (argc > 4) only_threads = std::strtoull(argv[4], nullptr, 10);
    if (argc > 1) rows = std::strtoull(argv[1], nullptr, 10);
    if (argc > 2) cols = std::strtoull(argv[2], nullptr, 10);
    if (argc > 3) trees = std::strtoull(argv[3], nullptr, 10);
    common::SplitMix64 rng(42);
    values.resize(rows * cols);
    for (double& v : values) v = rng.next_f64() * 2.0 - 1.0;
    target.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* x = values.data() + r * cols;
      target[r] = 2.0 * x[0] + std::sin(3.0 * x[1]) + x[2] * x[3] + (x[4] > 0.2 ? 1.0 : 0.0) +
                  0.1 * (rng.next_f64() - 0.5);
    }
  }
  auto matrix = boosting::dense_matrix_from_parts(rows, cols, std::move(values));
  if (!matrix) {
    std::fprintf(stderr, "%s\n", matrix.error().display().c_str());
    return 1;
  }
  const std::size_t all = common::processor_count();
  std::printf("tree_bench: %zu rows x %zu cols, %zu trees, depth 6, 255 bins\n", rows, cols, trees);
  if (only_threads > 0) {
    const std::size_t only = only_threads;
    const Run r = run(only, *matrix, target, trees);
    std::printf("threads=%-3zu context %.3f s  per tree %.4f s  train mse %.5f  histogram rows/tree %.0f  checksum %016llx\n",
                only, r.context_seconds, r.seconds_per_tree, r.train_mse, r.rows_per_tree,
                static_cast<unsigned long long>(r.checksum));
    return 0;
  }
  const Run one = run(1, *matrix, target, trees);
  std::printf("threads=1   context %.3f s  per tree %.4f s  train mse %.5f\n", one.context_seconds,
              one.seconds_per_tree, one.train_mse);
  const Run many = run(all, *matrix, target, trees);
  std::printf("threads=%-3zu context %.3f s  per tree %.4f s  train mse %.5f\n", all, many.context_seconds,
              many.seconds_per_tree, many.train_mse);
  std::printf("scaling 1 -> %zu threads: %.2fx (identical predictions: %s, checksum %016llx)\n", all,
              one.seconds_per_tree / many.seconds_per_tree, one.checksum == many.checksum ? "yes" : "no",
              static_cast<unsigned long long>(one.checksum));
  return 0;
}
