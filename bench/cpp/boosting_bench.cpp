// Fits and predicts one boosting task on data files written by
// bench/boosting_bench.py and reports the timings as one JSON line.
//
//   bench_boosting_bench <regression|binary|multiclass> train.bin test.bin predictions.bin
//                        [trees lr depth min_leaf bins]
//
// Data file: u64 rows, u64 cols, rows*cols f64 (row-major), rows f64 labels.
// Predictions: rows * width f64 (regression and binary: 1 column, the value or
// the probability of class 1; multiclass: one probability per class).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "boosting/booster/classifier.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/profile/fit_profile.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

namespace {

// One data file in memory: features stored row-major, plus one label per row.
struct Table {
  std::uint64_t rows = 0, cols = 0;
  std::vector<double> values, labels;
};

// Reads u64 rows, u64 cols, then rows*cols feature doubles and rows labels, all in native byte
// order. For rows 3 and cols 2 that is 16 + 48 + 24 = 88 bytes. Any short read exits with status
// 2.
Table read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Table t;
  in.read(reinterpret_cast<char*>(&t.rows), 8);
  in.read(reinterpret_cast<char*>(&t.cols), 8);
  t.values.resize(t.rows * t.cols);
  t.labels.resize(t.rows);
  in.read(reinterpret_cast<char*>(t.values.data()), static_cast<std::streamsize>(t.values.size() * 8));
  in.read(reinterpret_cast<char*>(t.labels.data()), static_cast<std::streamsize>(t.labels.size() * 8));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return t;
}

// Raw native f64 values, row-major, with no header.
void write_predictions(const char* path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than four operands exits with status 1.
  if (argc < 5) die("usage: bench_boosting_bench <regression|binary|multiclass> train.bin test.bin out.bin [trees lr depth min_leaf bins]");
  const std::string task = argv[1];
  // The tuning arguments are positional, so setting a later one needs all earlier ones. Defaults
  // are 100 trees, rate 0.05, depth 6, 20 rows per leaf and 255 bins; non-numeric text parses as
  // 0.
  const std::uint64_t trees = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 100;
  const double lr = argc > 6 ? std::strtod(argv[6], nullptr) : 0.05;
  const std::uint64_t depth = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 6;
  const std::uint64_t min_leaf = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 20;
  const std::uint64_t bins = argc > 9 ? std::strtoull(argv[9], nullptr, 10) : 255;

  Table train = read_table(argv[2]);
  Table test = read_table(argv[3]);
  // Training values are moved into the matrix, but test values are copied, because test.values is
  // passed again to the regression prediction.
  auto x_train = dense_matrix_from_parts(train.rows, train.cols, std::move(train.values));
  auto x_test = dense_matrix_from_parts(test.rows, test.cols, test.values);
  if (!x_train || !x_test) die("bad matrix");

  double fit_s = 0, predict_s = 0, last_train_metric = 0;
  std::vector<double> predictions;
  auto& pool = common::global_pool();
  // Both fit and predict run inside the global pool; its thread count is reported in the JSON
  // line.
  pool.run([&] {
    if (task == "regression") {
      TrainingConfig c = default_training_config();
      c.n_estimators = trees;
      c.learning_rate = lr;
      c.max_depth = depth;
      c.min_samples_leaf = min_leaf;
      c.min_gain = 0.0;
      c.splitters = {AxisHistogramSplitter{bins}};
      // fit_s also counts resolving the training configuration for the CPU backend.
      auto t0 = std::chrono::steady_clock::now();
      auto config = resolve_training_backend(c, "cpu");
      if (!config) die(config.error().display());
      auto model = fit_regressor(*config, *x_train, train.labels, std::nullopt);
      fit_s = seconds_since(t0);
      if (!model) die(model.error().display());
      // An empty training history reports 0 as the training metric.
      last_train_metric = model->training_history.empty() ? 0.0 : model->training_history.back().value;
      auto t1 = std::chrono::steady_clock::now();
      // Regression prediction reads the raw test arrays, not x_test.
      auto p = predict_regressor_arrays(*model, PredictionArrays{test.rows, test.cols, test.values, {}, {}});
      predict_s = seconds_since(t1);
      if (!p) die(p.error().display());
      predictions = std::move(*p);
    } else {
      ClassifierTrainingConfigMetadata c;
      c.objective = task == "binary" ? ClassifierObjective::BinaryLogLoss : ClassifierObjective::MulticlassLogLoss;
      c.n_estimators = trees;
      c.learning_rate = lr;
      c.max_depth = depth;
      c.min_samples_leaf = min_leaf;
      c.min_gain = 0.0;
      c.splitters = {AxisHistogramSplitter{bins}};
      auto t0 = std::chrono::steady_clock::now();
      auto config = resolve_classifier_backend(c, "cpu");
      if (!config) die(config.error().display());
      auto model = fit_classifier(*config, *x_train, train.labels, std::nullopt);
      fit_s = seconds_since(t0);
      if (!model) die(model.error().display());
      last_train_metric = model->training_history.back().value;
      auto t1 = std::chrono::steady_clock::now();
      // Returns one row of class probabilities per test row.
      auto p = predict_classifier_proba(*model, *x_test);
      predict_s = seconds_since(t1);
      if (!p) die(p.error().display());
      // Binary keeps only column 1, the probability of class 1; multiclass appends every
      // probability, giving a row-major rows x classes file.
      for (const auto& row : *p) {
        if (task == "binary") predictions.push_back(row[1]);
        else predictions.insert(predictions.end(), row.begin(), row.end());
      }
    }
  });
  write_predictions(argv[4], predictions);
  // One JSON line with both timings in seconds, the last training metric and the pool's thread
  // count.
  std::printf("{\"fit_s\": %.6f, \"predict_s\": %.6f, \"train_metric\": %.9g, \"threads\": %zu}\n", fit_s, predict_s,
              last_train_metric, pool.threads());
  return 0;
}
