// Driver of bench/neural_panel_bench.py and bench/neural_panel_check.py:
// the native work of the neural panel forecaster, timed in C++.
//
//   bench_neural_panel_driver train FILE
//       FILE: "in out epochs lr decay loss(0-3) seed hidden-count h1 .. hk",
//       then "n", then n lines "inputs.. targets.. weight"; trains with
//       train_panel_mlp and prints the initial then the trained layers, one
//       weight row per line followed by the biases line (%.17g).
//   bench_neural_panel_driver offsets FILE
//       FILE: "k l1 .. lk n r1 .. rn": prints the residual offsets of the
//       levels (residuals sorted here, median interpolated), one per line.
//   bench_neural_panel_driver fit TRAIN FUTURE THREADS ROUNDS HORIZON key=value..
//       TRAIN: CSV "series,day,target,cov.." (day counted from 2020-01-01);
//       FUTURE: the same columns for the forecast days (target ignored), the
//       known-future covariates. Prints "fit SECONDS" and "predict SECONDS"
//       (minimum over ROUNDS), then "series,h,q1,..,qQ" per forecast step.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"
#include "neural/forecasting/neural_panel/trainer.hpp"

namespace {

namespace nn = ostrel::neural;
namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

// Each weight row goes on one line, followed by a line of biases. Every value is printed with 17
// significant digits and a trailing space, so the doubles can be read back exactly.
void print_layers(const std::vector<nn::DenseLayer>& layers) {
  for (const auto& layer : layers) {
    for (const auto& row : layer.weights) {
      for (double v : row) std::printf("%.17g ", v);
      std::printf("\n");
    }
    for (double v : layer.biases) std::printf("%.17g ", v);
    std::printf("\n");
  }
}

// Trains twice with the same seed, config and backend. The first call gets no samples and is
// printed as the initial layers; the second gets the parsed samples.
int train(const char* path) {
  std::ifstream in(path);
  // Fields start at zero, so a short or malformed file leaves the unread counts and settings at 0.
  std::uint64_t input = 0, output = 0, epochs = 0, seed = 0, loss = 0, hidden_count = 0;
  double lr = 0, decay = 0;
  in >> input >> output >> epochs >> lr >> decay >> loss >> seed >> hidden_count;
  std::vector<std::uint64_t> hidden(hidden_count);
  for (auto& h : hidden) in >> h;
  std::size_t n = 0;
  in >> n;
  std::vector<nn::MlpTrainingSample> samples(n);
  for (auto& s : samples) {
    s.input.resize(input);
    s.target.resize(output);
    for (double& v : s.input) in >> v;
    for (double& v : s.target) in >> v;
    in >> s.weight;
  }
  nn::NeuralPanelConfig c;
  c.epochs = epochs;
  c.learning_rate = lr;
  c.weight_decay = decay;
  // The loss number from the file is cast straight to PanelLoss.
  c.loss = static_cast<nn::PanelLoss>(loss);
  const auto cpu = *ostrel::accelerator::resolve_backend_selection("cpu");
  auto initial = nn::train_panel_mlp(input, output, hidden, {}, c, seed, cpu);
  auto trained = nn::train_panel_mlp(input, output, hidden, std::move(samples), c, seed, cpu);
  if (!initial || !trained) return 1;
  print_layers(initial->layers);
  print_layers(trained->layers);
  return 0;
}

// Reads k levels and n residuals, then sorts the residuals so that both the median and the offsets
// are computed from ascending values.
int offsets(const char* path) {
  std::ifstream in(path);
  std::size_t k = 0, n = 0;
  in >> k;
  std::vector<double> levels(k);
  for (double& v : levels) in >> v;
  in >> n;
  std::vector<double> residuals(n);
  for (double& v : residuals) in >> v;
  std::sort(residuals.begin(), residuals.end());
  const double median = nn::interpolated_quantile(residuals, 0.5);
  for (double v : nn::quantile_residual_offsets(levels, residuals, median)) std::printf("%.17g\n", v);
  return 0;
}

// getline emits no empty item after a trailing separator: "a,b," gives {a, b}, while "a,,b" gives
// {a, "", b}.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// Counts days from 2020-01-01, a leap year, so day 366 is 2021-01-01.
DateTime day(long d) { return DateTime::from_civil({2020, 1, 1, 0, 0, 0, 0})->checked_add_seconds(86400L * d).value(); }

// The first line is a header; columns from index 3 onward become covariates named by their header
// entries, and column 2 is the target.
std::vector<fc::ForecastRow> read_rows(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  const auto header = split(line, ',');
  std::vector<fc::ForecastRow> rows;
  while (std::getline(in, line)) {
    const auto f = split(line, ',');
    fc::Covariates cov;
    for (std::size_t j = 3; j < f.size(); ++j) cov[header[j]] = std::strtod(f[j].c_str(), nullptr);
    rows.push_back(fc::new_forecast_row(f[0], day(std::atol(f[1].c_str())), std::strtod(f[2].c_str(), nullptr),
                                        std::move(cov)));
  }
  return rows;
}

// Splits a colon list, so "64:32" gives {64, 32}; empty pieces are skipped, so "64::32" gives the
// same.
std::vector<std::uint64_t> numbers(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& t : split(text, ':'))
    if (!t.empty()) out.push_back(std::strtoull(t.c_str(), nullptr, 10));
  return out;
}

