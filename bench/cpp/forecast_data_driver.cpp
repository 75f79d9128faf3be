// Driver of bench/forecast_data_check.py and bench/forecast_data_bench.py:
// point metrics and rolling-origin folds over text inputs for the
// cross-checks, and timings of frame building, splitting and fold metrics on
// a binary panel.
//
//   bench_forecast_data_driver metrics FILE   "m" (0: no MASE), n, n lines "series day forecast actual",
//                                             k, k lines "series day value" -> one line of
//                                             mae rmse normalized_rmse wape smape bias mase|none, or ERR
//   bench_forecast_data_driver split FILE     "horizon step min_train max_train(0: none) n_splits(0: none)
//                                             window", n, n lines "series day" -> per fold the lines
//                                             "train i ..." and "val i ...", in frame (sorted) order
//   bench_forecast_data_driver bench FILE R   FILE: int64 n, int32 series[n], int32 day[n], f64 target[n]
//                                             (series k is "s%05d", day d is 2024-01-01 + d days);
//                                             prints the minimum over R runs of "frame", "split" and
//                                             "metrics" seconds and a checksum
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "forecast/backtest/backtest.hpp"
#include "forecast/backtest/rolling_origin.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/metrics/point_metrics.hpp"
#include "forecast/time/frequency.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

DateTime day_at(std::int64_t d) { return *DateTime::from_unix(1704067200 + d * 86400); }

int run_metrics(const char* path) {
  std::ifstream in(path);
  std::uint64_t m = 0;
  std::size_t n = 0;
  in >> m >> n;
  std::vector<fc::ForecastPrediction> preds;
  std::vector<fc::ForecastActual> actuals;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    std::int64_t d = 0;
    double f = 0, a = 0;
    in >> s >> d >> f >> a;
    preds.push_back({s, day_at(d), 1, "m", f});
    actuals.push_back({s, day_at(d), 1, a});
  }
  std::size_t k = 0;
  in >> k;
  std::vector<fc::ForecastActual> training;
  for (std::size_t i = 0; i < k; ++i) {
    std::string s;
    std::int64_t d = 0;
    double v = 0;
    in >> s >> d >> v;
    training.push_back({s, day_at(d), 1, v});
  }
  const fc::ForecastResult forecast{std::move(preds), {}, {}};
  auto r = fc::evaluate_forecast_metrics(forecast, actuals, training,
                                         m == 0 ? std::nullopt : std::optional<std::uint64_t>(m));
  if (!r) {
    std::cout << "ERR " << r.error().message << '\n';
    return 0;
  }
  std::cout << fmt::format("{:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {}\n", r->mae, r->rmse, r->normalized_rmse,
                           r->wape, r->smape, r->bias, r->mase ? fmt::format("{:.17g}", *r->mase) : "none");
  return 0;
}

int run_split(const char* path) {
  std::ifstream in(path);
  std::uint64_t h = 0, step = 0, min_train = 0, max_train = 0, n_splits = 0;
  std::string window;
  std::size_t n = 0;
  in >> h >> step >> min_train >> max_train >> n_splits >> window >> n;
  std::vector<fc::ForecastRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    std::int64_t d = 0;
    in >> s >> d;
    rows.push_back(fc::new_forecast_row(s, day_at(d), 0.0));
  }
  fc::ForecastFrameMetadata meta;
  meta.allow_irregular = true;
  auto frame = fc::new_forecast_frame(std::move(rows), fc::Frequency::Daily, meta);
  auto w = fc::parse_forecast_window(window);
  if (!frame || !w) {
    std::cout << "ERR input\n";
    return 1;
  }
  auto splitter = fc::new_rolling_origin_splitter(h, step, min_train, max_train ? std::optional(max_train) : std::nullopt,
                                                  n_splits ? std::optional(n_splits) : std::nullopt, *w);
  if (!splitter) {
    std::cout << "ERR " << splitter.error().message << '\n';
    return 0;
  }
  auto folds = fc::split_rolling_origin(*splitter, *frame);
  if (!folds) {
    std::cout << "ERR " << folds.error().message << '\n';
    return 0;
  }
  for (const auto& f : *folds) std::cout << fmt::format("train {}\nval {}\n", fmt::join(f.train_indices, " "),
                                                        fmt::join(f.validation_indices, " "));
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_bench(const char* path, int repeats) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  std::vector<std::int32_t> series(n), days(n);
  std::vector<double> target(n);
  in.read(reinterpret_cast<char*>(series.data()), n * 4);
  in.read(reinterpret_cast<char*>(days.data()), n * 4);
  in.read(reinterpret_cast<char*>(target.data()), n * 8);
  std::vector<fc::ForecastRow> rows;
  rows.reserve(n);
  for (std::int64_t i = 0; i < n; ++i)
    rows.push_back(fc::new_forecast_row(fmt::format("s{:05}", series[i]), day_at(days[i]), target[i]));

  const auto splitter = *fc::new_rolling_origin_splitter(14, 14, 200 - 5 * 14, std::nullopt, 5, fc::ForecastWindow::Expanding);
  double best_frame = 1e300, best_split = 1e300, best_metrics = 1e300, checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    std::vector<fc::ForecastRow> copy = rows;
    auto t0 = std::chrono::steady_clock::now();
    auto frame = fc::new_forecast_frame(std::move(copy), fc::Frequency::Daily, {});
    best_frame = std::min(best_frame, seconds_since(t0));
    if (!frame) {
      std::cout << "ERR " << frame.error().message << '\n';
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    auto folds = fc::split_rolling_origin(splitter, *frame);
    best_split = std::min(best_split, seconds_since(t0));
    // Forecasts (untimed): each series' last training target at every step.
    std::vector<fc::ForecastResult> forecasts;
    for (const auto& f : *folds) {
      std::vector<fc::ForecastPrediction> p;
      const fc::ForecastRow* last = nullptr;
      const auto flush = [&] {
        for (std::uint64_t h = 1; h <= 14; ++h) p.push_back({last->series_id, day_at(0), h, "naive", last->target});
      };
      for (std::uint64_t i : f.train_indices) {
        const fc::ForecastRow& row = frame->rows[i];
        if (last && last->series_id != row.series_id) flush();
        last = &row;
      }
      flush();
      // Date the steps after the fold's origin.
      for (auto& x : p) x.timestamp = *fc::advance_timestamp(fc::Frequency::Daily, f.train_end, x.horizon);
      forecasts.push_back(*fc::forecast_result_from_predictions(std::move(p)));
    }
    t0 = std::chrono::steady_clock::now();
    double sum = 0;
    for (std::size_t k = 0; k < folds->size(); ++k) {
      const auto actuals = fc::validation_actuals(*frame, (*folds)[k].validation_indices);
      auto m = fc::evaluate_forecast_metrics(forecasts[k], actuals, {}, std::nullopt);
      if (!m) {
        std::cout << "ERR " << m.error().message << '\n';
        return 1;
      }
      sum += m->mae;
    }
    best_metrics = std::min(best_metrics, seconds_since(t0));
    checksum = sum;
  }
  std::cout << fmt::format("frame {:.6f}\nsplit {:.6f}\nmetrics {:.6f}\nchecksum {:.12g}\n", best_frame, best_split,
                           best_metrics, checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "metrics") return run_metrics(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "split") return run_split(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "bench") return run_bench(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: bench_forecast_data_driver metrics FILE | split FILE | bench FILE REPEATS\n";
  return 2;
}
