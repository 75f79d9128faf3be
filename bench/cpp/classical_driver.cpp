// Driver of bench/classical_check.py and bench/classical_bench.py: the local
// forecasters on text or binary panels, in their own process.
//
//   bench_classical_driver holt FILE       "alpha beta phi h n" and n values -> the n fitted values, then h
//                                          forecasts, one per line (%.17g)
//   bench_classical_driver baselines FILE  "m window k h" then "n v1 .. vn" per series until EOF -> per series
//                                          one line per forecaster (naive, seasonal_naive, window_average,
//                                          seasonal_window_average) of h forecasts
//   bench_classical_driver autoets FILE OUT M H R
//                                          FILE: int64 series, int64 length, f64 values[series*length]; fits
//                                          AutoETS (season M, 0: none) and predicts H steps R times after a
//                                          warm-up; prints the minimum seconds; writes the forecasts
//                                          (f64, series-major) to OUT
//   bench_classical_driver autoarima|optheta FILE OUT M H R
//                                          the same with AutoARIMA (3, 1, 2; M unused) or OptimizedTheta
//                                          (default grids, additive season M, 0: none)
//   bench_classical_driver theta FILE      "theta alpha h n" and n values -> n fitted values, then h forecasts
//   bench_classical_driver arima FILE      "p d q h n" and n values -> h forecasts, then the p AR coefficients
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forecast/data/frame.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/local/theta.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

DateTime day_at(std::int64_t d) { return *DateTime::from_unix(1704067200 + d * 86400); }

fc::ForecastFrame frame_of(const std::vector<std::pair<std::string, std::vector<double>>>& series) {
  std::vector<fc::ForecastRow> rows;
  for (const auto& [id, values] : series)
    for (std::size_t i = 0; i < values.size(); ++i)
      rows.push_back({id, day_at(static_cast<std::int64_t>(i)), values[i], {}});
  auto frame = fc::new_forecast_frame(std::move(rows), fc::Frequency::Daily, {});
  if (!frame) {
    std::cerr << frame.error().display() << '\n';
    std::exit(1);
  }
  return std::move(*frame);
}

int run_holt(const char* path) {
  std::ifstream in(path);
  double alpha = 0, beta = 0, phi = 0;
  std::size_t h = 0, n = 0;
  in >> alpha >> beta >> phi >> h >> n;
  std::vector<fc::ForecastRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    in >> rows[i].target;
    rows[i].timestamp = day_at(static_cast<std::int64_t>(i));
  }
  auto s = fc::fit_ets_series("s", rows, std::nullopt, alpha, beta, std::nullopt, phi);
  if (!s) {
    std::cout << "ERR " << s.error().message << '\n';
    return 0;
  }
  for (double v : s->fitted_values) std::cout << fmt::format("{:.17g}\n", v);
  for (std::size_t i = 1; i <= h; ++i) std::cout << fmt::format("{:.17g}\n", fc::ets_forecast_value(*s, i));
  return 0;
}

void print_means(const fc::CoreResult<fc::ForecastResult>& r, const std::vector<std::string>& ids) {
  if (!r) {
    std::cout << "ERR " << r.error().message << '\n';
    return;
  }
  std::map<std::string, std::vector<double>> by_series;
  for (const auto& p : r->predictions) by_series[p.series_id].push_back(p.mean);
  for (const auto& id : ids) {
    for (double v : by_series[id]) std::cout << fmt::format("{:.17g} ", v);
    std::cout << '\n';
  }
}

int run_baselines(const char* path) {
  std::ifstream in(path);
  std::uint64_t m = 0, window = 0, k = 0, h = 0;
  in >> m >> window >> k >> h;
  std::vector<std::pair<std::string, std::vector<double>>> series;
  std::size_t n = 0;
  while (in >> n) {
    std::vector<double> v(n);
    for (double& x : v) in >> x;
    series.push_back({fmt::format("s{:05d}", series.size()), std::move(v)});
  }
  const fc::ForecastFrame frame = frame_of(series);
  std::vector<std::string> ids;
  for (const auto& s : series) ids.push_back(s.first);
  fc::NaiveForecaster naive;
  fc::SeasonalNaiveForecaster seasonal(m);
  fc::WindowAverageForecaster average(window);
  fc::SeasonalWindowAverageForecaster seasonal_average(m, k);
  for (fc::CandidateForecaster* f : std::initializer_list<fc::CandidateForecaster*>{&naive, &seasonal, &average,
                                                                                    &seasonal_average}) {
    auto fitted = f->fit(frame);
    if (!fitted) {
      std::cout << "ERR " << fitted.error().message << '\n';
      continue;
    }
    print_means(f->predict(h), ids);
  }
  return 0;
}

