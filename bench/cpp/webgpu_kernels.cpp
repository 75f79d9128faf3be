// Times the WebGPU kernels through the compute service from C++, without the
// Python argument conversion, at the sizes of bench/webgpu_bench.py (which
// runs this driver as one of its workers).
//
//   bench_webgpu_kernels <webgpu|cpu> [reps]   -> one JSON line: {"case": ms}
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"

namespace acc = ostrel::accelerator;

namespace {

// One fixed-seed generator feeds every random input below, so runs draw identical data only while
// the cases keep their order; inserting a case shifts the draws of every later one.
std::mt19937 rng(7);

// Standard normal draws (mean 0, deviation 1) taken from the shared generator.
std::vector<float> normal(std::size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Compressed sparse rows: indptr holds one offset per node plus a leading zero, while indices and
// weights hold one entry per edge.
struct Csr {
  std::vector<std::uint32_t> indptr, indices;
  std::vector<float> weights;
};

// Each edge picks a source row by counting, and a running sum turns the counts into offsets:
// counts {2,0,1} give indptr {0,2,2,3}. Targets and weights are drawn separately afterwards, so a
// row's targets may repeat or point back to the row.
Csr graph(std::uint32_t nodes, std::uint32_t edges) {
  Csr g;
  std::uniform_int_distribution<std::uint32_t> node(0, nodes - 1);
  std::vector<std::uint32_t> counts(nodes, 0);
  for (std::uint32_t e = 0; e < edges; ++e) ++counts[node(rng)];
  g.indptr.push_back(0);
  for (auto c : counts) g.indptr.push_back(g.indptr.back() + c);
  for (std::uint32_t e = 0; e < edges; ++e) g.indices.push_back(node(rng));
  std::uniform_real_distribution<float> w(0.1f, 1.0f);
  for (std::uint32_t e = 0; e < edges; ++e) g.weights.push_back(w(rng));
  return g;
}

// The first call is an untimed warm-up; if it fails, -1 is returned without timing. Timed calls
// ignore their results. The median is element reps/2 of the sorted times: for 3 reps the middle
// one, for 4 the upper middle one.
double median_ms(const std::function<bool()>& call, int reps) {
  if (!call()) return -1.0;  // warm-up; a failure is reported as -1
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto t = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc > 1 ? argv[1] : "webgpu";
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  // requested and selected are both the command-line name, and available lists cpu and that name;
  // the selection is used as built, without resolving availability.
  const acc::BackendSelection sel{backend, backend, {"cpu", backend}};
  std::vector<std::string> out;
  // Each case adds a "name": milliseconds pair with three decimals, and all pairs are joined into
  // one JSON object at the end.
  auto record = [&](const std::string& name, const std::function<bool()>& call) {
    out.push_back(fmt::format("\"{}\": {:.3f}", name, median_ms(call, reps)));
  };

  for (const auto& [label, rows, cols, outs] : {std::tuple{"small", 64, 16, 16}, {"working", 4096, 256, 256}}) {
    std::vector<std::vector<float>> x(rows);
    for (auto& r : x) r = normal(cols);
    const auto w = normal(std::size_t(cols) * outs), b = normal(outs);
    const auto xb = acc::row_block(x);
    // The lambda captures this iteration's locals by reference, which holds because record times
    // it before the loop moves on.
    record(fmt::format("dense/{}", label), [&] { return acc::dense_layer(sel, xb.view(), w, b).has_value(); });
  }
  for (const auto& [label, rows, cols] : {std::tuple{"small", 256, 8}, {"working", 100000, 32}}) {
    std::vector<std::vector<double>> x(rows, std::vector<double>(cols, 0.5));
    const std::vector<double> m(cols, 0.1), w(cols, 0.2), b(rows, 0.3);
    const auto xb = acc::row_block(x);
    record(fmt::format("affine/{}", label), [&] { return acc::affine_scores(sel, xb.view(), m, w, b).has_value(); });
  }
  for (const auto& [label, nodes, dim, count] : {std::tuple{"small", 64, 16, 256}, {"working", 10000, 64, 100000}}) {
    std::vector<std::vector<float>> e(nodes);
    for (auto& r : e) r = normal(dim);
    std::uniform_int_distribution<std::uint64_t> node(0, nodes - 1);
    std::vector<acc::RowPair> pairs(count);
    for (auto& p : pairs) p = {node(rng), node(rng)};
    const auto eb = acc::row_block(e);
    record(fmt::format("pair/{}", label), [&] { return acc::pair_sigmoid_scores(sel, eb.view(), pairs).has_value(); });
  }
  // This kernel takes the backend name and a size instead of the selection.
  for (const auto& [label, n] : {std::pair{"small", 4096}, {"working", 1000000}})
    record(fmt::format("vector_add/{}", label), [&] { return acc::dispatch_report(backend, n).has_value(); });
  for (const auto& [label, nodes, edges] : {std::tuple{"small", 100u, 1000u}, {"working", 10000u, 100000u}}) {
    const Csr g = graph(nodes, edges);
    const std::uint64_t channels = 4;
    const auto values = normal(nodes * channels * 2), grad = normal(nodes * channels * 2);
    const auto logits = normal(edges), edge_grad = normal(edges);
    // The softmax output is computed once on a cpu-only selection, so the backward case starts
    // from the same probabilities whichever backend is timed.
    auto soft = acc::csr_row_softmax({"cpu", "cpu", {"cpu"}}, g.indptr, logits).value();
    record(fmt::format("csr_diffusion/{}", label),
           [&] { return acc::csr_diffusion(sel, g.indptr, g.indices, g.weights, channels, values).has_value(); });
    record(fmt::format("csr_backward/{}", label), [&] {
      return acc::csr_diffusion_backward(sel, g.indptr, g.indices, g.weights, channels, values, grad).has_value();
    });
    record(fmt::format("row_softmax/{}", label),
           [&] { return acc::csr_row_softmax(sel, g.indptr, logits).has_value(); });
    record(fmt::format("row_softmax_backward/{}", label),
           [&] { return acc::csr_row_softmax_backward(sel, g.indptr, soft, edge_grad).has_value(); });
  }
  for (const auto& [label, n] : {std::pair{"small", 4096u}, {"working", 1000000u}}) {
    const auto p0 = normal(n), m0 = normal(n), g = normal(n);
    auto v0 = normal(n);
    // Absolute values keep the starting second-moment estimates non-negative.
    for (auto& x : v0) x = std::abs(x);
    auto p = p0, m = m0, v = v0;
    record(fmt::format("adamw/{}", label), [&] {
      // Restoring the start state before every call makes each timed step identical; the copies
      // are counted in the measured time.
      p = p0, m = m0, v = v0;
      return acc::adamw_step(sel, p, m, v, g, 3, 0.01f, 0.01f).has_value();
    });
  }
  for (const auto& [label, rows, width] : {std::tuple{"small", 64u, 64u}, {"working", 15625u, 64u}}) {
    // The working case has 15625 × 64 = 1,000,000 values.
    const auto x = normal(std::size_t(rows) * width), gamma = normal(width), beta = normal(width);
    record(fmt::format("layer_norm/{}", label),
           [&] { return acc::layer_norm(sel, x, rows, width, gamma, beta).has_value(); });
  }
  // Random graphs: 16 leaves (even ones parameters), then nodes of every
  // computing opcode over earlier nodes.
  for (const auto& [label, n] : {std::pair{"small", 100u}, {"working", 10000u}}) {
    std::vector<float> values = normal(n);
    std::vector<std::uint8_t> ops(n);
    std::vector<std::uint32_t> left(n, 0), right(n, 0), ids(n, 0);
    std::uniform_int_distribution<std::uint32_t> op(2, 11);
    for (std::uint32_t i = 0; i < n; ++i) {
      // The first 16 nodes are leaves: even indices get op 1 and odd ones op 0, and (i / 2) % 8
      // maps i = 0,1 to id 0 up to i = 14,15 to id 7, giving eight ids.
      if (i < 16) {
        ops[i] = i % 2 == 0 ? 1 : 0;
        ids[i] = (i / 2) % 8;
        continue;
      }
      ops[i] = static_cast<std::uint8_t>(op(rng));
      // Operands are drawn only from earlier nodes, so the graph has no cycles in index order.
      left[i] = std::uniform_int_distribution<std::uint32_t>(0, i - 1)(rng);
      right[i] = std::uniform_int_distribution<std::uint32_t>(0, i - 1)(rng);
    }
    const acc::ScalarGraphView view{values, ops, left, right};
    record(fmt::format("scalar_graph/{}", label), [&] { return acc::scalar_graph(sel, view).has_value(); });
    // Eight parameters, one for each leaf id 0..7.
    std::vector<float> p(8, 0.5f), m(8, 0.0f), v(8, 0.0f);
    record(fmt::format("scalar_train/{}", label), [&] {
      std::fill(p.begin(), p.end(), 0.5f), std::fill(m.begin(), m.end(), 0.0f), std::fill(v.begin(), v.end(), 0.0f);
      // n - 1 is the index of the last node.
      return acc::scalar_graph_train_step(sel, view, ids, n - 1, p, m, v, 1, 0.01f, 0.0f).has_value();
    });
  }
  for (const auto& [label, rows, epochs] : {std::tuple{"small", 64u, 1u}, {"working", 1000u, 5u}}) {
    const std::size_t width = 8, hidden = 16;
    std::vector<std::vector<float>> x(rows);
    for (auto& r : x) r = normal(width);
    const auto y = normal(rows);
    // For width 8 and hidden 16 this is 16·8 + 2·16 + 1 = 161 values, scaled by 0.3.
    auto p0 = normal(hidden * width + 2 * hidden + 1);
    for (auto& q : p0) q *= 0.3f;
    std::vector<float> p;
    const auto xb = acc::row_block(x);
    record(fmt::format("tanh_mlp/{}", label), [&] {
      // Each call starts training from the same p0.
      p = p0;
      return acc::train_tanh_mlp(sel, xb.view(), y, hidden, epochs, 0.01f, p).has_value();
    });
  }
  // This prints, for example, {"dense/small": 0.123, ...}; a case whose warm-up failed shows
  // -1.000.
  std::printf("{%s}\n", fmt::format("{}", fmt::join(out, ", ")).c_str());
  return 0;
}
