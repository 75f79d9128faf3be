// Driver of bench/forecast_pls_check.py and bench/forecast_pls_bench.py:
// the piecewise-linear seasonal forecaster through the C++ API alone.
//
//   bench_forecast_pls_driver check DIR HORIZON
//     reads DIR/rows.tsv (series, timestamp, target per line) and
//     DIR/config.json (an unfitted artifact text), fits, and writes
//     predict.json, samples.json, quantiles.json, components.json,
//     history.json and artifact.json into DIR.
//   bench_forecast_pls_driver bench DIR THREADS REPEATS HORIZON
//     reads DIR/shape.u64 (series, days) and DIR/targets.f64 (series-major,
//     daily from 2022-01-01) and DIR/config.json; prints "fit S", "predict S"
//     and "copy S" (a whole copy of the fitted forecaster record), each the
//     minimum over REPEATS runs on a pool of THREADS threads; then
//     "light_copy S" and "light_predict S": a copy without the rows of the
//     two training frames (prediction reads only their frequency) and a
//     predict on it, which must give the same forecast.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/io/result_json.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/predict.hpp"

namespace {

namespace fc = ostrel::forecast;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reinterprets the file's bytes as an array of T. Trailing bytes too few to fill one T are
// dropped, so a 20-byte file read as std::uint64_t gives 2 elements.
template <class T>
std::vector<T> read_all(const std::string& path) {
  const std::string bytes = read_text(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(T)),
            reinterpret_cast<char*>(out.data()));
  return out;
}

// On error, prints the label and the error's display text to stderr and exits with status 1.
// Otherwise it moves the contained value out.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Same exit-on-error rule as must, for results whose value is not needed.
template <class R>
void must_ok(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fits once and then writes all six outputs from the same fitted model, so the fit has to come
// before every write below.
int run_check(const std::string& dir, std::uint64_t horizon) {
  std::vector<fc::ForecastTextRow> items;
  std::ifstream in(dir + "/rows.tsv");
  std::string line;
  while (std::getline(in, line)) {
    // a and b are the positions of the first two tabs: the series comes before a, the timestamp
    // text lies between a and b, and strtod parses the target from the text after b.
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    items.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), std::strtod(line.c_str() + b + 1, nullptr)});
  }
  auto frame = must(fc::forecast_frame_from_rows(std::move(items), fc::Frequency::Daily, {}), "frame");
  auto model = must(fc::load_piecewise_linear_seasonal_artifact(read_text(dir + "/config.json")), "config");
  must_ok(model.fit(frame), "fit");
  write_text(dir + "/predict.json", must(fc::forecast_result_to_json(must(model.predict(horizon), "predict")), "json"));
  write_text(dir + "/samples.json", must(fc::piecewise_linear_seasonal_samples_json(model, horizon), "samples"));
  write_text(dir + "/quantiles.json",
             must(fc::piecewise_linear_seasonal_quantiles_json(model, horizon, std::nullopt), "quantiles"));
  write_text(dir + "/components.json",
             must(fc::piecewise_linear_seasonal_components(model, horizon), "components").to_compact());
  write_text(dir + "/history.json", must(fc::piecewise_linear_seasonal_history_components(model), "history").to_compact());
  write_text(dir + "/artifact.json", must(fc::piecewise_linear_seasonal_artifact_to_json(model), "artifact"));
  return 0;
}

int run_bench(const std::string& dir, int threads, int repeats, std::uint64_t horizon) {
  // The first two values of shape.u64 are the series count and the length. Targets are
  // series-major, so series s at step t is read from s * len + t.
  const auto shape = read_all<std::uint64_t>(dir + "/shape.u64");
  const auto targets = read_all<double>(dir + "/targets.f64");
  const std::size_t n = shape[0], len = shape[1];
  std::vector<fc::ForecastRow> rows;
  rows.reserve(n * len);
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t t = 0; t < len; ++t)
      rows.push_back(fc::new_forecast_row(fmt::format("s{:05d}", s),
                                          *ostrel::common::DateTime::from_unix(1640995200 + static_cast<std::int64_t>(t) * 86400),
                                          targets[s * len + t]));
  auto frame = must(fc::forecast_frame_with_default_metadata(std::move(rows), fc::Frequency::Daily), "frame");
  const auto unfitted = must(fc::load_piecewise_linear_seasonal_artifact(read_text(dir + "/config.json")), "config");
  // THREADS below 1 is raised to one thread.
  ostrel::common::ThreadPool pool(static_cast<std::size_t>(std::max(1, threads)));
  double fit = 1e300, predict = 1e300, copy = 1e300, light_copy = 1e300, light_predict = 1e300;
  fc::PiecewiseLinearSeasonalForecaster model;
  for (int r = 0; r < repeats; ++r) {
    // Restoring the unfitted artifact at the start of each repeat makes every fit start from the
    // same state.
    model = unfitted;
    auto t0 = std::chrono::steady_clock::now();
    // Fit and predict run inside pool.run; the whole copy and the light build are timed outside
    // it.
    pool.run([&] { must_ok(model.fit(frame), "fit"); });
    fit = std::min(fit, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto result = pool.run([&] { return must(model.predict(horizon), "predict"); });
    predict = std::min(predict, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    const fc::PiecewiseLinearSeasonalForecaster whole = model;
    copy = std::min(copy, seconds_since(t0));
    // A fitted series count other than n, or a prediction count other than n * horizon, aborts
    // with status 1.
    if (whole.fitted->series.size() != n || result.predictions.size() != n * horizon) return 1;
    t0 = std::chrono::steady_clock::now();
    // The light forecaster starts from the config with no fitted state. Only the frequency, the
    // metadata, the fitted series and the anchors are copied in, leaving the frame's rows empty.
    fc::PiecewiseLinearSeasonalForecaster light(model.config, std::nullopt);
    light.fitted.emplace();
    light.fitted->frame.frequency = model.fitted->frame.frequency;
    light.fitted->frame.metadata = model.fitted->frame.metadata;
    light.fitted->series = model.fitted->series;
    light.fitted->anchor_timestamp_by_series = model.fitted->anchor_timestamp_by_series;
    light_copy = std::min(light_copy, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto light_result = pool.run([&] { return must(light.predict(horizon), "predict"); });
    light_predict = std::min(light_predict, seconds_since(t0));
    // The predictions and intervals must compare equal to the whole model's; any difference prints
    // a message and returns 1.
    if (light_result.predictions != result.predictions || light_result.intervals != result.intervals) {
      std::fprintf(stderr, "light copy predicts differently\n");
      return 1;
    }
  }
  // Each figure is a minimum over the repeats, so with REPEATS at 0 all five print as 1e300.
  std::printf("fit %.6f\npredict %.6f\ncopy %.6f\nlight_copy %.6f\nlight_predict %.6f\n", fit, predict, copy,
              light_copy, light_predict);
  return 0;
}

}  // namespace

// check needs DIR and HORIZON, and bench needs DIR, THREADS, REPEATS and HORIZON; anything else
// prints usage and returns 2.
int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "check") return run_check(argv[2], std::stoull(argv[3]));
  if (argc >= 6 && std::string(argv[1]) == "bench")
    return run_bench(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::stoull(argv[5]));
  std::fprintf(stderr, "usage: %s check DIR HORIZON | bench DIR THREADS REPEATS HORIZON\n", argv[0]);
  return 2;
}
