// Driver of bench/pwlinear_fit_check.py and bench/pwlinear_fit_bench.py:
// the piecewise-linear seasonal series fit in its own process.
//
//   bench_pwlinear_fit_driver check FILE
//       FILE: {"cases": [{"config": {...}, "rows": [ForecastRow...]}, ...]}
//       -> one line per case: the fitted series as compact JSON, or
//          {"error": message}
//   bench_pwlinear_fit_driver defaults
//       -> the default configuration as compact JSON
//   bench_pwlinear_fit_driver bench FILE THREADS REPEATS
//       FILE: int64 series, int64 length, f64 targets[series*length],
//       f64 regressor[series*length]; daily rows from 2024-01-01 with the
//       covariate "x"; fits every series with the default configuration plus
//       the extra regressor "x", one pool task per series, REPEATS times
//       after a warm-up; prints the minimum seconds and the sum of all
//       coefficients
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "forecast/io/records.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/records.hpp"

namespace {

namespace fc = ostrel::forecast;
namespace json = ostrel::common::json;
using ostrel::common::DateTime;

int run_check(const char* path) {
  auto doc = json::parse_file(path);
  if (!doc) {
    std::cerr << doc.error().display() << '\n';
    return 1;
  }
  for (const json::Value& c : doc->find("cases")->as_array()) {
    auto config = json::from_value<fc::PiecewiseLinearSeasonalConfig>(*c.find("config"));
    auto rows = json::from_value<std::vector<fc::ForecastRow>>(*c.find("rows"));
    if (!config || !rows) {
      std::cerr << "bad case\n";
      return 1;
    }
    auto fit = fc::fit_piecewise_linear_seasonal_series("s", *rows, *config);
    if (!fit) {
      std::cout << json::Value::object({{"error", json::Value::string(fit.error().message)}}).to_compact() << '\n';
      continue;
    }
    std::cout << json::to_text(fit->second, json::Layout::Compact) << '\n';
  }
  return 0;
}

int run_bench(const char* path, std::size_t threads, int repeats) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t series = 0, length = 0;
  in.read(reinterpret_cast<char*>(&series), 8);
  in.read(reinterpret_cast<char*>(&length), 8);
  const std::size_t total = static_cast<std::size_t>(series * length);
  std::vector<double> targets(total), regressor(total);
  in.read(reinterpret_cast<char*>(targets.data()), static_cast<std::streamsize>(total * 8));
  in.read(reinterpret_cast<char*>(regressor.data()), static_cast<std::streamsize>(total * 8));
  std::vector<std::vector<fc::ForecastRow>> rows(static_cast<std::size_t>(series));
  for (std::int64_t s = 0; s < series; ++s)
    for (std::int64_t i = 0; i < length; ++i) {
      const std::size_t k = static_cast<std::size_t>(s * length + i);
      rows[static_cast<std::size_t>(s)].push_back(
          {fmt::format("s{}", s), *DateTime::from_unix(1704067200 + i * 86400), targets[k], {{"x", regressor[k]}}});
    }
  fc::PiecewiseLinearSeasonalConfig config;
  config.extra_regressors = {"x"};
  ostrel::common::ThreadPool pool(threads);
  std::vector<double> sums(rows.size());
  double best = 1e300;
  for (int r = 0; r <= repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    pool.run([&] {
      ostrel::common::for_each_index(
          rows.size(),
          [&](std::size_t s) {
            auto fit = fc::fit_piecewise_linear_seasonal_series(rows[s].front().series_id, rows[s], config);
            double sum = 0.0;
            if (fit)
              for (double b : fit->second.coefficients) sum += b;
            sums[s] = fit ? sum : 0.0 / 0.0;
          },
          8);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r > 0 && seconds < best) best = seconds;
  }
  double checksum = 0.0;
  for (double v : sums) checksum += v;
  std::printf("%.6f %.17g\n", best, checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "defaults") {
    std::cout << fc::serialize_piecewise_linear_seasonal_config({}) << '\n';
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "check") return run_check(argv[2]);
  if (argc >= 5 && std::string(argv[1]) == "bench")
    return run_bench(argv[2], static_cast<std::size_t>(std::stoul(argv[3])), std::stoi(argv[4]));
  std::cerr << "usage: bench_pwlinear_fit_driver check FILE | bench FILE THREADS REPEATS\n";
  return 2;
}
