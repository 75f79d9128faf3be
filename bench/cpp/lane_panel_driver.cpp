// Driver of bench/lane_panel_check.py and bench/lane_panel_bench.py: the lane
// neural panel forecaster's native work until its Python class exists.
//
//   bench_lane_panel_driver keys SEED DIM KEY..
//       Per key: "unit HEX" (the FNV-1a unit) and one line per variant
//       (origin, destination, lane) of DIM hex floats (%a).
//   bench_lane_panel_driver report TRAIN HORIZON key=value..
//       Fits a lane forecaster on TRAIN and prints one JSON object:
//       {"state": the inner forecaster's stored form, "components": its
//       components report, "history": its history report, "inner": [[id, h,
//       mean]..] of the inner point forecast, "biases": {lane: bias}}.
//   bench_lane_panel_driver fit TRAIN THREADS ROUNDS HORIZON MODEL IDS key=value..
//       MODEL lane or plain; IDS a file of lane ids, one per line (lane:
//       forecast through predict_for_lanes; plain: every fitted series).
//       Prints "fit S", "predict S", "history S" (minimum over ROUNDS; the
//       history report of the fitted panel), then "series,h,mean" lines.
// TRAIN: CSV "series,day,target" with a header (day counted from 2020-01-01).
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
#include "neural/forecasting/lane/forecaster.hpp"
#include "neural/forecasting/neural_panel/components.hpp"
#include "neural/forecasting/neural_panel/json.hpp"

