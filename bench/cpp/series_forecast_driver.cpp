// Driver of bench/forecast_functions_bench.py: the native work of one
// utility_series_forecast call (synthetic frame, model by name, fit, predict,
// means), timed in C++ so that the Python benchmark can tell the binding's
// conversions apart from it.
//
//   bench_series_forecast_driver MODEL CALLS ROUNDS V1 .. Vn
//       runs CALLS calls per round (horizon 7, no parameters) and prints the
//       minimum over ROUNDS of the microseconds per call, then the forecasts
//       of one call (%.17g, one per line)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "forecast/local/series_forecast.hpp"

namespace {

namespace fc = ostrel::forecast;

constexpr std::uint64_t kHorizon = 7;

fc::CoreResult<std::vector<double>> one_call(const std::string& model, const std::vector<double>& values) {
  const ostrel::common::json::Value params;  // no parameters
  OSTREL_TRY(const auto frame, fc::single_series_frame(values));
  OSTREL_TRY(auto forecaster, fc::series_forecaster_by_name(model, params));
  return fc::fit_predict_means(*forecaster, frame, kHorizon);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODEL CALLS ROUNDS V1 .. Vn\n", argv[0]);
    return 2;
  }
  const std::string model = argv[1];
  const long calls = std::atol(argv[2]);
  const long rounds = std::atol(argv[3]);
  std::vector<double> values;
  for (int i = 4; i < argc; ++i) values.push_back(std::strtod(argv[i], nullptr));

  auto check = one_call(model, values);
  if (!check) {
    std::fprintf(stderr, "%s\n", check.error().display().c_str());
    return 1;
  }
  double best = std::numeric_limits<double>::infinity();
  double sink = 0.0;
  for (long r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long c = 0; c < calls; ++c) {
      auto out = one_call(model, values);
      sink += out ? out->back() : 0.0;
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    best = std::min(best, spent.count() / static_cast<double>(calls));
  }
  std::printf("%.6f\n", best);
  for (double v : *check) std::printf("%.17g\n", v);
  if (sink == 42.4242) std::fprintf(stderr, "\n");
  return 0;
}
