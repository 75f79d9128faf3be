// Driver of bench/neural_routines_check.py and bench/neural_routines_bench.py:
// the embedding-table trainer and the node2vec walk routine, timed in C++,
// until their Python entry points exist. Binary files are little-endian.
//
//   bench_neural_routines_driver trainer IDS.u64 TARGETS.f32 DIM PRIOR SEED THREADS ROUNDS OUT.f32
//       fit_embedding_table on the cpu backend; prints the seconds (minimum
//       over ROUNDS); OUT holds the rows in ascending id order, each its id
//       (as two f32-sized words: the u64 bytes) followed by DIM f32 values.
//   bench_neural_routines_driver walks EDGES.u64 NODES P Q SEED LENGTH WALKS THREADS ROUNDS OUT.u32
//       Walks 0 .. WALKS-1 (start node: index mod NODES) on the graph of the
//       (source, target) pairs, weight 1 each, in parallel over fixed blocks
//       kept in index order; prints the seconds (minimum over ROUNDS); OUT
//       holds each walk as its length then its node ids (u32).
//   bench_neural_routines_driver features IN.f32 ROWS WX WY WZ OUT.f32
//       IN: per row a, b, c, d, then x (WX), y (WY), z (WZ) values; OUT: the
//       23 directional features of each row.
//   bench_neural_routines_driver links EMB.f32 NODES DIM PAIRS.u64 OUT.f32
//       link_pair_features of each (u, v) pair; OUT: the values of each pair
//       in turn, or the error text on stdout for a refused pair.
//   bench_neural_routines_driver panel SERIES.u32 TIMES.i64 TARGETS.f64 X.f64 SERIES WINDOW SEED THREADS ROUNDS OUT.f64
//       A frame of rows in file order (series k is "s{k:05}", covariate "x"
//       absent where X is NaN), asked for the ids s00000 .. and one absent
//       id "zz": series_row_counts, last_series_rows, series_lagged_covariates
//       with {"x": WINDOW} and initial_key_offsets(ids, SEED, 0.019). Prints
//       the seconds of the three series routines (minimum over ROUNDS). OUT:
//       the counts; per kept last row its timestamp and target; per id the
//       window's length then its values (NaN: none); the offsets.
//   bench_neural_routines_driver seasonality TIMES.i64 PERIOD OUT.f64
//       future_feature_rows of rows at those Unix seconds for the daily,
//       weekly, yearly and custom (PERIOD hours) bases, harmonics 1 to 3,
//       sine then cosine: OUT holds 24 values per row.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/routines.hpp"
#include "neural/embedding/node2vec.hpp"
#include "neural/embedding/trainer.hpp"
#include "neural/graph/features.hpp"
#include "neural/graph/walk.hpp"
#include "raw_arrays.hpp"

using namespace ostrel;
using bench::read_bin;
using bench::write_bin;
using namespace ostrel::neural;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int trainer(char** argv) {
  const auto ids = read_bin<std::uint64_t>(argv[2]);
  const auto targets = read_bin<float>(argv[3]);
  const std::uint64_t dim = std::strtoull(argv[4], nullptr, 10);
  const double prior = std::strtod(argv[5], nullptr);
  const std::uint64_t seed = std::strtoull(argv[6], nullptr, 10);
  common::ThreadPool pool(std::strtoull(argv[7], nullptr, 10));
  const int rounds = std::max(1, std::atoi(argv[8]));
  double best = std::numeric_limits<double>::infinity();
  std::vector<float> out;
  int rc = 0;
  pool.run([&] {
    for (int r = 0; r < rounds && rc == 0; ++r) {
      const double t0 = now();
      auto table = fit_embedding_table(dim, ids, targets, prior, ArtifactFallbackKind{}, seed, "cpu");
      best = std::min(best, now() - t0);
      if (!table) {
        std::fprintf(stderr, "%s\n", table.error().display().c_str());
        rc = 1;
        return;
      }
      out.clear();
      for (const auto& row : table->rows) {
        float words[2];
        std::memcpy(words, &row.id, sizeof row.id);
        out.insert(out.end(), words, words + 2);
        out.insert(out.end(), row.values.begin(), row.values.end());
      }
    }
  });
  if (rc != 0) return rc;
  std::printf("%.6f\n", best);
  write_bin(argv[9], out);
  return 0;
}

