// Driver of bench/pwlinear_artifact_bench.py: builds a fitted
// piecewise-linear seasonal forecaster of S series (default weekly
// seasonality, K changepoints, a full coefficient covariance, n training
// rows per series in both the frame and the history frame) and times
// piecewise_linear_seasonal_artifact_to_json and
// load_piecewise_linear_seasonal_artifact (reading, kind, version,
// configuration check and fitted-state validation).
//
//   bench_pwlinear_artifact_driver S n K R
// prints "bytes B", "write SECONDS", "load SECONDS" (minimum over R runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/rng.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/design.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

// Elapsed wall time since t0, in seconds, as a double.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a fitted state directly, without running a fit. Seed 17 makes every run serialize the
// same numbers, and p is the feature count that the config and k imply.
fc::PiecewiseLinearSeasonalForecaster make_forecaster(std::size_t series, std::size_t rows, std::size_t k) {
  ostrel::common::SplitMix64 rng(17);
  fc::PiecewiseLinearSeasonalForecaster f;
  f.config.interval_levels = {0.8, 0.95};
  const std::size_t p = fc::piecewise_seasonal_feature_count(f.config, k);
  fc::FittedPiecewiseLinearSeasonalState s;
  s.frame.rows.reserve(series * rows);
  for (std::size_t i = 0; i < series; ++i) {
    // Ids are zero-padded to five digits, e.g. series_00042.
    const std::string id = fmt::format("series_{:05d}", i);
    // Daily rows: unix 1704067200 plus r*86400 seconds, each with a target of 100 plus 20 times a
    // draw.
    for (std::size_t r = 0; r < rows; ++r)
      s.frame.rows.push_back({id, *DateTime::from_unix(1704067200 + static_cast<std::int64_t>(r) * 86400),
                              100.0 + 20.0 * rng.next_f64(), {}});
    fc::FittedPiecewiseLinearSeasonalSeries fs;
    // Rows are appended series by series, so index i*rows is this series' first row and back() is
    // its last.
    fs.start_timestamp = s.frame.rows[i * rows].timestamp;
    fs.last_timestamp = s.frame.rows.back().timestamp;
    fs.last_elapsed_days = static_cast<double>(rows - 1);
    // Evenly spaced changepoints in integer division. For example, rows=100 and k=3 give 98/4,
    // 196/4 and 294/4, that is 24, 49 and 73.
    for (std::size_t j = 1; j <= k; ++j) fs.changepoints.push_back(static_cast<double>(j * (rows - 2) / (k + 1)));
    for (std::size_t j = 0; j < p; ++j) fs.coefficients.push_back(rng.next_f64() - 0.5);
    // A p by p covariance with every entry an independent draw scaled by 1e-3.
    fs.coefficient_covariance.assign(p, std::vector<double>(p));
    for (auto& row : fs.coefficient_covariance)
      for (double& v : row) v = 1e-3 * (rng.next_f64() - 0.5);
    fs.feature_count = p;
    for (std::size_t r = 0; r < rows; ++r) fs.residuals.push_back(rng.next_f64() - 0.5);
    fs.transformed_residual_scale = rng.next_f64();
    fs.trend_delta_scale = rng.next_f64();
    s.anchor_timestamp_by_series.emplace(id, fs.last_timestamp);
    s.series.emplace(id, std::move(fs));
  }
  // history_frame is a full copy of frame, so the artifact carries n rows per series twice.
  s.history_frame = s.frame;
  f.fitted = std::move(s);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERIES ROWS CHANGEPOINTS ROUNDS\n", argv[0]);
    return 2;
  }
  const std::size_t series = std::strtoull(argv[1], nullptr, 10), rows = std::strtoull(argv[2], nullptr, 10),
                    k = std::strtoull(argv[3], nullptr, 10), rounds = std::strtoull(argv[4], nullptr, 10);
  const auto f = make_forecaster(series, rows, k);
  std::string text;
  // Both start at 1e300 so the first round's times replace them; each keeps the minimum over the
  // rounds.
  double write = 1e300, load = 1e300;
  for (std::size_t r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // Only serialization is timed here; the text is kept for the load below.
    auto written = fc::piecewise_linear_seasonal_artifact_to_json(f);
    write = std::min(write, seconds_since(t0));
    // The comma expression prints the error, then returns 1.
    if (!written) return std::printf("ERR %s\n", written.error().display().c_str()), 1;
    text = std::move(*written);
    t0 = std::chrono::steady_clock::now();
    auto back = fc::load_piecewise_linear_seasonal_artifact(text);
    load = std::min(load, seconds_since(t0));
    // The series count check catches a load that succeeds but comes back with fewer or more series
    // than were written.
    if (!back || back->fitted->series.size() != series)
      return std::printf("ERR %s\n", back ? "series lost" : back.error().display().c_str()), 1;
  }
  // bytes is the size of the last written text. With zero rounds it prints 0 and 1e+300 for both
  // times.
  std::printf("bytes %zu\nwrite %.6f\nload %.6f\n", text.size(), write, load);
  return 0;
}
