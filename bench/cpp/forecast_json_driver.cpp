// Driver of bench/forecast_json_check.py and bench/forecast_json_bench.py.
//
//   pinball FILE      "q n", n actuals, n predictions -> the mean pinball loss
//   interval FILE     "n", n actuals, n lowers, n uppers -> coverage and mean width
//   competition FILE  "m S", S series as "k v1..vk", "n", n actuals, n forecasts, "bs bm"
//                     -> smape mase smape_ratio mase_ratio owa
//   wrmsse FILE       "m S", S series as "id w k t1..tk h a1..ah f1..fh"
//                     -> total, then one rmsse per series
//   records FILE OUT  "n", n lines "series day h mean lo80 hi80 lo95 hi95" -> the
//                     records text of that result written to OUT
//   bench FILE R      FILE: int64 n, int32 series[n], int32 day[n], f64 mean[n],
//                     f64 target[n]; prints the minimum over R runs of the seconds
//                     of "result_write", "result_read" (records text of n
//                     predictions with levels 0.8 and 0.95), "frame_write",
//                     "frame_read" (an n-row frame) and a checksum
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/io/frame_json.hpp"
#include "forecast/io/result_json.hpp"
#include "forecast/metrics/competition_metrics.hpp"
#include "forecast/metrics/interval_scores.hpp"

namespace {

namespace fc = ostrel::forecast;
using ostrel::common::DateTime;

// Day index d becomes the instant d whole days (86400 seconds each) after a fixed base, so d = 0
// and d = 2 are 172800 seconds apart; the optional returned by from_unix is dereferenced without a
// check.
DateTime day_at(std::int64_t d) { return *DateTime::from_unix(1704067200 + d * 86400); }

// The vector is zero-filled before reading, so entries left unread when the stream ends or fails
// stay 0.0 instead of holding garbage.
std::vector<double> read_n(std::istream& in, std::size_t n) {
  std::vector<double> v(n);
  for (double& x : v) in >> x;
  return v;
}

// Seventeen significant digits let the checking scripts recover every double exactly from the
// text.
void print(double v) { std::cout << fmt::format("{:.17g}\n", v); }

// Input is q and n, then n actuals, then n predictions. A library error prints "ERR" and its
// message, and the mode still exits 0, so the caller reads failures from stdout.
int run_pinball(const char* path) {
  std::ifstream in(path);
  double q = 0;
  std::size_t n = 0;
  in >> q >> n;
  auto a = read_n(in, n), p = read_n(in, n);
  auto r = fc::mean_pinball_loss(a, p, q);
  // The comma operator writes the error line first and then yields 0 as the return value.
  if (!r) return std::cout << "ERR " << r.error().display() << '\n', 0;
  print(*r);
  return 0;
}

// Input is n, then three runs of n values: actuals, lower bounds and upper bounds. Output is two
// lines, coverage and then mean width; neither result is checked for an error.
int run_interval(const char* path) {
  std::ifstream in(path);
  std::size_t n = 0;
  in >> n;
  auto a = read_n(in, n), lo = read_n(in, n), hi = read_n(in, n);
  print(*fc::forecast_interval_coverage(a, lo, hi));
  print(*fc::forecast_mean_interval_width(lo, hi));
  return 0;
}

// Each of the s training series carries its own length k, so the series may differ in length. The
// actuals and forecasts share the single count n, and the baseline pair comes last.
int run_competition(const char* path) {
  std::ifstream in(path);
  std::uint64_t m = 0;
  std::size_t s = 0, n = 0;
  in >> m >> s;
  std::vector<std::vector<double>> train(s);
  for (auto& t : train) {
    std::size_t k = 0;
    in >> k;
    t = read_n(in, k);
  }
  in >> n;
  auto a = read_n(in, n), f = read_n(in, n);
  double bs = 0, bm = 0;
  in >> bs >> bm;
  // Passing the (bs, bm) pair requests the ratio-to-baseline fields and owa, which the loop below
  // prints after smape and mase, five lines in a fixed order.
  auto r = fc::competition_forecast_metrics(train, a, f, m, std::pair{bs, bm});
  if (!r) return std::cout << "ERR " << r.error().message << '\n', 0;
  for (double v : {r->smape, r->mase, *r->smape_ratio_to_baseline, *r->mase_ratio_to_baseline, *r->owa}) print(v);
  return 0;
}

// Each series record is read as id, weight, k, k training values, h, then h actuals and h
// forecasts, so the actuals and forecasts always have equal length.
int run_wrmsse(const char* path) {
  std::ifstream in(path);
  std::uint64_t m = 0;
  std::size_t s = 0;
  in >> m >> s;
  std::vector<fc::WrmsseSeries> series(s);
  for (auto& x : series) {
    std::size_t k = 0, h = 0;
    in >> x.series_id >> x.weight >> k;
    x.train = read_n(in, k);
    in >> h;
    x.actual = read_n(in, h);
    x.forecast = read_n(in, h);
  }
  auto r = fc::weighted_rmsse(series, m);
  if (!r) return std::cout << "ERR " << r.error().message << '\n', 0;
  // The weighted total comes first, then one rmsse per entry of r->series in the order the library
  // returns them.
  print(r->wrmsse);
  for (const auto& x : r->series) print(x.rmsse);
  return 0;
}

// Builds one horizon-1 prediction and two bands per row, with level 0.8 and 0.95, each symmetric
// about the mean. For example, mean 10 gives the 0.8 band 8.7184484344553996 to
// 11.2815515655446004. Each series[i] must be a valid index into ids.
fc::ForecastResult two_level_result(const std::vector<std::string>& ids, const std::vector<std::int32_t>& series,
                                    const std::vector<std::int32_t>& day, const std::vector<double>& mean) {
  std::vector<fc::ForecastPrediction> preds;
  std::vector<fc::ForecastIntervalPrediction> bands;
  preds.reserve(mean.size());
  bands.reserve(2 * mean.size());
  for (std::size_t i = 0; i < mean.size(); ++i) {
    const DateTime t = day_at(day[i]);
    const std::string& s = ids[series[i]];
    preds.push_back({s, t, 1, "naive", mean[i]});
    bands.push_back({s, t, 1, "naive", 0.8, mean[i] - 1.2815515655446004, mean[i] + 1.2815515655446004});
    bands.push_back({s, t, 1, "naive", 0.95, mean[i] - 1.959963984540054, mean[i] + 1.959963984540054});
  }
  return *fc::forecast_result_with_intervals(std::move(preds), std::move(bands));
}

// Each line yields one prediction plus its 0.8 and 0.95 bands. Unlike the metric modes, a library
// error here exits with status 1.
int run_records(const char* path, const char* out_path) {
  std::ifstream in(path);
  std::size_t n = 0;
  in >> n;
  std::vector<fc::ForecastPrediction> preds;
  std::vector<fc::ForecastIntervalPrediction> bands;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    std::int64_t d = 0;
    std::uint64_t h = 0;
    double mean = 0, lo80 = 0, hi80 = 0, lo95 = 0, hi95 = 0;
    in >> s >> d >> h >> mean >> lo80 >> hi80 >> lo95 >> hi95;
    preds.push_back({s, day_at(d), h, "m", mean});
    bands.push_back({s, day_at(d), h, "m", 0.8, lo80, hi80});
    bands.push_back({s, day_at(d), h, "m", 0.95, lo95, hi95});
  }
  auto r = fc::forecast_result_with_intervals(std::move(preds), std::move(bands));
  if (!r) return std::cout << "ERR " << r.error().message << '\n', 1;
  // The temporary stream writes the JSON text and closes the file at the end of this statement.
  std::ofstream(out_path) << *fc::forecast_result_to_json(*r);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The header n is followed by four arrays of n items each. A missing file or any short read
// returns 1 before anything is timed.
int run_bench(const char* path, int repeats) {
  std::FILE* f = std::fopen(path, "rb");
  std::int64_t n = 0;
  if (!f || std::fread(&n, 8, 1, f) != 1) return 1;
  std::vector<std::int32_t> series(n), day(n);
  std::vector<double> mean(n), target(n);
  bool ok = std::fread(series.data(), 4, n, f) == static_cast<std::size_t>(n) &&
            std::fread(day.data(), 4, n, f) == static_cast<std::size_t>(n) &&
            std::fread(mean.data(), 8, n, f) == static_cast<std::size_t>(n) &&
            std::fread(target.data(), 8, n, f) == static_cast<std::size_t>(n);
  std::fclose(f);
  if (!ok) return 1;
  // ids is sized by the largest series index, so ids[series[i]] is in range for non-negative
  // indices; a largest index of 3 gives s00000 through s00003.
  std::int32_t max_series = 0;
  for (auto s : series) max_series = std::max(max_series, s);
  std::vector<std::string> ids(max_series + 1);
  for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = fmt::format("s{:05d}", k);

  // The result and the frame are built once, before the loop, so the timings cover only
  // serialising and parsing.
  const fc::ForecastResult result = two_level_result(ids, series, day, mean);
  std::vector<fc::ForecastRow> rows;
  rows.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) rows.push_back({ids[series[i]], day_at(day[i]), target[i], {}});
  const fc::ForecastFrame frame = *fc::new_forecast_frame(std::move(rows), fc::Frequency::Daily, {});