int walks(char** argv) {
  const auto flat = read_bin<std::uint64_t>(argv[2]);
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  const WalkParams params{std::strtoull(argv[7], nullptr, 10), std::strtof(argv[4], nullptr),
                          std::strtof(argv[5], nullptr), std::strtoull(argv[6], nullptr, 10)};
  const std::uint64_t count = std::strtoull(argv[8], nullptr, 10);
  common::ThreadPool pool(std::strtoull(argv[9], nullptr, 10));
  const int rounds = std::max(1, std::atoi(argv[10]));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(flat.size() / 2);
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = {flat[2 * i], flat[2 * i + 1]};
  const std::vector<float> weights(edges.size(), 1.0f);
  double best = std::numeric_limits<double>::infinity();
  std::vector<std::uint32_t> out;
  int rc = 0;
  pool.run([&] {
    auto graph = build_node2vec_graph(n, edges, weights);
    if (!graph) {
      std::fprintf(stderr, "%s\n", graph.error().display().c_str());
      rc = 1;
      return;
    }
    constexpr std::size_t kBlock = 256;
    for (int r = 0; r < rounds && rc == 0; ++r) {
      const double t0 = now();
      auto blocks = common::map_blocks<std::vector<std::uint32_t>>(
          count, kBlock, [&](std::size_t, std::size_t b, std::size_t e) {
            WalkScratch scratch;
            std::vector<std::uint32_t> ids, flat_out;
            flat_out.reserve((e - b) * (params.walk_length + 1));
            for (std::size_t i = b; i < e; ++i) {
              ids.clear();
              if (!node2vec_walk_into(n, *graph, params, i, scratch, ids)) continue;
              flat_out.push_back(static_cast<std::uint32_t>(ids.size()));
              flat_out.insert(flat_out.end(), ids.begin(), ids.end());
            }
            return flat_out;
          });
      best = std::min(best, now() - t0);
      if (r + 1 == rounds) {
        out.clear();
        for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
      }
    }
  });
  if (rc != 0) return rc;
  std::printf("%.6f\n", best);
  write_bin(argv[11], out);
  return 0;
}

int features(char** argv) {
  const auto in = read_bin<float>(argv[2]);
  const std::size_t rows = std::strtoull(argv[3], nullptr, 10);
  const std::size_t wx = std::strtoull(argv[4], nullptr, 10), wy = std::strtoull(argv[5], nullptr, 10),
                    wz = std::strtoull(argv[6], nullptr, 10);
  const std::size_t width = 4 + wx + wy + wz;
  if (in.size() != rows * width) return 1;
  std::vector<float> out;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = in.data() + r * width;
    DirectionalInputs d{row[0], row[1], row[2], row[3], {row + 4, wx}, {row + 4 + wx, wy}, {row + 4 + wx + wy, wz}};
    const auto values = directional_feature_row(d);
    out.insert(out.end(), values.begin(), values.end());
  }
  write_bin(argv[7], out);
  return 0;
}

int links(char** argv) {
  const auto flat = read_bin<float>(argv[2]);
  const std::size_t nodes = std::strtoull(argv[3], nullptr, 10), dim = std::strtoull(argv[4], nullptr, 10);
  const auto pairs = read_bin<std::uint64_t>(argv[5]);
  std::vector<std::vector<float>> emb(nodes);
  for (std::size_t i = 0; i < nodes; ++i) emb[i].assign(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
  std::vector<float> out;
  for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
    auto f = link_pair_features(emb, dim, pairs[k], pairs[k + 1]);
    if (!f) {
      std::printf("%s\n", f.error().display().c_str());
      continue;
    }
    out.insert(out.end(), f->begin(), f->end());
  }
  write_bin(argv[6], out);
  return 0;
}


