// Runs ostrel's Kalman and kriging numerics on data written by
// bench/kalman_bench.py, bench/kriging_bench.py and bench/kriging_check.py,
// times them and writes the results back as raw float64 (float32 for the
// anisotropic pairs) for the scripts to compare.
//
//   bench_kriging_bench <mode> <dir> <threads> <repeats> [args]
//
// Modes (files in <dir>):
//   llevel  series.f64 (rows x len), shape.u64, params.f64 [q, r]
//           -> llevel_out.f64: per series filtered level, variance,
//              smoothed level, variance (4 x len), then loglik and 3 forecast
//              variances; prints "ms=<best>"
//   lltrend series.f64, shape.u64, params.f64 [ql, qt, r] -> lltrend_out.f64
//           (filtered level, trend, P00, smoothed level, trend, P00: 6 x len;
//           loglik, 3 forecast means, 3 forecast variances)
//   predict obs.f64 (n x 3), targets.f64 (m x 2), config.f64
//           [model, range, nugget, sill, angle, scaling]
//           -> predict_out.f64 (mean, variance per target)
//   loo     obs.f64, config.f64 -> loo_out.f64 (mean, variance per observation)
//   variogram obs.f64, variogram.f64 [bins, max_distance or NaN]
//           -> variogram_out.f64 (6 values per bin)
//   fit     obs.f64, variogram.f64 [bins] -> fit_out.f64 [model, range, nugget, sill, sse]
//   aniso   points.f64 (n x 2), aniso.f64 [angle, scaling]
//           -> aniso_pairs.f32 (n x 2), aniso_dist.f64 (n x n)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "forecast/kalman/kalman.hpp"
#include "spatial/kriging/leave_one_out.hpp"
#include "spatial/kriging/ordinary.hpp"
#include "spatial/kriging/variogram.hpp"

namespace kal = ostrel::forecast::kalman;
namespace kr = ostrel::spatial::kriging;

// Opens the file at its end so tellg gives the size, then reads from the start. Bytes that do not
// fill a whole T are dropped, and a file that cannot be opened exits with status 2.
template <class T>
static std::vector<T> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> data(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
  return data;
}

