// Runs the spatial piecewise kriging forecaster on a panel written by
// bench/kriging_forecast_bench.py and prints the best times.
//
//   bench_kriging_forecast_driver <dir> <threads> <repeats>
//
// Files in <dir>: shape.u64 [series, points], coords.f64 (series x 2),
// targets.f64 (series x points, daily from 2024-01-01). Mode residual_kriging,
// max_neighbors 32, horizon 12. Prints "fit_ms=.. predict_ms=.. loo_ms=.."
// (loo: the residual leave-one-series-out stage alone) and writes
// loo_out.f64 (estimate per series, ascending series id) for the script.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "forecast/kriging/spatial_pwlinear.hpp"

namespace {

// Reads a whole binary file into a vector of T: opening at the end makes tellg return the byte
// size, the vector is sized to bytes / sizeof(T), and the read after seeking back fills it. A
// 16-byte shape.u64, for example, yields two uint64 values.
template <class T>
std::vector<T> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

// Returns the result unchanged when it holds a value, so callers can dereference it; otherwise
// prints the error's display text and ends the process with status 1.
template <class R>
R must(R r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::exit(1);
  }
  return r;
}

// Runs f `repeats` times and keeps the smallest steady-clock duration in milliseconds. The 1e300
// start is replaced by the first measurement; main clamps repeats to at least 1.
template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace ostrel::forecast;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <dir> <threads> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // A thread count that is zero, negative or not a number (atoi gives 0) is clamped to one thread.
  common::ThreadPool pool(std::max(1, std::atoi(argv[2])));
  const int repeats = std::max(1, std::atoi(argv[3]));
  const auto shape = read_all<std::uint64_t>(dir + "/shape.u64");
  const auto coords = read_all<double>(dir + "/coords.f64");
  const auto targets = read_all<double>(dir + "/targets.f64");
  // shape holds the series count, then the points per series. targets is series-major, so point t
  // of series s sits at s * len + t.
  const std::size_t n = shape[0], len = shape[1];

  char name[32];
  std::vector<ForecastRow> rows;
  rows.reserve(n * len);
  SpatialPiecewiseKrigingConfig config;
  for (std::size_t s = 0; s < n; ++s) {
    // Zero-padding keeps lexical order equal to numeric order below 100000 series; series 42
    // becomes s00042. The same string keys both the coordinates map and the rows.
    std::snprintf(name, sizeof name, "s%05zu", s);
    config.coordinates[name] = {coords[2 * s], coords[2 * s + 1]};
    for (std::size_t t = 0; t < len; ++t)
      rows.push_back({name, *common::DateTime::from_unix(1704067200 + static_cast<std::int64_t>(t) * 86400),
                      targets[s * len + t], {}});
  }
  const ForecastFrame frame = *must(new_forecast_frame(std::move(rows), Frequency::Daily, {}));
  // The config is set before the forecaster is built from it, because construction takes the
  // config by value.
  config.kriging_config.max_neighbors = 32;
  SpatialPiecewiseKrigingForecaster f = *must(new_spatial_piecewise_kriging_forecaster(config, "cpu"));

  double fit_ms = 0, predict_ms = 0, loo_ms = 0;
  // All three stages run inside the pool, in this order: predict and the leave-one-out stage read
  // the state that fit leaves in f.
  pool.run([&] {
    fit_ms = best_ms(repeats, [&] { must(f.fit(frame)); });
    predict_ms = best_ms(repeats, [&] { must(f.predict(12)); });
    loo_ms = best_ms(repeats, [&] { must(residual_kriging_estimates(f)); });
  });
  // One more untimed run produces the estimates that are written out.
  const auto estimates = *must(residual_kriging_estimates(f));
  std::vector<double> out;
  for (const auto& [id, e] : estimates) out.push_back(e.prediction.mean);
  std::ofstream(dir + "/loo_out.f64", std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(double)));
  std::vector<double> levels;
  // levels.f64 uses the same raw-double layout, in the iteration order of
  // residual_level_by_series.
  for (const auto& [id, v] : f.fitted->residual_level_by_series) levels.push_back(v);
  std::ofstream(dir + "/levels.f64", std::ios::binary)
      .write(reinterpret_cast<const char*>(levels.data()), static_cast<std::streamsize>(levels.size() * sizeof(double)));
  std::printf("fit_ms=%.3f predict_ms=%.3f loo_ms=%.3f\n", fit_ms, predict_ms, loo_ms);
  return 0;
}
