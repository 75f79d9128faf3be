// Driver of bench/lag_forecast_bench.py: fits the recursive lag forecaster on
// a binary panel and forecasts, in its own process.
//
//   bench_lag_driver FILE OUT H ROUNDS LAGS MEANS
//     FILE: int64 series, int64 length, int64 frequency (0 daily, 1 weekly),
//           int64 first timestamp (unix seconds), then f64 values[series*length]
//     LAGS, MEANS: comma-separated lags and rolling-mean windows
//   Features: those lags and windows, day of week and month. Booster: 100
//   trees, rate 0.05, depth 6, 20 rows per leaf, 255 histogram bins. Fits and
//   predicts H steps ROUNDS times; prints the minimum seconds of fit +
//   predict, then the fit-only minimum; writes the forecasts (f64,
//   series-major) to OUT.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/lag/lag_forecaster.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

std::vector<std::uint64_t> parse_list(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << '\n';
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) fail("usage: bench_lag_driver FILE OUT H ROUNDS LAGS MEANS");
  std::ifstream in(argv[1], std::ios::binary);
  std::int64_t header[4] = {};
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  const auto series = static_cast<std::size_t>(header[0]);
  const auto length = static_cast<std::size_t>(header[1]);
  const auto frequency = header[2] == 0 ? fc::Frequency::Daily : fc::Frequency::Weekly;
  const std::int64_t step = header[2] == 0 ? 86400 : 604800;
  std::vector<double> values(series * length);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) fail("short panel file");
  const std::uint64_t horizon = std::stoull(argv[3]);
  const int rounds = std::atoi(argv[4]);

  std::vector<fc::ForecastRow> rows;
  rows.reserve(values.size());
  for (std::size_t s = 0; s < series; ++s) {
    char id[32];
    std::snprintf(id, sizeof(id), "s%06zu", s);
    for (std::size_t t = 0; t < length; ++t)
      rows.push_back({id, *DateTime::from_unix(header[3] + static_cast<std::int64_t>(t) * step),
                      values[s * length + t], {}});
  }
  auto frame = fc::new_forecast_frame(std::move(rows), frequency, {});
  if (!frame) fail(frame.error().display());

  fc::LagFeatureConfig config;
  config.lags = parse_list(argv[5]);
  config.rolling_mean_windows = parse_list(argv[6]);
  config.calendar_features = {fc::CalendarFeature::of(fc::CalendarFeature::Kind::DayOfWeek),
                              fc::CalendarFeature::of(fc::CalendarFeature::Kind::Month)};
  auto training = ostrel::boosting::default_training_config();
  training.n_estimators = 100;
  training.learning_rate = 0.05;
  training.max_depth = 6;
  training.min_samples_leaf = 20;
  training.splitters = {ostrel::boosting::AxisHistogramSplitter{255}};

  double best = std::numeric_limits<double>::infinity();
  double best_fit = best;
  std::vector<double> forecasts;
  for (int r = 0; r < rounds; ++r) {
    auto forecaster = fc::new_lag_forecaster(config, training, fc::LagTargetMode::level(), std::nullopt, "cpu");
    if (!forecaster) fail(forecaster.error().display());
    const auto start = std::chrono::steady_clock::now();
    if (auto ok = forecaster->fit(*frame); !ok) fail(ok.error().display());
    const auto fitted = std::chrono::steady_clock::now();
    auto result = forecaster->predict(horizon);
    const auto end = std::chrono::steady_clock::now();
    if (!result) fail(result.error().display());
    best = std::min(best, std::chrono::duration<double>(end - start).count());
    best_fit = std::min(best_fit, std::chrono::duration<double>(fitted - start).count());
    forecasts.clear();
    for (const auto& p : result->predictions) forecasts.push_back(p.mean);
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(forecasts.data()), static_cast<std::streamsize>(forecasts.size() * sizeof(double)));
  std::printf("%.6f %.6f\n", best, best_fit);
  return 0;
}
