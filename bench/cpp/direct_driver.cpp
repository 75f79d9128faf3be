// Driver of bench/direct_forecast_bench.py: fits one multi-horizon lag
// strategy on a binary panel and forecasts, in its own process.
//
//   bench_direct_driver MODEL FILE OUT H LAGS MEANS
//     MODEL: direct (one booster per horizon, fit horizon H), rectified
//            (recursive base plus per-horizon rectifiers, fit horizon H) or
//            lag_plus (recursive lag forecaster with holdout corrections,
//            shrinkage 4, objective rmse)
//     FILE:  int64 series, int64 length, int64 frequency (0 daily, 1 weekly),
//            int64 first timestamp (unix seconds), then f64 values[series*length]
//     LAGS, MEANS: comma-separated lags and rolling-mean windows
//   Features: those lags and windows, day of week and month. Booster: 100
//   trees, rate 0.05, depth 6, 20 rows per leaf, 255 histogram bins. Prints
//   "fit+predict seconds, fit seconds, resident MiB before the fit, peak
//   resident MiB"; writes the forecasts (f64, series-major) to OUT.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/direct/lag_plus.hpp"
#include "forecast/direct/rectified_forecaster.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

std::vector<std::uint64_t> parse_numbers(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

[[noreturn]] void stop(const std::string& message) {
  std::cerr << message << '\n';
  std::exit(1);
}

// VmRSS or VmHWM of this process in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0.0;
}

template <class F>
fc::CoreResult<fc::ForecastResult> fit_and_predict(F& forecaster, const fc::ForecastFrame& frame,
                                                   std::uint64_t horizon, double& fit_seconds) {
  const auto start = std::chrono::steady_clock::now();
  if (auto ok = forecaster.fit(frame); !ok) return std::unexpected(ok.error());
  fit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return forecaster.predict(horizon);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) stop("usage: bench_direct_driver MODEL FILE OUT H LAGS MEANS");
  const std::string model = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::int64_t header[4] = {};
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  const auto series = static_cast<std::size_t>(header[0]);
  const auto length = static_cast<std::size_t>(header[1]);
  const auto frequency = header[2] == 0 ? fc::Frequency::Daily : fc::Frequency::Weekly;
  const std::int64_t step = header[2] == 0 ? 86400 : 604800;
  std::vector<double> values(series * length);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) stop("short panel file");
  const std::uint64_t horizon = std::stoull(argv[4]);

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
  if (!frame) stop(frame.error().display());
  std::vector<double>().swap(values);

  fc::LagFeatureConfig config;
  config.lags = parse_numbers(argv[5]);
  config.rolling_mean_windows = parse_numbers(argv[6]);
  config.calendar_features = {fc::CalendarFeature::of(fc::CalendarFeature::Kind::DayOfWeek),
                              fc::CalendarFeature::of(fc::CalendarFeature::Kind::Month)};
  auto training = ostrel::boosting::default_training_config();
  training.n_estimators = 100;
  training.learning_rate = 0.05;
  training.max_depth = 6;
  training.min_samples_leaf = 20;
  training.splitters = {ostrel::boosting::AxisHistogramSplitter{255}};

  const double resident_before = status_mib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  double fit_seconds = 0.0;
  fc::CoreResult<fc::ForecastResult> result = ostrel::boosting::invalid_input("unknown model " + model);
  if (model == "direct") {
    auto f = fc::new_direct_forecaster(config, training, "cpu", horizon);
    if (!f) stop(f.error().display());
    result = fit_and_predict(*f, *frame, horizon, fit_seconds);
  } else if (model == "rectified") {
    auto f = fc::new_rectified_recursive_forecaster(config, training, "cpu", horizon);
    if (!f) stop(f.error().display());
    result = fit_and_predict(*f, *frame, horizon, fit_seconds);
  } else if (model == "lag_plus") {
    fc::LagPlusConfig plus;
    plus.target_mode = fc::LagTargetMode::level();
    plus.training = training;
    plus.lag_config = config;
    plus.backend = "cpu";
    auto f = fc::new_lag_plus(plus);
    if (!f) stop(f.error().display());
    result = fit_and_predict(*f, *frame, horizon, fit_seconds);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) stop(result.error().display());

  std::vector<double> forecasts;
  forecasts.reserve(result->predictions.size());
  for (const auto& p : result->predictions) forecasts.push_back(p.mean);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(forecasts.data()),
            static_cast<std::streamsize>(forecasts.size() * sizeof(double)));
  std::printf("%.6f %.6f %.1f %.1f\n", seconds, fit_seconds, resident_before, status_mib("VmHWM"));
  return 0;
}