std::vector<fc::ForecastRow> read_series(std::ifstream& in, std::size_t n) {
  std::vector<fc::ForecastRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    in >> rows[i].target;
    rows[i].timestamp = day_at(static_cast<std::int64_t>(i));
  }
  return rows;
}

int run_theta(const char* path) {
  std::ifstream in(path);
  double theta = 0, alpha = 0;
  std::size_t h = 0, n = 0;
  in >> theta >> alpha >> h >> n;
  auto s = fc::fit_theta_series("s", read_series(in, n), std::nullopt, theta, alpha);
  if (!s) {
    std::cout << "ERR " << s.error().message << '\n';
    return 0;
  }
  for (double v : s->fitted_values) std::cout << fmt::format("{:.17g}\n", v);
  for (std::size_t i = 1; i <= h; ++i) std::cout << fmt::format("{:.17g}\n", fc::theta_forecast_value(*s, std::nullopt, i));
  return 0;
}

int run_arima(const char* path) {
  std::ifstream in(path);
  std::uint64_t p = 0, d = 0, q = 0, h = 0, n = 0;
  in >> p >> d >> q >> h >> n;
  auto s = fc::fit_arima_series("s", read_series(in, n), p, d, q);
  if (!s) {
    std::cout << "ERR " << s.error().message << '\n';
    return 0;
  }
  for (double v : fc::arima_forecast_values(*s, h)) std::cout << fmt::format("{:.17g}\n", v);
  for (double v : s->ar_coefficients) std::cout << fmt::format("{:.17g}\n", v);
  return 0;
}

// The forecaster a panel run fits.
std::unique_ptr<fc::CandidateForecaster> panel_model(const std::string& model, std::uint64_t m) {
  const std::optional<std::uint64_t> season = m == 0 ? std::nullopt : std::optional<std::uint64_t>(m);
  if (model == "autoets") return std::make_unique<fc::AutoETSForecaster>(*fc::default_auto_ets_forecaster(season));
  if (model == "autoarima") return std::make_unique<fc::AutoARIMAForecaster>(*fc::new_auto_arima_forecaster(3, 1, 2));
  std::optional<fc::ThetaSeasonality> seasonality;
  if (season) seasonality = *fc::new_theta_seasonality(*season, fc::ThetaSeasonalityMode::Additive);
  return std::make_unique<fc::OptimizedThetaForecaster>(
      *fc::new_optimized_theta_forecaster(fc::kDefaultThetaGrid, fc::kDefaultThetaAlphaGrid, seasonality));
}

int run_panel(const std::string& model, const char* path, const char* out_path, std::uint64_t m, std::uint64_t h,
              int rounds) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t count = 0, length = 0;
  in.read(reinterpret_cast<char*>(&count), 8);
  in.read(reinterpret_cast<char*>(&length), 8);
  std::vector<double> values(static_cast<std::size_t>(count * length));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
  std::vector<std::pair<std::string, std::vector<double>>> series;
  for (std::int64_t s = 0; s < count; ++s)
    series.push_back({fmt::format("s{:05d}", s), std::vector<double>(values.begin() + s * length,
                                                                     values.begin() + (s + 1) * length)});
  const fc::ForecastFrame frame = frame_of(series);
  double best = std::numeric_limits<double>::infinity();
  fc::CoreResult<fc::ForecastResult> result = std::unexpected(ostrel::boosting::CoreError::invalid_input("not run"));
  for (int r = 0; r <= rounds; ++r) {  // round 0 is the warm-up
    auto start = std::chrono::steady_clock::now();
    auto f = panel_model(model, m);
    auto fitted = f->fit(frame);
    if (!fitted) {
      std::cout << "ERR " << fitted.error().message << '\n';
      return 0;
    }
    result = f->predict(h);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r > 0) best = std::min(best, seconds);
  }
  if (!result) {
    std::cout << "ERR " << result.error().message << '\n';
    return 0;
  }
  std::ofstream out(out_path, std::ios::binary);
  for (const auto& p : result->predictions) out.write(reinterpret_cast<const char*>(&p.mean), 8);
  std::cout << fmt::format("{:.6f}\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "holt" && argc == 3) return run_holt(argv[2]);
  if (mode == "baselines" && argc == 3) return run_baselines(argv[2]);
  if (mode == "theta" && argc == 3) return run_theta(argv[2]);
  if (mode == "arima" && argc == 3) return run_arima(argv[2]);
  if ((mode == "autoets" || mode == "autoarima" || mode == "optheta") && argc == 7)
    return run_panel(mode, argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]), std::stoi(argv[6]));
  std::cerr << "usage: see the top of bench/cpp/classical_driver.cpp\n";
  return 2;
}
