// Driver of bench/standalone_bindings_bench.py and
// bench/graph_encoder_bindings_bench.py: the engine's own calls, timed
// without Python, on the files the Python side wrote.
//   standalone_bindings_driver predict <regressor.json> <features.f32> <nodes> <width> <rows> <reps>
//       minimum microseconds of one GraphSAGE regressor predict of <rows>
//       rows (row i names node i % nodes) over the features (nodes x width f32).
//   standalone_bindings_driver scores <node2vec_link.json> <pairs.u64> <reps>
//       minimum microseconds of one node2vec link predictor predict_scores
//       over the (source, target) pairs.
//   standalone_bindings_driver encode <graphsage_encoder.json> <features.f32> <rows> <width> <reps>
//       minimum microseconds of one GraphSageEncoder encode of the rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "neural/graph/sage.hpp"
#include "neural/standalone/standalone.hpp"
#include "raw_arrays.hpp"

using namespace ostrel;
using bench::read_bin;
using namespace ostrel::neural;

namespace {

// <rows> rows of <width> f32 values.
FeatureRows read_rows(const char* path, std::size_t rows, std::size_t width) {
  const auto flat = read_bin<float>(path);
  FeatureRows out(rows);
  for (std::size_t i = 0; i < rows; ++i) out[i].assign(flat.begin() + i * width, flat.begin() + (i + 1) * width);
  return out;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <class F>
double min_micros(int reps, F&& call) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    if (!call()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    best = std::min(best, now() - t0);
  }
  return best * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "predict" && argc == 8) {
    auto r = load_standalone_graphsage_regressor(argv[2]);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    const std::size_t nodes = std::strtoull(argv[4], nullptr, 10), width = std::strtoull(argv[5], nullptr, 10);
    const std::size_t rows = std::strtoull(argv[6], nullptr, 10);
    const int reps = std::atoi(argv[7]);
    const FeatureRows features = read_rows(argv[3], nodes, width);
    std::vector<std::uint64_t> row_nodes(rows);
    for (std::size_t i = 0; i < rows; ++i) row_nodes[i] = i % nodes;
    std::printf("%.3f\n", min_micros(reps, [&] {
                  return predict_standalone_graphsage_regressor(*r, features, row_nodes).has_value();
                }));
    return 0;
  }
  if (mode == "scores" && argc == 5) {
    auto p = load_standalone_node2vec_link_predictor(argv[2]);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().display().c_str());
      return 1;
    }
    const auto ids = read_bin<std::uint64_t>(argv[3]);
    std::vector<Edge> pairs;
    for (std::size_t i = 0; i + 1 < ids.size(); i += 2) pairs.emplace_back(ids[i], ids[i + 1]);
    const int reps = std::atoi(argv[4]);
    std::printf("%.3f\n", min_micros(reps, [&] { return predict_standalone_node2vec_link_scores(*p, pairs).has_value(); }));
    return 0;
  }
  if (mode == "encode" && argc == 7) {
    auto e = load_graphsage_encoder_artifact(argv[2]);
    if (!e) {
      std::fprintf(stderr, "%s\n", e.error().display().c_str());
      return 1;
    }
    const FeatureRows features =
        read_rows(argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
    std::printf("%.3f\n", min_micros(std::atoi(argv[6]), [&] { return graphsage_encode(*e, features).has_value(); }));
    return 0;
  }
  std::fprintf(stderr, "usage: see the file comment\n");
  return 2;
}
