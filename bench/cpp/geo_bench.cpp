// Runs ostrel's geo splits, features and cell sets on data written by
// bench/geo_bench.py and bench/geo_check.py, times them and writes the
// results back as raw arrays for the scripts to compare.
//
//   bench_geo_bench <mode> <dir> <threads> <repeats>
//
// Modes (files in <dir>):
//   block     points.f64 (n x 2), k.u64 [k] -> folds.u64
//   buffered  points.f64, buffer.f64 [k, buffer] -> folds.u64
//   group     labels.txt (one per line), k.u64 -> folds.u64
//   rolling   labels.txt, rolling.u64 [min_train, horizon, step] -> folds.u64
//   haversine pairs.f64 (n x 4: lat1, lon1, lat2, lon2) -> haversine_out.f64
//   bearing   pairs.f64 -> bearing_out.f64 (n x 2, NaN when absent)
//   expand    cells.u64, expand.u64 [resolution, parents...] -> expand_out.u64
//   h3text    ids.txt (one per line) -> h3text_out.u64 (0 and a 1 flag row on refusal)
// folds.u64: per fold, train count, test count, train rows, test rows.
// Prints "ms=<best>".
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
#include "geo/cells/cell_ids.hpp"
#include "geo/features/route.hpp"
#include "geo/split/splits.hpp"

namespace geo = ostrel::geo;

// Opening at the end lets tellg give the file size; the read then starts from 0 again. An unopened
// file exits with status 2, and a trailing partial element is dropped.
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

