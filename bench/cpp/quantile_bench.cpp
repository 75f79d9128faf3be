// Fits of the non-squared regression losses with default (exact axis)
// splitters: an L1 and a Quantile(0.9) regressor and a 3-level quantile set.
// Prints one line per fit: seconds and the held-out pinball loss.
//
//   bench_quantile_bench [rows] [trees] [reference] [data_out]
//
// rows: training rows (default 20000; as many held out), 20 columns.
// reference: 1 scores every candidate with the per-candidate scorer.
// data_out: writes train/test as u64 rows, u64 cols, rows*cols f64, rows f64
// labels to <data_out>.train.bin / .test.bin for the LightGBM comparison.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/tree/builder/candidates.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// Row-major feature values (rows*cols) and one label per row.
struct Table {
  std::size_t rows = 0, cols = 0;
  std::vector<double> values, labels;
};

// Deterministic for a seed; main uses seed 1 for train and seed 2 for test, so the held-out rows
// are drawn separately.
Table make_table(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  common::SplitMix64 rng(seed);
  Table t{rows, cols, std::vector<double>(rows * cols), std::vector<double>(rows)};
  for (std::size_t i = 0; i < rows; ++i) {
    double* x = &t.values[i * cols];
    // Each feature is 2*next_f64()-1.
    for (std::size_t j = 0; j < cols; ++j) x[j] = rng.next_f64() * 2.0 - 1.0;
    // Skewed, heteroscedastic noise so the quantiles differ from the mean.
    const double u = std::max(rng.next_f64(), 1e-12);
    // The clamp above keeps the log finite, so -log(u) is at most about 27.6. Scaling by 0.5+|x2|
    // makes the spread grow with feature 2.
    const double noise = -std::log(u) * (0.5 + std::fabs(x[2]));
    // Only features 0 to 5 enter the signal; the other 14 of the 20 columns carry no signal.
    t.labels[i] = 3.0 * std::sin(2.0 * x[0]) + 2.0 * x[1] * x[1] + x[3] - x[4] * x[5] + noise;
  }
  return t;
}

// Layout: u64 rows, u64 cols, rows*cols f64 values, then rows f64 labels, all in native byte
// order.
void write_table(const std::string& path, const Table& t) {
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t r = t.rows, c = t.cols;
  out.write(reinterpret_cast<const char*>(&r), 8);
  out.write(reinterpret_cast<const char*>(&c), 8);
  out.write(reinterpret_cast<const char*>(t.values.data()), static_cast<std::streamsize>(t.values.size() * 8));
  out.write(reinterpret_cast<const char*>(t.labels.data()), static_cast<std::streamsize>(t.labels.size() * 8));
}

// Mean pinball loss. Underprediction costs alpha*d and overprediction costs (alpha-1)*d, which is
// positive. At alpha 0.9, y=10 and p=8 give 1.8, while y=8 and p=10 give 0.2. An empty y divides
// by zero.
double pinball(std::span<const double> y, std::span<const double> p, double alpha) {
  double s = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double d = y[i] - p[i];
    s += d >= 0.0 ? alpha * d : (alpha - 1.0) * d;
  }
  return s / static_cast<double>(y.size());
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Prints the message to stderr and exits with status 1.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const std::uint64_t trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  // Only the exact argument "1" selects the per-candidate scorer.
  const bool reference = argc > 3 && std::string(argv[3]) == "1";
  const Table train = make_table(rows, 20, 1), test = make_table(rows, 20, 2);
  if (argc > 4) {
    write_table(std::string(argv[4]) + ".train.bin", train);
    write_table(std::string(argv[4]) + ".test.bin", test);
  }
  // A switch set once before any fit, so every fit below uses the same scan.
  set_fast_scored_axis_scan(!reference);
  auto x_train = dense_matrix_from_parts(train.rows, train.cols, train.values);
  auto x_test = dense_matrix_from_parts(test.rows, test.cols, test.values);
  if (!x_train || !x_test) die("matrix");
  TrainingConfig base = default_training_config();
  base.n_estimators = trees;
  base.max_depth = 6;
  base.learning_rate = 0.1;
  // Every fit and prediction runs inside this pool's run call, and its thread count is printed in
  // the header line.
  auto& pool = common::global_pool();
  std::printf("rows %zu x 20, %llu trees, depth 6, lr 0.1, %zu threads, %s scan\n", rows,
              static_cast<unsigned long long>(trees), pool.threads(), reference ? "reference" : "fast");
  pool.run([&] {
    struct Fit {
      const char* name;
      LossConfig loss;
      double alpha;
    };
    // L1 is scored at alpha 0.5, where pinball loss equals half the mean absolute error.
    const Fit fits[] = {{"l1", L1Loss{}, 0.5}, {"quantile_0.9", QuantileLossConfig{0.9}, 0.9}};
    for (const auto& f : fits) {
      TrainingConfig c = base;
      c.loss = f.loss;
      // The backend is resolved per loss, so a loss that cannot be resolved on cpu stops the run
      // with its error.
      auto config = resolve_training_backend(c, "cpu");
      if (!config) die(config.error().display());
      const auto start = std::chrono::steady_clock::now();
      auto model = fit_regressor(*config, *x_train, train.labels, std::nullopt);
      // Timing stops before prediction, so the printed seconds cover fitting only.
      const double secs = seconds_since(start);
      if (!model) die("fit failed");
      auto pred = predict_regressor(*model, *x_test);
      if (!pred) die(pred.error().display());
      std::printf("%-14s fit %8.3f s  held-out pinball(%.2f) %.5f\n", f.name, secs, f.alpha,
                  pinball(test.labels, *pred, f.alpha));
    }
    const std::vector<double> levels{0.1, 0.5, 0.9};
    const auto start = std::chrono::steady_clock::now();
    // The quantile set starts from base with its own three levels, and its predictions come back
    // one vector per level.
    auto set = fit_quantile_regressor_set(*x_train, train.labels, std::nullopt, base, levels, "cpu");
    const double secs = seconds_since(start);
    if (!set) die(set.error().display());
    auto preds = predict_quantile_regressor_set(*set, *x_test);
    if (!preds) die(preds.error().display());
    std::printf("quantile_set   fit %8.3f s  held-out pinball", secs);
    // Each level's predictions are scored with pinball at that same level.
    for (std::size_t k = 0; k < levels.size(); ++k) std::printf(" %.2f:%.5f", levels[k], pinball(test.labels, (*preds)[k], levels[k]));
    std::printf("\n");
  });
  return 0;
}
