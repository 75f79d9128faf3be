// Driver of bench/auto_forecast_bench.py: fits the automatic forecaster on a
// binary panel and forecasts, in its own process.
//
//   bench_auto_forecast_driver FILE OUT H SEASON ROUNDS MODE [WINDOW]
//     FILE: int64 series, int64 length, int64 frequency (0 daily, 1 weekly),
//           int64 first timestamp (unix seconds), then f64 values[series*length]
//   Configuration: the defaults of the Python class (lags 1, 2, 3, 7, 14, 28;
//   windows 7, 14, 28 for means, deviations, minima, maxima and trends;
//   differences at the lags; day of week, month and day; 100 trees, rate
//   0.05, depth 4, 20 rows per leaf), season SEASON, max_direct_horizon
//   max(28, H), validation window WINDOW (absent or 0: derived by the fit).
//   MODE time: fits and predicts H steps ROUNDS times, writes the forecasts
//     (f64, series-major) to OUT; prints the scored candidates, the members,
//     then the minimum seconds of fit + predict and of the fit alone.
//   MODE singles: as time, then fits every scored candidate alone on the
//     whole panel (the effective configuration of the fit) and writes its
//     forecasts to OUT.<name>.
//   MODE phases: runs the fit's steps one by one (origins, evaluation,
//     gating, member refit) and prints "phase NAME SECONDS" for each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "forecast/auto/auto_forecast.hpp"
#include "forecast/auto/candidate_runs.hpp"
#include "forecast/auto/gating.hpp"
#include "forecast/data/frame.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << '\n';
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void write_forecast(const std::string& path, const fc::ForecastResult& r) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : r.predictions) out.write(reinterpret_cast<const char*>(&p.mean), sizeof(double));
}