namespace {

namespace nn = ostrel::neural;
namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

// Splits on sep with getline, so interior empty fields are kept and one trailing empty field is
// dropped: "a,,b," gives "a", "", "b".
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// Day number d becomes the fixed start instant plus d * 86400 seconds; a negative d gives earlier
// days.
DateTime day(long d) { return DateTime::from_civil({2020, 1, 1, 0, 0, 0, 0})->checked_add_seconds(86400L * d).value(); }

// Builds a daily frame from the CSV. The first getline discards the header row, and each later
// line supplies series id, day number and target from columns 0 to 2. A frame construction error
// ends the process with status 1.
fc::ForecastFrame read_frame(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<fc::ForecastRow> rows;
  while (std::getline(in, line)) {
    const auto f = split(line, ',');
    rows.push_back(fc::new_forecast_row(f[0], day(std::atol(f[1].c_str())), std::strtod(f[2].c_str(), nullptr)));
  }
  auto frame = fc::forecast_frame_with_default_metadata(std::move(rows), fc::Frequency::Daily);
  if (!frame) {
    std::fprintf(stderr, "%s\n", frame.error().display().c_str());
    std::exit(1);
  }
  return *std::move(frame);
}

// Parses a colon-separated list of unsigned integers and skips empty items: "64::32" gives {64,
// 32}.
std::vector<std::uint64_t> numbers(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (const auto& t : split(text, ':'))
    if (!t.empty()) out.push_back(std::strtoull(t.c_str(), nullptr, 10));
  return out;
}

// key=value options; embedding_dim goes to `dim`.
nn::NeuralPanelConfig parse_config(int first, int argc, char** argv, std::uint64_t& dim) {
  // Starts from the default config with a CPU backend, then applies the arguments in order, so a
  // repeated key takes its last value. An argument without '=' makes find return npos; npos + 1
  // wraps to 0, so key and value are both the whole argument and it falls through to the
  // unknown-option exit unless it matches a key.
  nn::NeuralPanelConfig c;
  c.backend = *ostrel::accelerator::resolve_backend_selection("cpu");
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (key == "n_lags") c.n_lags = std::stoull(value);
    else if (key == "n_forecasts") c.n_forecasts = std::stoull(value);
    else if (key == "ar_layers") c.ar_layers = numbers(value);
    else if (key == "epochs") c.epochs = std::stoull(value);
    else if (key == "learning_rate") c.learning_rate = std::stod(value);
    else if (key == "n_changepoints") c.n_changepoints = std::stoull(value);
    else if (key == "weekly") c.weekly_fourier_order = std::stoull(value);
    else if (key == "yearly") c.yearly_fourier_order = std::stoull(value);
    else if (key == "seed") c.seed = std::stoull(value);
    else if (key == "trend_mode") c.trend_mode = *nn::parse_global_local_mode(value);
    else if (key == "seasonality_global_local") c.seasonality_global_local = *nn::parse_global_local_mode(value);
    else if (key == "quantiles") {
      // Clearing first makes the given list replace the default quantiles rather than extend them.
      c.quantiles.clear();
      for (const auto& q : split(value, ':')) c.quantiles.push_back(std::stod(q));
    }
    else if (key == "embedding_dim") dim = std::stoull(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  return c;
}

// For each key argument, prints its unit hash, then one line per variant with dim values. %a
// prints hex floats, so the exact bits survive the text round trip for the checking script.
int keys(int argc, char** argv) {
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const std::size_t dim = std::strtoull(argv[3], nullptr, 10);
  for (int i = 4; i < argc; ++i) {
    std::printf("unit %a\n", nn::lane_hash_unit(argv[i]));
    for (auto v : {nn::KeyVectorVariant::Origin, nn::KeyVectorVariant::Destination, nn::KeyVectorVariant::Lane}) {
      for (double x : nn::key_hashed_vector(argv[i], seed, v, dim)) std::printf("%a ", x);
      std::printf("\n");
    }
  }
  return 0;
}

// Fits one lane forecaster on TRAIN and emits a single JSON object. Options start at argv[4], and
// dim stays 8 unless embedding_dim is given.
int report(int argc, char** argv) {
  const auto frame = read_frame(argv[2]);
  const std::uint64_t horizon = std::strtoull(argv[3], nullptr, 10);
  std::uint64_t dim = 8;
  auto c = parse_config(4, argc, argv, dim);
  auto f = nn::new_lane_neural_panel_forecaster(c, dim);
  // The comma expression prints the error and then returns 1 as the exit status.
  if (!f) return std::fprintf(stderr, "%s\n", f.error().display().c_str()), 1;
  if (auto ok = nn::fit_lane_neural_panel(*f, frame); !ok)
    return std::fprintf(stderr, "%s\n", ok.error().display().c_str()), 1;
  // The state, components and history texts come out as JSON already and are spliced into the
  // output verbatim; the inner forecast is the plain panel forecast, without the lane biases.
  auto state = nn::neural_panel_to_json(f->inner);
  auto components = nn::neural_panel_components_json(f->inner, horizon, nullptr);
  auto history = nn::neural_panel_history_components_json(f->inner);
  auto inner = nn::predict_neural_panel(f->inner, horizon);
  // Any one of the four reports failing aborts before anything is printed, so stdout never holds a
  // partial object.
  if (!state || !components || !history || !inner) return std::fprintf(stderr, "report failed\n"), 1;
  std::printf("{\"state\": %s,\n\"components\": %s,\n\"history\": %s,\n\"inner\": [", state->c_str(),
              components->c_str(), history->c_str());
  // sep starts empty, so only elements after the first get a leading comma.
  const char* sep = "";
  for (const auto& p : inner->predictions) {
    // %.17g prints enough significant digits to round-trip any double.
    std::printf("%s[\"%s\", %llu, %.17g]", sep, p.series_id.c_str(), static_cast<unsigned long long>(p.horizon),
                p.mean);
    sep = ", ";
  }
  std::printf("],\n\"biases\": {");
  sep = "";
  // Biases appear in the iteration order of lane_biases.
  for (const auto& [lane, b] : f->lanes.lane_biases) {
    std::printf("%s\"%s\": %.17g", sep, lane.c_str(), b);
    sep = ", ";
  }
  std::printf("}}\n");
  return 0;
}

// Times fit, predict and the history report for either the lane model or the plain panel model,
// keeping the minimum of each over ROUNDS. It prints the predictions from the last round.
int fit(int argc, char** argv) {
  const auto frame = read_frame(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  const int rounds = std::max(1, std::atoi(argv[4]));
  const std::uint64_t horizon = std::strtoull(argv[5], nullptr, 10);
  // Any MODEL text other than "lane" selects the plain path.
  const bool lane = std::string(argv[6]) == "lane";
  std::vector<std::string> ids;
  {
    // Blank lines in the IDS file are skipped; only the lane path uses the ids.
    std::ifstream in(argv[7]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(line);
  }
  std::uint64_t dim = 8;
  // Model options start at argv[8], after the seven positional arguments.
  auto c = parse_config(8, argc, argv, dim);
  ostrel::common::ThreadPool pool(static_cast<std::size_t>(threads));
  // The whole timing loop runs inside the pool; the lambda's int, 0 or 1, becomes the process exit
  // status.
  return pool.run([&]() -> int {
    double fit_best = std::numeric_limits<double>::infinity(), predict_best = fit_best, history_best = fit_best;
    std::vector<fc::ForecastPrediction> predictions;
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point start) {
      return std::chrono::duration<double>(clock::now() - start).count();
    };
    // Each round constructs a fresh forecaster, so the fit time includes construction. The
    // optionals keep the chosen model alive past the branch so that predict and the history report
    // can use it.
    for (int r = 0; r < rounds; ++r) {
      // Points at the inner panel of whichever model this round built; it is valid only until the
      // optionals leave scope at the end of the round.
      const nn::NeuralPanelForecaster* inner = nullptr;
      std::optional<nn::LaneNeuralPanelForecaster> lf;
      std::optional<nn::NeuralPanelForecaster> pf;
      auto start = clock::now();
      if (lane) {
        lf = *nn::new_lane_neural_panel_forecaster(c, dim);
        if (auto ok = nn::fit_lane_neural_panel(*lf, frame); !ok)
          return std::fprintf(stderr, "%s\n", ok.error().display().c_str()), 1;
        inner = &lf->inner;
      } else {
        pf = *nn::new_neural_panel_forecaster(c);
        if (auto ok = nn::fit_neural_panel(*pf, frame); !ok) return std::fprintf(stderr, "%s\n", ok.error().message.c_str()), 1;
        inner = &*pf;
      }
      fit_best = std::min(fit_best, seconds(start));
      start = clock::now();
      if (lane) {
        auto out = nn::lane_panel_predict_for_lanes(*lf, horizon, ids);
        if (!out) return std::fprintf(stderr, "%s\n", out.error().display().c_str()), 1;
        // predictions is overwritten each round, so only the last round's forecasts are printed.
        predictions = std::move(out->predictions);
      } else {
        auto out = nn::predict_neural_panel(*pf, horizon);
        if (!out) return std::fprintf(stderr, "%s\n", out.error().message.c_str()), 1;
        predictions = std::move(out->predictions);
      }
      predict_best = std::min(predict_best, seconds(start));
      start = clock::now();
      // The history report is timed on the inner panel forecaster in both modes, and its result is
      // discarded apart from the success check.
      if (!nn::neural_panel_history_components(*inner)) return std::fprintf(stderr, "history failed\n"), 1;
      history_best = std::min(history_best, seconds(start));
    }
    std::printf("fit %.6f\npredict %.6f\nhistory %.6f\n", fit_best, predict_best, history_best);
    for (const auto& p : predictions)
      std::printf("%s,%llu,%.17g\n", p.series_id.c_str(), static_cast<unsigned long long>(p.horizon), p.mean);
    return 0;
  });
}

}  // namespace

// Dispatches on the mode word. Each mode has a minimum argument count; anything else prints the
// usage line and exits with status 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "keys" && argc >= 4) return keys(argc, argv);
  if (mode == "report" && argc >= 4) return report(argc, argv);
  if (mode == "fit" && argc >= 8) return fit(argc, argv);
  std::fprintf(stderr, "usage: %s keys SEED DIM KEY.. | report TRAIN HORIZON key=value.. | "
                       "fit TRAIN THREADS ROUNDS HORIZON lane|plain IDS key=value..\n", argv[0]);
  return 2;
}