  // These are the best seconds per stage, in the order result_write, result_read, frame_write,
  // frame_read.
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  double checksum = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text = *fc::forecast_result_to_json(result);
    best[0] = std::min(best[0], seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto back = fc::forecast_result_from_json(text);
    best[1] = std::min(best[1], seconds_since(t0));
    // A failed parse or a changed prediction count returns 2; a failed frame parse returns 3.
    if (!back || back->predictions.size() != result.predictions.size()) return 2;
    t0 = std::chrono::steady_clock::now();
    std::string frame_text = fc::write_forecast_frame_json(frame);
    best[2] = std::min(best[2], seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto frame_back = fc::read_forecast_frame_json(frame_text);
    best[3] = std::min(best[3], seconds_since(t0));
    if (!frame_back) return 3;
    // The checksum uses outputs of the timed stages, but only the last repeat's value is printed.
    checksum = back->intervals.back().upper + frame_back->rows.back().target + static_cast<double>(text.size());
  }
  std::cout << fmt::format("result_write {:.6f}\nresult_read {:.6f}\nframe_write {:.6f}\nframe_read {:.6f}\nchecksum {:.12g}\n",
                           best[0], best[1], best[2], best[3], checksum);
  return 0;
}

}  // namespace

// The first argument selects the mode. Unknown modes and too few arguments print usage and return
// 1.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (argc >= 3 && cmd == "pinball") return run_pinball(argv[2]);
  if (argc >= 3 && cmd == "interval") return run_interval(argv[2]);
  if (argc >= 3 && cmd == "competition") return run_competition(argv[2]);
  if (argc >= 3 && cmd == "wrmsse") return run_wrmsse(argv[2]);
  if (argc >= 4 && cmd == "records") return run_records(argv[2], argv[3]);
  if (argc >= 4 && cmd == "bench") return run_bench(argv[2], std::atoi(argv[3]));
  std::cerr << "usage: bench_forecast_json_driver pinball|interval|competition|wrmsse FILE | records FILE OUT | "
               "bench FILE REPEATS\n";
  return 1;
}