template <class T>
T must(fc::CoreResult<T> r) {
  if (!r) fail(r.error().display());
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) fail("usage: bench_auto_forecast_driver FILE OUT H SEASON ROUNDS MODE [WINDOW]");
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
  const std::string out_path = argv[2];
  const std::uint64_t horizon = std::stoull(argv[3]);
  const std::uint64_t season = std::stoull(argv[4]);
  const int rounds = std::atoi(argv[5]);
  const std::string mode = argv[6];
  const bool singles = mode == "singles";

  std::vector<fc::ForecastRow> rows;
  rows.reserve(values.size());
  for (std::size_t s = 0; s < series; ++s) {
    char id[32];
    std::snprintf(id, sizeof(id), "s%06zu", s);
    for (std::size_t t = 0; t < length; ++t)
      rows.push_back({id, *DateTime::from_unix(header[3] + static_cast<std::int64_t>(t) * step),
                      values[s * length + t], {}});
  }
  const auto frame = must(fc::new_forecast_frame(std::move(rows), frequency, {}));

  fc::AutoForecastConfig config;
  config.season_length = season;
  config.max_direct_horizon = std::max<std::uint64_t>(28, horizon);
  if (argc == 8 && std::stoull(argv[7]) > 0) config.validation_window = std::stoull(argv[7]);
  auto& lag = config.lag_config;
  lag.lags = {1, 2, 3, 7, 14, 28};
  lag.rolling_mean_windows = lag.rolling_std_windows = lag.rolling_min_windows = lag.rolling_max_windows = {7, 14, 28};
  lag.difference_lags = lag.lags;
  lag.rolling_trend_windows = {7, 14, 28};
  lag.calendar_features = {fc::CalendarFeature::of(fc::CalendarFeature::Kind::DayOfWeek),
                           fc::CalendarFeature::of(fc::CalendarFeature::Kind::Month),
                           fc::CalendarFeature::of(fc::CalendarFeature::Kind::Day)};

  if (mode == "phases") {
    // The fit's own steps, as AutoForecastModel::fit runs them.
    const auto probe = fc::validate_auto_forecast_config(config);
    if (!probe) fail(probe.error().display());
    const std::uint64_t m = length;  // every series of the panel has this length
    const std::uint64_t w = config.validation_window.value_or(std::min<std::uint64_t>({8, m / 5, m - 4}));
    const std::uint64_t k = config.validation_origin_count;
    bool nonnegative = true;
    for (double v : values) nonnegative = nonnegative && v >= 0.0;
    auto t = Clock::now();
    const auto origins = must(fc::build_validation_origins(frame, w, k));
    const auto effective = fc::resolve_auto_forecast_config(config, origins.front().train.rows, w);
    std::cout << "phase origins " << seconds_since(t) << '\n';
    t = Clock::now();
    auto scores = must(fc::evaluate_auto_forecast_candidates(frame, effective, origins, nonnegative));
    std::cout << "phase evaluation " << seconds_since(t) << '\n';
    t = Clock::now();
    fc::GatingOptions options;
    options.top_k = 2;
    options.hard_winner_relative_gain = config.hard_winner_relative_gain;
    options.weight_bounds = std::make_pair(config.min_blend_weight, config.max_blend_weight);
    options.baseline = "ostrel_lag";
    options.baseline_displacement_gain = config.baseline_displacement_gain;
    auto gating = must(fc::new_gating_config(fc::forecast_objective_text(config.objective),
                                             must(fc::new_validation_score_table(scores)), options));
    auto overall = must(fc::compute_gating_weights(gating, std::nullopt, std::nullopt));
    auto by_h = must(fc::horizon_gating_weights(gating, w));
    auto by_s = must(fc::series_gating_weights(gating, frame, w, k));
    const auto names = fc::gated_member_names(overall, by_h, by_s);
    std::cout << "phase gating " << seconds_since(t) << '\n';
    t = Clock::now();
    auto members = must(fc::refit_auto_forecast_members(names, effective, frame));
    std::cout << "phase refit " << seconds_since(t) << '\n';
    std::cout << "members";
    for (const auto& n : names) std::cout << ' ' << n;
    std::cout << "\n0 0\n";
    return 0;
  }

  double best = std::numeric_limits<double>::infinity();
  double best_fit = best;
  std::optional<fc::ForecastResult> forecast;
  std::optional<fc::AutoForecastModel> last;
  for (int r = 0; r < rounds; ++r) {
    auto model = must(fc::validate_auto_forecast_config(config));
    const auto t0 = Clock::now();
    if (auto f = model.fit(frame); !f) fail(f.error().display());
    const double fit = seconds_since(t0);
    forecast = must(model.predict(horizon));
    best = std::min(best, seconds_since(t0));
    best_fit = std::min(best_fit, fit);
    last = std::move(model);
  }
  write_forecast(out_path, *forecast);

  const auto& state = *last->fitted();
  std::vector<fc::ValidationOrigin> origins_for_singles;
  if (singles) origins_for_singles = must(fc::build_validation_origins(frame, state.validation_window,
                                                                       state.validation_origin_count));
  std::set<std::string> scored;
  for (const auto& row : state.validation_scores) scored.insert(row.expert);
  std::cout << "scored";
  for (const auto& s : scored) std::cout << ' ' << s;
  std::cout << '\n';
  for (const auto& row : state.validation_scores)
    if (!row.series_id && !row.horizon) std::cout << "score " << row.expert << ' ' << row.value << '\n';
  for (const auto& [name, w] : state.weights) std::cout << "weight " << name << ' ' << w << '\n';
  std::cout << "members";
  for (const auto& m : state.members) std::cout << ' ' << m.name;
  std::cout << '\n';

  if (singles) {
    const auto effective =
        fc::resolve_auto_forecast_config(config, origins_for_singles.front().train.rows, state.validation_window);
    for (const auto& name : scored) {
      auto member = fc::refit_auto_forecast_member(name, effective, frame);
      if (!member) {
        std::cout << "single " << name << " failed: " << member.error().display() << '\n';
        continue;
      }
      auto r = member->model->predict(horizon);
      if (!r) {
        std::cout << "single " << name << " failed: " << r.error().display() << '\n';
        continue;
      }
      write_forecast(out_path + "." + name, *r);
      std::cout << "single " << name << '\n';
    }
  }
  std::cout << best << ' ' << best_fit << '\n';
  return 0;
}
