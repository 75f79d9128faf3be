// Driver of bench/neural_panel_json_bench.py and neural_panel_json_check.py:
// the stored form of the neural panel forecaster.
//
//   bench_neural_panel_json_driver fixtures DIR
//       Fits forecasters covering every loss, mode and network and writes,
//       per fixture NAME, DIR/NAME.json (to_json), DIR/NAME.meta.json
//       (metadata) and DIR/NAME.numbers: every number of the stored text as
//       this engine reads it, "path<TAB>hexfloat" in document order (object
//       members by key), for Python's json module to be compared with.
//   bench_neural_panel_json_driver time SERIES ROWS ROUNDS OUT
//       Fits a panel of SERIES x ROWS daily rows with 3 covariates, prints
//       "to_json SECONDS" and "from_json SECONDS" (minimum over ROUNDS) and
//       writes the stored text to OUT.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"
#include "neural/forecasting/neural_panel/json.hpp"
#include "neural/forecasting/neural_panel/metadata.hpp"

namespace {

namespace nn = ostrel::neural;
namespace fc = ostrel::forecast;
namespace json = ostrel::common::json;
using ostrel::common::DateTime;

// Builds the benchmark panel: for each of SERIES series, ROWS rows one day (86400 s) apart from a
// fixed start, with ids "s100000", "s100001", … so every id has the same length.
fc::ForecastFrame panel(int series, int rows) {
  std::vector<fc::ForecastRow> out;
  out.reserve(static_cast<std::size_t>(series) * rows);
  for (int s = 0; s < series; ++s)
    for (int i = 0; i < rows; ++i) {
      // Target is a per-series level (3 per step of s mod 7) plus a slow ramp and two waves; for
      // s=0, i=0 it is 20 + 0 + 0 + sin 0 + 0.3·cos 0 = 20.3.
      const double y = 20.0 + 3.0 * (s % 7) + 0.05 * i + std::sin(i * 0.9 + s) + 0.3 * std::cos(i * 2.1);
      out.push_back(fc::new_forecast_row(
          "s" + std::to_string(100000 + s), *DateTime::from_unix(1577836800 + 86400LL * i), y,
          {{"price", s % 2 == 0 ? 4.0 : 1.0 + 0.1 * i}, {"x", std::cos(i * 0.4 + s)}, {"event:promo:-1", i % 5 == 0 ? 1.0 : 0.0}}));
    }
  return *fc::forecast_frame_with_default_metadata(std::move(out), fc::Frequency::Daily);
}

// Takes the config by value so it can force the cpu backend without changing the caller's copy;
// any construction or fit failure ends the process with status 2.
nn::NeuralPanelForecaster fitted(nn::NeuralPanelConfig c, const fc::ForecastFrame& frame) {
  c.backend = *ostrel::accelerator::resolve_backend_selection("cpu");
  auto f = nn::new_neural_panel_forecaster(c);
  if (!f) std::exit(2);
  if (auto done = nn::fit_neural_panel(*f, frame); !done) {
    std::fprintf(stderr, "fit failed: %s\n", done.error().message.c_str());
    std::exit(2);
  }
  return *std::move(f);
}

// Writes one "path<TAB>hexfloat" line per number, depth first; arrays add "/index" and objects add
// "/key" in the order the parsed object yields its members, so "/a/0" is the first element of
// member a.
void numbers(const json::Value& v, const std::string& path, std::FILE* out) {
  if (v.is_number()) {
    // %a prints the double exactly, so the Python side can compare bit for bit.
    std::fprintf(out, "%s\t%a\n", path.c_str(), v.as_f64());
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.as_array().size(); ++i) numbers(v.as_array()[i], path + "/" + std::to_string(i), out);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) numbers(e, path + "/" + k, out);
  }
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Writes one stored fixture per case: an unfitted forecaster plus one fitted forecaster per loss,
// all sharing a 3-series by 40-row panel.
int fixtures(const std::string& dir) {
  const auto frame = panel(3, 40);
  nn::NeuralPanelConfig c;
  c.n_lags = 3;
  c.n_forecasts = 2;
  c.n_changepoints = 3;
  c.epochs = 3;
  c.ar_layers = {4};
  c.quantiles = {0.1, 0.5, 0.9};
  c.weekly_fourier_order = 2;
  c.custom_seasonalities["peak"] = {12.5, 1};
  c.custom_seasonality_conditions["peak"] = "price";
  c.events["promo"] = {0, -1};
  c.future_regressors["price"] = nn::PanelComponentMode::Multiplicative;
  c.lagged_regressors["x"] = 2;
  c.lagged_reg_layers = {3};
  c.trend_mode = nn::GlobalLocalMode::Local;
  c.seasonality_global_local = nn::GlobalLocalMode::Glocal;
  c.local_l2 = 0.25;
  std::vector<std::pair<std::string, nn::NeuralPanelForecaster>> cases;
  // Built from the config before any loss is chosen, so it keeps the config's default loss and is
  // never fitted.
  cases.emplace_back("unfitted", *nn::new_neural_panel_forecaster(c));
  const char* losses[] = {"smooth_l1", "mse", "mae", "pinball"};
  for (const char* loss : losses) {
    c.loss = *nn::parse_panel_loss(loss);
    cases.emplace_back(loss, fitted(c, frame));
    // These changes apply to the next loss only, so the four fits cover alternating trend
    // settings, both seasonality modes and both sample-weight settings.
    c.trend = c.trend == nn::PanelTrend::Off ? nn::PanelTrend::PiecewiseLinear : nn::PanelTrend::Off;
    c.seasonality_mode = nn::PanelComponentMode::Multiplicative;
    c.newer_sample_weight = !c.newer_sample_weight;
  }
  for (const auto& [name, f] : cases) {
    auto text = nn::neural_panel_to_json(f);
    if (!text) return 3;
    write(dir + "/" + name + ".json", *text);
    write(dir + "/" + name + ".meta.json", nn::neural_panel_metadata_json(f));
    std::FILE* out = std::fopen((dir + "/" + name + ".numbers").c_str(), "w");
    // Parses the text just written, so the numbers are those this engine reads back, not those
    // held in memory.
    numbers(*json::parse_text(*text), "", out);
    std::fclose(out);
  }
  return 0;
}

