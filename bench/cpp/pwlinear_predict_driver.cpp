// Driver of bench/pwlinear_predict_reference.py and
// bench/pwlinear_predict_bench.py: the piecewise forecaster's prediction in
// its own process.
//
//   bench_pwlinear_predict_driver reference
//       -> the values of the cross-check fixture (linear, flat, logistic
//          growth; steps 1..3), whitespace separated, in the order of the
//          NumPy table
//   bench_pwlinear_predict_driver bench SERIES THREADS REPEATS
//       SERIES synthetic fitted series (bench_series below, mirrored in
//       bench/pwlinear_predict_bench.py), horizon 30, 1000 samples, interval
//       levels 0.8, 0.95, 0.5 and the quantiles at their six bounds
//       (0.025 0.1 0.25 0.75 0.9 0.975); REPEATS timed rounds
//       after a warm-up; prints "predict SECONDS CHECKSUM",
//       "quantiles SECONDS CHECKSUM" (the value tree) and
//       "quantiles_json SECONDS BYTES" (the text Python's quantiles_json
//       returns) with the minimum seconds
//   bench_pwlinear_predict_driver dump SERIES
//       -> the predictions, interval bounds and quantiles of every series
//          at steps 1, 15 and 30, one line per step, for the bench's
//          agreement check
//   bench_pwlinear_predict_driver coverage FILE HORIZON
//       FILE: int64 series, int64 length, f64 targets[series*length], daily
//       rows from 2024-01-01; fits them all with the default configuration,
//       1000 samples and interval levels 0.8, 0.95, then prints one line per
//       prediction: series index, horizon, lower/upper 0.8, lower/upper 0.95
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/pool.hpp"

#include "../../tests/cpp/forecast/pwlinear_predict_fixture.hpp"

using namespace ostrel::forecast;