// Writes the values as raw host-order bytes with no header; the scripts supply the shape.
template <class T>
static void write_all(const std::string& path, const std::vector<T>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

// Calls f repeats times and returns the fastest run in milliseconds.
template <class F>
static double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

// Accepts results whose error either has display() or is a string with c_str(); the requires test
// picks the branch at compile time. On error it prints the message and exits with status 1,
// otherwise it moves the value out.
template <class R>
static auto must(R&& r) {
  if (!r) {
    if constexpr (requires { r.error().display(); }) {
      std::fprintf(stderr, "error: %s\n", std::string(r.error().display()).c_str());
    } else {
      std::fprintf(stderr, "error: %s\n", r.error().c_str());
    }
    std::exit(1);
  }
  return std::move(*r);
}

// obs.f64 is read as consecutive triples; a trailing partial triple is ignored.
static std::vector<kr::KrigingObservation> read_observations(const std::string& dir) {
  const auto raw = read_all<double>(dir + "/obs.f64");
  std::vector<kr::KrigingObservation> obs;
  for (std::size_t i = 0; i + 2 < raw.size(); i += 3) obs.push_back({raw[i], raw[i + 1], raw[i + 2]});
  return obs;
}

static kr::KrigingConfig read_config(const std::string& dir) {
  // The layout of config.f64 is [model, range, nugget, sill, angle, scaling]. Range and nugget
  // build the default config, then sill and anisotropy are applied, and each call exits on error.
  const auto c = read_all<double>(dir + "/config.f64");
  kr::KrigingConfig cfg = must(kr::kriging_config_with_defaults(c[1], c[2]));
  cfg = must(kr::with_sill(cfg, c[3]));
  cfg = must(kr::with_anisotropy(cfg, c[4], c[5]));
  // The model code is truncated to int before the cast, so 2.0 selects enumerator 2.
  cfg.variogram_model = static_cast<kr::VariogramModel>(static_cast<int>(c[0]));
  return cfg;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <mode> <dir> <threads> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  // Thread and repeat counts are clamped to at least 1. A 0 or a non-numeric argument, which atoi
  // reads as 0, therefore runs once on one thread.
  ostrel::common::ThreadPool pool(std::max(1, std::atoi(argv[3])));
  const int repeats = std::max(1, std::atoi(argv[4]));
  std::vector<double> out;
  double ms = 0.0;

  if (mode == "llevel" || mode == "lltrend") {
    const auto series = read_all<double>(dir + "/series.f64");
    const auto shape = read_all<std::uint64_t>(dir + "/shape.u64");
    const auto p = read_all<double>(dir + "/params.f64");
    // shape.u64 holds [rows, len]. series.f64 stores rows series of len values each, back to back.
    const std::size_t rows = shape[0], len = shape[1];
    const bool level = mode == "llevel";
    // Output width per series. llevel has four len-long blocks plus the log-likelihood and three
    // forecast variances. lltrend has six blocks plus the log-likelihood, three means and three
    // variances. With len 100 that is 404 or 607 doubles.
    const std::size_t per = level ? 4 * len + 4 : 6 * len + 7;
    // The output is allocated once, outside the timing. Every repeat rewrites the same slots, and
    // any slot the loops skip keeps its zero.
    out.assign(rows * per, 0.0);
    ms = best_ms(repeats, [&] {
      pool.run([&] {
        // Each series writes only its own slice, starting at s*per, so blocks running in parallel
        // never touch the same output.
        ostrel::common::for_blocks(rows, 16, [&](std::size_t b, std::size_t e) {
          for (std::size_t s = b; s < e; ++s) {
            const std::span<const double> y(series.data() + s * len, len);
            double* o = out.data() + s * per;
            if (level) {
              const auto r = must(kal::local_level_kalman_filter_smooth(y, p[0], p[1]));
              // Filtered values are shifted by one, with slot t holding estimates[t-1]. Slot 0
              // therefore gets the first observation for the level and p[1] for its variance.
              o[0] = y[0];
              o[len] = p[1];
              for (std::size_t t = 1; t < len; ++t) {
                o[t] = r.estimates[t - 1].level;
                o[len + t] = r.estimates[t - 1].variance;
              }
              for (std::size_t t = 0; t < len; ++t) {
                o[2 * len + t] = r.smoothed_states[t].level;
                o[3 * len + t] = r.smoothed_states[t].variance;
              }
              o[4 * len] = r.log_likelihood;
              // Forecasts three steps from the final state using the same two parameters and 1.96;
              // only the forecast variances are stored.
              const auto f =
                  must(kal::local_level_kalman_forecast(3, r.final_state.level, r.final_state.variance, p[0], p[1], 1.96));
              for (int k = 0; k < 3; ++k) o[4 * len + 1 + k] = f[k].variance;
            } else {
              // For the trend model, p is [ql, qt, r].
              const kal::KalmanVariances v{p[0], p[1], p[2]};
              const auto r = must(kal::kalman_filter_smooth(y, v));
              // As in llevel, estimates[t-1] goes to slot t. Slot 0 of the level, trend and P00
              // blocks stays zero.
              for (std::size_t t = 1; t < len; ++t) {
                o[t] = r.estimates[t - 1].level;
                o[len + t] = r.estimates[t - 1].trend;
                // covariance[0] is stored as the P00 block.
                o[2 * len + t] = r.estimates[t - 1].covariance[0];
              }
              for (std::size_t t = 0; t < len; ++t) {
                o[3 * len + t] = r.smoothed_states[t].level;
                o[4 * len + t] = r.smoothed_states[t].trend;
                o[5 * len + t] = r.smoothed_states[t].covariance[0];
              }
              o[6 * len] = r.log_likelihood;
              // Forecasts three steps from the final state's covariance, level and trend. The
              // means fill the first three tail slots after the log-likelihood, and the variances
              // fill the next three.
              const auto f = must(kal::kalman_forecast(r.final_state.covariance, v, 3, r.final_state.level,
                                                       r.final_state.trend, 1.96));
              for (int k = 0; k < 3; ++k) {
                o[6 * len + 1 + k] = f[k].mean;
                o[6 * len + 4 + k] = f[k].variance;
              }
            }
          }
        });
      });
    });
    // The file name comes from the mode, giving llevel_out.f64 or lltrend_out.f64.
    write_all(dir + "/" + mode + "_out.f64", out);
  } else if (mode == "predict") {
    const auto obs = read_observations(dir);
    const auto raw = read_all<double>(dir + "/targets.f64");
    std::vector<kr::KrigingPoint> targets;
    // targets.f64 is read as x, y pairs; a trailing odd value is ignored.
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) targets.push_back({raw[i], raw[i + 1]});
    const auto cfg = read_config(dir);
    std::vector<kr::KrigingPrediction> preds;
    // pool.run returns the lambda's result. The prediction and the must check both run inside the
    // timed region.
    ms = best_ms(repeats, [&] { preds = must(pool.run([&] { return kr::ordinary_kriging_predict_many(obs, targets, cfg, "cpu"); })); });
    // The output is interleaved, with the mean and then the variance for each target.
    for (const auto& p : preds) {
      out.push_back(p.mean);
      out.push_back(p.variance);
    }
    write_all(dir + "/predict_out.f64", out);
  } else if (mode == "loo") {
    const auto obs = read_observations(dir);
    const auto cfg = read_config(dir);
    std::vector<kr::KrigingPrediction> preds;
    // Predicts every observation by leave-one-out; the output uses the same layout as predict.
    ms = best_ms(repeats, [&] { preds = must(pool.run([&] { return kr::ordinary_kriging_leave_one_out(obs, cfg, "cpu"); })); });
    for (const auto& p : preds) {
      out.push_back(p.mean);
      out.push_back(p.variance);
    }
    write_all(dir + "/loo_out.f64", out);
  } else if (mode == "variogram" || mode == "fit") {
    const auto obs = read_observations(dir);
    const auto v = read_all<double>(dir + "/variogram.f64");
    const auto bins = static_cast<std::uint64_t>(v[0]);
    if (mode == "variogram") {
      std::optional<double> max_distance;
      // A missing second value or a NaN leaves max_distance empty.
      if (v.size() > 1 && !std::isnan(v[1])) max_distance = v[1];
      std::vector<kr::EmpiricalVariogramBin> result;
      ms = best_ms(repeats, [&] {
        pool.run([&] { result = must(kr::empirical_variogram(obs, bins, max_distance, 0.0, 1.0, "cpu")); });
      });
      // Each bin gives six doubles; pair_count is converted so the whole file holds a single type.
      for (const auto& b : result)
        out.insert(out.end(), {b.lag_min, b.lag_max, b.lag_center, b.mean_distance, b.semivariance,
                               static_cast<double>(b.pair_count)});
      write_all(dir + "/variogram_out.f64", out);
    } else {
      kr::VariogramFit fit;
      ms = best_ms(repeats, [&] {
        // The four braced empty arguments are value-initialized; only bins is read from
        // variogram.f64.
        fit = must(pool.run([&] { return kr::fit_ordinary_kriging_variogram(obs, {}, {}, {}, {}, bins, 0.0, 1.0, "cpu"); }));
      });
      // The chosen model is written as its numeric enum value, in the same coding config.f64 uses.
      out = {static_cast<double>(fit.config.variogram_model), fit.config.range, fit.config.nugget, fit.config.sill,
             fit.weighted_sse};
      write_all(dir + "/fit_out.f64", out);
    }
  } else if (mode == "aniso") {
    const auto raw = read_all<double>(dir + "/points.f64");
    const auto a = read_all<double>(dir + "/aniso.f64");
    std::vector<kr::KrigingPoint> pts;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) pts.push_back({raw[i], raw[i + 1]});
    // This mode is not timed: ms stays 0 and the run prints ms=0.000.
    const auto pairs = kr::anisotropic_coordinate_pairs(std::span<const kr::KrigingPoint>(pts), a[0], a[1]);
    std::vector<float> flat;
    // The coordinate pairs are written as float32, two per point.
    for (const auto& p : pairs) flat.insert(flat.end(), {p[0], p[1]});
    write_all(dir + "/aniso_pairs.f32", flat);
    // Fills an n x n distance matrix in row-major order, with p as the row and q as the column.
    for (const auto& p : pts)
      for (const auto& q : pts) out.push_back(kr::anisotropic_distance(p.x, p.y, q.x, q.y, a[0], a[1]));
    write_all(dir + "/aniso_dist.f64", out);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  // Every successful mode prints its best time in the same ms= form.
  std::printf("ms=%.3f\n", ms);
  return 0;
}