// Each round times one write and one read of the same fitted forecaster.
int time(int series, int rows, int rounds, const std::string& out) {
  nn::NeuralPanelConfig c;
  c.n_lags = 7;
  c.n_changepoints = 5;
  c.epochs = 1;
  c.ar_layers = {8};
  c.weekly_fourier_order = 2;
  c.quantiles = {0.1, 0.5, 0.9};
  c.events["promo"] = {-1};
  c.future_regressors["price"] = nn::PanelComponentMode::Additive;
  c.lagged_regressors["x"] = 3;
  const auto f = fitted(c, panel(series, rows));
  // Starting at infinity lets the first round set both minima; with ROUNDS 0 the loop never runs,
  // so both print as inf and OUT is written empty.
  double best_write = std::numeric_limits<double>::infinity(), best_read = best_write;
  std::string text;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    text = *nn::neural_panel_to_json(f);
    auto t1 = std::chrono::steady_clock::now();
    auto back = nn::neural_panel_from_json(text);
    auto t2 = std::chrono::steady_clock::now();
    // Checked only after both timestamps are taken, so a failed read does not change the measured
    // write time.
    if (!back) return 3;
    best_write = std::min(best_write, std::chrono::duration<double>(t1 - t0).count());
    best_read = std::min(best_read, std::chrono::duration<double>(t2 - t1).count());
  }
  // Holds the text from the last round; every round stores the same forecaster.
  write(out, text);
  std::printf("to_json %.6f\nfrom_json %.6f\n", best_write, best_read);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode word with too few arguments falls through to the usage line and status 1.
  if (argc >= 3 && std::string(argv[1]) == "fixtures") return fixtures(argv[2]);
  if (argc >= 6 && std::string(argv[1]) == "time")
    return time(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  std::fprintf(stderr, "usage: %s fixtures DIR | time SERIES ROWS ROUNDS OUT\n", argv[0]);
  return 1;
}