// Builds the training frame, the known-future covariates and the config, then fits and predicts
// ROUNDS times inside one pool.
int fit(int argc, char** argv) {
  auto frame = fc::forecast_frame_with_default_metadata(read_rows(argv[2]), fc::Frequency::Daily);
  if (!frame) {
    std::fprintf(stderr, "%s\n", frame.error().display().c_str());
    return 1;
  }
  nn::KnownFutureCovariates known;
  // The FUTURE target column is ignored. If two rows share a series and day, the later row's
  // covariates replace the earlier ones.
  for (auto& row : read_rows(argv[3])) known[{row.series_id, row.timestamp}] = std::move(row.covariates);
  // THREADS and ROUNDS are raised to at least 1, so 0 or non-numeric text still runs one worker
  // and one round.
  const int threads = std::max(1, std::atoi(argv[4]));
  const int rounds = std::max(1, std::atoi(argv[5]));
  const std::uint64_t horizon = std::strtoull(argv[6], nullptr, 10);
  nn::NeuralPanelConfig c;
  c.backend = *ostrel::accelerator::resolve_backend_selection("cpu");
  for (int i = 7; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    // stoull and stod throw on non-numeric text. Any key not listed makes the function return 2.
    if (key == "n_lags") c.n_lags = std::stoull(value);
    else if (key == "n_forecasts") c.n_forecasts = std::stoull(value);
    else if (key == "ar_layers") c.ar_layers = numbers(value);
    else if (key == "epochs") c.epochs = std::stoull(value);
    else if (key == "learning_rate") c.learning_rate = std::stod(value);
    else if (key == "n_changepoints") c.n_changepoints = std::stoull(value);
    else if (key == "weekly") c.weekly_fourier_order = std::stoull(value);
    else if (key == "yearly") c.yearly_fourier_order = std::stoull(value);
    else if (key == "event") c.events[value] = {0};
    else if (key == "regressor") c.future_regressors[value] = nn::PanelComponentMode::Additive;
    else if (key == "trend_mode") c.trend_mode = *nn::parse_global_local_mode(value);
    else if (key == "seasonality_global_local") c.seasonality_global_local = *nn::parse_global_local_mode(value);
    else if (key == "newer_sample_weight") c.newer_sample_weight = value == "1";
    else if (key == "loss") c.loss = *nn::parse_panel_loss(value);
    else if (key == "quantiles") {
      // A quantiles option replaces the whole list with its colon-separated values instead of
      // adding to it.
      c.quantiles.clear();
      for (const auto& q : split(value, ':')) c.quantiles.push_back(std::stod(q));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  ostrel::common::ThreadPool pool(static_cast<std::size_t>(threads));
  // The model is created once inside the pool and refit every round, so the printed paths come
  // from the last round.
  return pool.run([&]() -> int {
    auto model = nn::new_neural_panel_forecaster(c);
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().display().c_str());
      return 1;
    }
    double fit_best = std::numeric_limits<double>::infinity(), predict_best = fit_best;
    nn::QuantilePaths paths;
    for (int r = 0; r < rounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto done = nn::fit_neural_panel(*model, *frame);
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
      }
      fit_best = std::min(fit_best, spent.count());
      start = std::chrono::steady_clock::now();
      // Only neural_panel_predict_with_known_future is timed; forecast_quantile_paths runs after
      // the clock stops and produces the printed output.
      auto result = nn::neural_panel_predict_with_known_future(*model, horizon, known);
      spent = std::chrono::steady_clock::now() - start;
      auto out = nn::forecast_quantile_paths(*model, horizon, &known);
      if (!result || !out) {
        // Reports the message of whichever call failed, preferring the first prediction call when
        // both failed.
        std::fprintf(stderr, "%s\n", result ? out.error().message.c_str() : result.error().message.c_str());
        return 1;
      }
      predict_best = std::min(predict_best, spent.count());
      paths = std::move(*out);
    }
    std::printf("fit %.6f\npredict %.6f\n", fit_best, predict_best);
    // Writes one line per series and step, with h counted from 1, followed by one value per entry
    // of rows[h].
    for (const auto& [id, rows] : paths)
      for (std::size_t h = 0; h < rows.size(); ++h) {
        std::printf("%s,%zu", id.c_str(), h + 1);
        for (double v : rows[h]) std::printf(",%.17g", v);
        std::printf("\n");
      }
    return 0;
  });
}

}  // namespace

// Picks a mode from the first argument; fit needs at least six arguments after the program name,
// and anything else exits with code 2.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "train") return train(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "offsets") return offsets(argv[2]);
  if (argc >= 7 && std::string(argv[1]) == "fit") return fit(argc, argv);
  std::fprintf(stderr, "usage: %s train FILE | fit TRAIN FUTURE THREADS ROUNDS HORIZON key=value..\n", argv[0]);
  return 2;
}