namespace {

int print_reference() {
  for (const auto g : {PiecewiseLinearGrowth::Linear, PiecewiseLinearGrowth::Flat, PiecewiseLinearGrowth::Logistic}) {
    const auto values = reference::piecewise_reference_values(g);
    if (values.empty()) {
      std::fprintf(stderr, "fixture failed\n");
      return 1;
    }
    for (const auto& step : values) {
      for (double v : step) fmt::print("{} ", v);
      fmt::print("\n");
    }
  }
  return 0;
}

constexpr std::uint64_t kHorizon = 30;
const std::vector<double> kBenchQuantiles = {0.025, 0.1, 0.25, 0.75, 0.9, 0.975};

// Series k: 365 daily rows from 2024-01-01, five changepoints, weekly order 3.
PiecewiseLinearSeasonalForecaster bench_forecaster(std::size_t count) {
  PiecewiseLinearSeasonalConfig c;
  c.changepoints = 5;
  c.weekly_fourier_order = 3;
  c.uncertainty_samples = 1000;
  c.interval_levels = {0.8, 0.95, 0.5};
  c.quantile_levels = kBenchQuantiles;
  const auto day0 = *ostrel::common::DateTime::from_unix(1704067200);
  FittedPiecewiseLinearSeasonalState state;
  state.frame.frequency = Frequency::Daily;
  constexpr std::size_t n = 2 + 5 + 6;
  for (std::size_t k = 0; k < count; ++k) {
    FittedPiecewiseLinearSeasonalSeries s;
    s.start_timestamp = day0;
    s.last_timestamp = *day0.checked_add_seconds(364 * 86400);
    s.last_elapsed_days = 364.0;
    s.changepoints = {60.0, 120.0, 180.0, 240.0, 300.0};
    const double kd = static_cast<double>(k);
    s.coefficients = {10.0 + static_cast<double>(k % 7), 0.01 * static_cast<double>(k % 5)};
    for (std::size_t j = 0; j < 5; ++j) s.coefficients.push_back(0.001 * (static_cast<double>((k + j) % 3) - 1.0));
    for (std::size_t j = 0; j < 6; ++j)
      s.coefficients.push_back(0.1 * static_cast<double>(j + 1) * (k % 2 == 0 ? 1.0 : -1.0));
    s.coefficient_covariance.assign(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
      s.coefficient_covariance[i][i] = 0.01 * static_cast<double>(i + 1) / (i >= 1 && i <= 6 ? 365.0 * 365.0 : 1.0);
      if (i + 1 < n) s.coefficient_covariance[i][i + 1] = s.coefficient_covariance[i + 1][i] = 1e-4;
    }
    s.feature_count = n;
    for (std::size_t j = 0; j < 10; ++j) s.residuals.push_back(0.1 * std::sin(kd + static_cast<double>(j)));
    s.transformed_residual_scale = 0.5;
    s.trend_delta_scale = 0.02 + 0.001 * static_cast<double>(k % 10);
    const std::string id = fmt::format("s{:05}", k);  // byte order = index order
    state.anchor_timestamp_by_series[id] = s.last_timestamp;
    state.series.emplace(id, std::move(s));
  }
  return PiecewiseLinearSeasonalForecaster(std::move(c), std::move(state));
}

int run_bench(std::size_t count, std::size_t threads, int repeats) {
  const auto f = bench_forecaster(count);
  ostrel::common::ThreadPool pool(threads);
  double best_predict = 1e300;
  double best_quantiles = 1e300;
  double best_text = 1e300;
  std::size_t text_bytes = 0;
  double sum_predict = 0.0;
  double sum_quantiles = 0.0;
  for (int r = 0; r <= repeats; ++r) {
    bool ok = true;
    pool.run([&] {
      auto t0 = std::chrono::steady_clock::now();
      auto p = f.predict(kHorizon);
      auto t1 = std::chrono::steady_clock::now();
      auto q = piecewise_linear_seasonal_quantiles(f, kHorizon, std::nullopt);
      auto t2 = std::chrono::steady_clock::now();
      auto text = piecewise_linear_seasonal_quantiles_json(f, kHorizon, std::nullopt);
      auto t3 = std::chrono::steady_clock::now();
      if (!p || !q || !text) {
        ok = false;
        return;
      }
      if (r == 0) return;  // warm-up
      best_predict = std::min(best_predict, std::chrono::duration<double>(t1 - t0).count());
      best_quantiles = std::min(best_quantiles, std::chrono::duration<double>(t2 - t1).count());
      best_text = std::min(best_text, std::chrono::duration<double>(t3 - t2).count());
      text_bytes = text->size();
      sum_predict = 0.0;
      for (const auto& iv : p->intervals) sum_predict += iv.upper - iv.lower;
      sum_quantiles = 0.0;
      for (const auto& rec : q->find("records")->as_array()) sum_quantiles += rec.find("prediction")->as_f64();
    });
    if (!ok) {
      std::fprintf(stderr, "prediction failed\n");
      return 1;
    }
  }
  fmt::print("predict {} {}\nquantiles {} {}\nquantiles_json {} {}\n", best_predict, sum_predict, best_quantiles,
             sum_quantiles, best_text, text_bytes);
  return 0;
}

int dump(std::size_t count) {
  const auto f = bench_forecaster(count);
  auto p = f.predict(kHorizon);
  auto q = piecewise_linear_seasonal_quantiles(f, kHorizon, std::nullopt);
  if (!p || !q) return 1;
  const auto& records = q->find("records")->as_array();
  const std::size_t nl = f.config.interval_levels.size();
  const std::size_t nq = kBenchQuantiles.size();
  for (std::size_t k = 0; k < count; ++k)
    for (const std::uint64_t h : {1u, 15u, 30u}) {
      const std::size_t i = k * kHorizon + (h - 1);
      fmt::print("{}", p->predictions[i].mean);
      for (const double level : f.config.interval_levels)
        for (std::size_t l = 0; l < nl; ++l) {
          const auto& iv = p->intervals[i * nl + l];
          if (iv.level == level) fmt::print(" {} {}", iv.lower, iv.upper);
        }
      for (std::size_t j = 0; j < nq; ++j) fmt::print(" {}", records[i * nq + j].find("prediction")->as_f64());
      fmt::print("\n");
    }
  return 0;
}

int coverage(const char* path, std::uint64_t horizon) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t series = 0, length = 0;
  in.read(reinterpret_cast<char*>(&series), 8);
  in.read(reinterpret_cast<char*>(&length), 8);
  std::vector<double> y(static_cast<std::size_t>(series * length));
  in.read(reinterpret_cast<char*>(y.data()), static_cast<std::streamsize>(y.size() * 8));
  ForecastFrame frame;
  frame.frequency = Frequency::Daily;
  for (std::int64_t s = 0; s < series; ++s)
    for (std::int64_t i = 0; i < length; ++i)
      frame.rows.push_back({fmt::format("c{:05}", s), *ostrel::common::DateTime::from_unix(1704067200 + i * 86400),
                            y[static_cast<std::size_t>(s * length + i)], {}});
  PiecewiseLinearSeasonalConfig c;
  c.uncertainty_samples = 1000;
  c.interval_levels = {0.8, 0.95};
  PiecewiseLinearSeasonalForecaster f(c, std::nullopt);
  if (auto r = f.fit(frame); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  auto p = f.predict(horizon);
  if (!p) return 1;
  for (std::size_t i = 0; i < p->predictions.size(); ++i) {
    const auto& pr = p->predictions[i];
    double b[4] = {};
    for (std::size_t l = 0; l < 2; ++l) {
      const auto& iv = p->intervals[i * 2 + l];
      const std::size_t at = iv.level == 0.8 ? 0 : 2;
      b[at] = iv.lower;
      b[at + 1] = iv.upper;
    }
    fmt::print("{} {} {} {} {} {}\n", std::stoul(pr.series_id.substr(1)), pr.horizon, b[0], b[1], b[2], b[3]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "reference") return print_reference();
  if (mode == "bench" && argc == 5)
    return run_bench(std::stoul(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]));
  if (mode == "dump" && argc == 3) return dump(std::stoul(argv[2]));
  if (mode == "coverage" && argc == 4) return coverage(argv[2], std::stoul(argv[3]));
  std::fprintf(stderr, "usage: bench_pwlinear_predict_driver reference | bench SERIES THREADS REPEATS | dump SERIES | coverage FILE HORIZON\n");
  return 2;
}