// Returns one string per line with the newline removed; a file that cannot be opened gives an
// empty vector.
static std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes the elements as raw bytes with no header, so the reader must know T and infer the count
// from the file size.
template <class T>
static void write_all(const std::string& path, const std::vector<T>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

// Runs f repeats times and returns the fastest run in milliseconds; main clamps repeats to at
// least 1, so 1e300 is never returned from there.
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

// The requires-expression chooses display() when the error type has it; otherwise the error itself
// must offer c_str(). Any error exits with status 1.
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

// Each fold is written as its train count, its test count, the train indices, then the test
// indices; a fold with train {0, 2} and test {1} writes 2, 1, 0, 2, 1.
static void write_folds(const std::string& path, const geo::SplitManifest& m) {
  std::vector<std::uint64_t> out;
  for (const auto& f : m.folds) {
    out.push_back(f.train_indices.size());
    out.push_back(f.test_indices.size());
    out.insert(out.end(), f.train_indices.begin(), f.train_indices.end());
    out.insert(out.end(), f.test_indices.begin(), f.test_indices.end());
  }
  write_all(path, out);
}

// points.f64 interleaves x and y, so element 2i is x and 2i + 1 is y; an odd trailing value is
// ignored.
static geo::CoordinateMatrix read_coords(const std::string& dir) {
  const auto xy = read_all<double>(dir + "/points.f64");
  std::vector<double> x(xy.size() / 2), y(xy.size() / 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = xy[2 * i];
    y[i] = xy[2 * i + 1];
  }
  return must(geo::new_coordinate_matrix(std::move(x), std::move(y), std::nullopt, std::nullopt));
}

// The metadata is rebuilt inside every timed run, so its validation cost is part of each split's
// timing.
static geo::SplitMetadata meta(std::uint64_t rows) {
  return must(geo::validate_split_metadata("sha256:bench", "EPSG:3857", "1", {}, std::nullopt, rows, "bench"));
}

// Each pair record holds four values; offset 0 takes (lat1, lon1) and offset 2 takes (lat2, lon2).
static std::vector<geo::Point> pairs_part(const std::vector<double>& p, std::size_t offset) {
  std::vector<geo::Point> out(p.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {p[4 * i + offset], p[4 * i + offset + 1]};
  return out;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <mode> <dir> <threads> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  ostrel::common::ThreadPool pool(std::max(1, std::atoi(argv[3])));
  const int repeats = std::max(1, std::atoi(argv[4]));
  double ms = 0.0;
  // The whole mode runs inside pool.run, so library calls can use the pool's threads. File reads
  // and writes happen inside it too, but outside the timed lambdas.
  pool.run([&] {
    if (mode == "block" || mode == "buffered") {
      const auto coords = read_coords(dir);
      geo::SplitManifest m;
      if (mode == "block") {
        const auto k = read_all<std::uint64_t>(dir + "/k.u64")[0];
        ms = best_ms(repeats, [&] { m = must(geo::spatial_block_cv(coords, k, meta(coords.size()), "bench")); });
      } else {
        // buffer.f64 holds [k, buffer]; k is stored as a double and truncated to an integer.
        const auto p = read_all<double>(dir + "/buffer.f64");
        ms = best_ms(repeats, [&] {
          m = must(geo::buffered_spatial_cv(coords, static_cast<std::uint64_t>(p[0]), meta(coords.size()), "bench",
                                            "cpu", p[1]));
        });
      }
      write_folds(dir + "/folds.u64", m);
    } else if (mode == "group" || mode == "rolling") {
      const auto labels = read_lines(dir + "/labels.txt");
      geo::SplitManifest m;
      if (mode == "group") {
        const auto k = read_all<std::uint64_t>(dir + "/k.u64")[0];
        ms = best_ms(repeats, [&] { m = must(geo::group_spatial_cv(labels, k, meta(labels.size()), "bench")); });
      } else {
        const auto r = read_all<std::uint64_t>(dir + "/rolling.u64");
        // The panel index is built once, outside the timing, from the labels; rolling.u64 supplies
        // min_train, horizon and step in that order.
        const auto panel = must(geo::new_panel_index(labels, std::nullopt));
        ms = best_ms(repeats, [&] {
          m = must(geo::rolling_origin_panel_split(panel, r[0], r[1], r[2], meta(labels.size()), "bench"));
        });
      }
      write_folds(dir + "/folds.u64", m);
    } else if (mode == "haversine") {
      const auto p = read_all<double>(dir + "/pairs.f64");
      const std::size_t n = p.size() / 4;
      std::vector<double> out(n);
      ms = best_ms(repeats, [&] {
        // for_blocks hands out index ranges of 16384 rows, and each range writes only its own
        // slots of out.
        ostrel::common::for_blocks(n, 1 << 14, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            out[i] = geo::haversine_distance_meters(p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]);
        });
      });
      write_all(dir + "/haversine_out.f64", out);
    } else if (mode == "bearing") {
      const auto p = read_all<double>(dir + "/pairs.f64");
      const auto o = pairs_part(p, 0), t = pairs_part(p, 2);
      std::vector<std::optional<geo::UnitVector>> rows;
      ms = best_ms(repeats, [&] { rows = must(geo::initial_bearing_unit_vector_rows_latlng(o, t, "cpu")); });
      std::vector<double> out;
      out.reserve(2 * rows.size());
      // A pair with no bearing is written as two NaNs, keeping the output at exactly two values
      // per input pair.
      for (const auto& r : rows) {
        out.push_back(r ? r->first : NAN);
        out.push_back(r ? r->second : NAN);
      }
      write_all(dir + "/bearing_out.f64", out);
    } else if (mode == "expand") {
      const auto cells = read_all<std::uint64_t>(dir + "/cells.u64");
      const auto e = read_all<std::uint64_t>(dir + "/expand.u64");
      // expand.u64 starts with the resolution; every later value is narrowed to std::uint8_t as a
      // parent entry.
      std::vector<std::uint8_t> parents(e.begin() + 1, e.end());
      geo::CellSet set;
      ms = best_ms(repeats, [&] { set = must(geo::expand_h3_sparse_set(cells, static_cast<std::uint8_t>(e[0]), parents)); });
      write_all(dir + "/expand_out.u64", set);
    } else if (mode == "h3text") {
      const auto lines = read_lines(dir + "/ids.txt");
      std::vector<std::uint64_t> out;
      // out is cleared each repeat so it holds a single run: per line, the normalized id or 0,
      // then flag 0 on success or 1 on refusal.
      ms = best_ms(repeats, [&] {
        out.clear();
        for (const auto& l : lines) {
          auto id = geo::normalize_h3_id(l);
          out.push_back(id ? *id : 0);
          out.push_back(id ? 0 : 1);
        }
      });
      write_all(dir + "/h3text_out.u64", out);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      std::exit(2);
    }
  });
  // Reached only for known modes, since an unknown mode exits with status 2 inside the pool run.
  std::printf("ms=%.3f\n", ms);
  return 0;
}