int panel(char** argv) {
  const auto series = read_bin<std::uint32_t>(argv[2]);
  const auto times = read_bin<std::int64_t>(argv[3]);
  const auto targets = read_bin<double>(argv[4]);
  const auto xs = read_bin<double>(argv[5]);
  const std::size_t count = std::strtoull(argv[6], nullptr, 10);
  const std::uint64_t window = std::strtoull(argv[7], nullptr, 10);
  const std::uint64_t seed = std::strtoull(argv[8], nullptr, 10);
  common::ThreadPool pool(std::strtoull(argv[9], nullptr, 10));
  const int rounds = std::atoi(argv[10]);
  forecast::ForecastFrame frame;
  frame.rows.reserve(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    forecast::Covariates c;
    if (!std::isnan(xs[i])) c.emplace("x", xs[i]);
    frame.rows.push_back(forecast::new_forecast_row(fmt::format("s{:05}", series[i]),
                                                    *common::DateTime::from_unix(times[i]), targets[i], std::move(c)));
  }
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < count; ++k) ids.push_back(fmt::format("s{:05}", k));
  ids.push_back("zz");
  const std::map<std::string, std::uint64_t> windows{{"x", window}};
  std::vector<SeriesRowCount> counts;
  std::vector<SeriesLastRow> last;
  std::vector<std::pair<std::string, std::vector<CovariateWindow>>> lagged;
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < rounds; ++r) {
    pool.run([&] {
      const double t0 = now();
      counts = series_row_counts(frame, ids);
      last = last_series_rows(frame, ids);
      lagged = series_lagged_covariates(frame, ids, windows);
      best = std::min(best, now() - t0);
    });
  }
  std::vector<double> out;
  for (const auto& c : counts) out.push_back(static_cast<double>(c.count));
  for (const auto& l : last) {
    out.push_back(static_cast<double>(l.row.timestamp.unix_seconds()));
    out.push_back(l.row.target);
  }
  for (const auto& [id, win] : lagged) {
    const auto& values = win.front().second;
    out.push_back(static_cast<double>(values.size()));
    for (const auto& v : values) out.push_back(v ? *v : std::numeric_limits<double>::quiet_NaN());
  }
  for (const auto& o : initial_key_offsets(ids, seed, 0.019)) out.push_back(o.value);
  write_bin(argv[11], out);
  std::printf("%.6f\n", best);
  return 0;
}

int seasonality(char** argv) {
  const auto times = read_bin<std::int64_t>(argv[2]);
  const double period = std::strtod(argv[3], nullptr);
  std::vector<forecast::ForecastRow> rows;
  for (const std::int64_t t : times)
    rows.push_back(forecast::new_forecast_row("s", *common::DateTime::from_unix(t), 0.0));
  std::vector<FutureFeatureSpec> specs;
  using K = SeasonalityBasis::Kind;
  for (const auto kind : {K::Daily, K::Weekly, K::Yearly, K::Custom})
    for (std::uint64_t k = 1; k <= 3; ++k)
      for (const bool cosine : {false, true}) {
        FutureFeatureSpec s;
        s.name = fmt::format("season_{}_{}_{}", static_cast<int>(kind), k, cosine);
        s.basis = {kind, kind == K::Custom ? period : 0.0};
        s.harmonic = k;
        s.is_cosine = cosine;
        specs.push_back(std::move(s));
      }
  auto values = future_feature_rows(rows, specs, NeuralPanelConfig{});
  if (!values) {
    std::fprintf(stderr, "%s\n", values.error().display().c_str());
    return 1;
  }
  write_bin(argv[4], *values);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "trainer" && argc >= 10) return trainer(argv);
  if (mode == "walks" && argc >= 12) return walks(argv);
  if (mode == "features" && argc >= 8) return features(argv);
  if (mode == "links" && argc >= 7) return links(argv);
  if (mode == "panel" && argc >= 12) return panel(argv);
  if (mode == "seasonality" && argc >= 5) return seasonality(argv);
  std::fprintf(stderr,
               "usage: %s trainer IDS TARGETS DIM PRIOR SEED THREADS ROUNDS OUT | "
               "walks EDGES NODES P Q SEED LENGTH WALKS THREADS ROUNDS OUT | features IN ROWS WX WY WZ OUT | "
               "links EMB NODES DIM PAIRS OUT | panel SERIES TIMES TARGETS X SERIES WINDOW SEED THREADS ROUNDS OUT | "
               "seasonality TIMES PERIOD OUT\n",
               argv[0]);
  return 2;
}
