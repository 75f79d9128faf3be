// Driver of bench/graph_files_check.py and bench/graph_files_bench.py.
//
//   gen NODES STEPS SEED OUT   seeded DCRNN, GraphWaveNet and propagation-delay
//                              records; for each KIND in dcrnn, gwn, delay writes
//                              OUT.KIND.json (save), OUT.KIND.txt (to_json) and
//                              OUT.KIND.bin (every float of the record in text
//                              order, little-endian f64)
//   bench NODES STEPS ROUNDS DIR
//                              a seeded DCRNN record; prints the minimum over
//                              ROUNDS of the seconds of "save", "load",
//                              "to_json", "from_json" and the file and text sizes
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "graph_st/io/model_files.hpp"

namespace {

namespace gs = ostrel::graph_st;

// A 64-bit linear congruential generator whose state is the seed itself, so the same seed always
// yields the same record; next() keeps the top 53 bits of the state and scales them into [0, 1).
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  // Values of every magnitude the number forms distinguish.
  double value() {
    // u lies in [-0.5, 0.5) and e in -8..19, so values range from about 1e-9 up to 1e19 in size;
    // for example next() = 0.5 gives e = 14 - 8 = 6.
    const double u = next() - 0.5;
    const int e = static_cast<int>(next() * 28) - 8;
    return u * std::pow(10.0, e);
  }
};

// Links each node to the next min(3, n - 1) nodes cyclically, with weights in [0, 1); for n = 1 no
// edges are made and indptr is [0, 0], and for n = 4 node 3 links to 0, 1 and 2.
gs::CsrAdjacency ring(std::size_t n, Lcg& rng) {
  gs::CsrAdjacency a;
  a.indptr.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 1; k <= 3 && k < n; ++k) {
      a.indices.push_back((i + k) % n);
      a.data.push_back(rng.next());
    }
    a.indptr.push_back(a.indices.size());
  }
  return a;
}

// Fills row by row, so the generator's draws land in row-major order.
std::vector<std::vector<double>> matrix(std::size_t rows, std::size_t cols, Lcg& rng) {
  std::vector<std::vector<double>> m(rows, std::vector<double>(cols));
  for (auto& r : m)
    for (double& x : r) x = rng.value();
  return m;
}

// The node ids carry non-ASCII bytes, so the text written by save and to_json must keep them
// intact for the round trip in emit to hold.
gs::DcrnnForecaster dcrnn(std::size_t n, std::size_t t, std::uint64_t seed) {
  Lcg rng{seed};
  gs::DcrnnForecaster m;
  m.config.backend = {"cpu", "cpu", {"cpu"}};
  for (std::size_t i = 0; i < n; ++i) m.node_ids.push_back(fmt::format("node-{}-\xc3\xa9", i));
  m.frequency = "hourly";
  m.horizon = 3;
  m.adjacency = ring(n, rng);
  m.reverse_adjacency = ring(n, rng);
  // The weight shapes follow the configured diffusion_steps and hidden_size, so changing either
  // default changes the layout of the .bin file.
  const std::size_t k = m.config.diffusion_steps, s = m.config.hidden_size;
  m.weights = matrix(3, s + 2 * k + 2, rng);
  m.intercepts.assign(3, 0.0);
  m.encoder_weights = matrix(s, 2 * k + 2, rng);
  m.recurrent_weights = matrix(s, s, rng);
  m.history = matrix(t, n, rng);
  m.target_mean = rng.value();
  // Kept in [1, 2) so the scale is never zero.
  m.target_scale = 1.0 + rng.next();
  return m;
}

gs::GraphWaveNetForecaster wavenet(std::size_t n, std::size_t t, std::uint64_t seed) {
  // Each kind uses its own offset from the seed, so the three records differ even for one SEED.
  Lcg rng{seed + 1};
  gs::GraphWaveNetForecaster m;
  for (std::size_t i = 0; i < n; ++i) m.node_ids.push_back(fmt::format("w{}", i));
  m.frequency = "daily";
  m.horizon = 2;
  m.adjacency = ring(n, rng);
  m.weights = matrix(2, 4 * m.config.dilation_depth + 3, rng);
  m.intercepts.assign(2, 0.0);
  m.history = matrix(t, n, rng);
  // A tiny scale checks that small magnitudes survive the text form.
  m.target_scale = 1e-6;
  return m;
}

gs::DelayAwareGraphTransformer delay(std::size_t n, std::size_t t, std::uint64_t seed) {
  Lcg rng{seed + 2};
  gs::DelayAwareGraphTransformer m;
  // Ids with embedded double quotes check string escaping.
  for (std::size_t i = 0; i < n; ++i) m.node_ids.push_back(fmt::format("d\"{}\"", i));
  m.frequency = "weekly";
  const gs::CsrAdjacency a = ring(n, rng);
  // Walks the ring's CSR rows so each edge keeps its source, target and weight; e is the global
  // edge index, so the delay prior cycles 1, 2, 3, 4 across all edges (e = 5 gives 2).
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t e = a.indptr[i]; e < a.indptr[i + 1]; ++e) {
      m.edges.emplace_back(i, a.indices[e]);
      m.edge_weights.push_back(a.data[e]);
      m.config.edge_delay_prior.push_back(1 + e % 4);
    }
  m.coefficients = {rng.value(), rng.value(), rng.value()};
  m.history = matrix(t, n, rng);
  // A negative zero, whose sign only the .bin bits and an exact text form can show.
  m.target_mean = -0.0;
  return m;
}

// Appends a matrix in row-major order.
void put(std::vector<double>& out, const std::vector<std::vector<double>>& m) {
  for (const auto& r : m) out.insert(out.end(), r.begin(), r.end());
}

// The order of pushes here defines the layout of OUT.KIND.bin, so it must stay in step with the
// order in which floats appear in the record's text.
std::vector<double> floats(const gs::DcrnnForecaster& m) {
  const auto& c = m.config;
  std::vector<double> v{c.learning_rate, c.teacher_forcing_start, c.teacher_forcing_end, c.ridge};
  v.insert(v.end(), m.adjacency->data.begin(), m.adjacency->data.end());
  v.insert(v.end(), m.reverse_adjacency->data.begin(), m.reverse_adjacency->data.end());
  put(v, m.weights);
  v.insert(v.end(), m.intercepts.begin(), m.intercepts.end());
  put(v, m.encoder_weights);
  put(v, m.recurrent_weights);
  put(v, m.history);
  v.push_back(m.target_mean);
  v.push_back(m.target_scale);
  return v;
}
std::vector<double> floats(const gs::GraphWaveNetForecaster& m) {
  const auto& c = m.config;
  std::vector<double> v{c.learning_rate, c.ridge};
  v.insert(v.end(), m.adjacency->data.begin(), m.adjacency->data.end());
  put(v, m.weights);
  v.insert(v.end(), m.intercepts.begin(), m.intercepts.end());
  put(v, m.history);
  v.push_back(m.target_mean);
  v.push_back(m.target_scale);
  return v;
}
std::vector<double> floats(const gs::DelayAwareGraphTransformer& m) {
  std::vector<double> v{m.config.ridge};
  v.insert(v.end(), m.edge_weights.begin(), m.edge_weights.end());
  v.insert(v.end(), m.coefficients.begin(), m.coefficients.end());
  put(v, m.history);
  v.push_back(m.target_mean);
  v.push_back(m.target_scale);
  return v;
}

std::string to_json(const gs::DcrnnForecaster& m) { return *gs::dcrnn_to_json(m); }
std::string to_json(const gs::GraphWaveNetForecaster& m) { return *gs::graph_wavenet_to_json(m); }
std::string to_json(const gs::DelayAwareGraphTransformer& m) { return *gs::propagation_delay_to_json(m); }

template <class T>
int emit(const T& m, const std::string& base) {
  // The record is first saved and loaded back and compared with ==, and only then are .txt and
  // .bin written, so a record that does not round-trip yields exit status 1 and leaves those two
  // files unwritten.
  if (auto ok = gs::save_graph_model_json(m, base + ".json"); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().display().c_str());
    return 1;
  }
  auto back = gs::load_graph_model_json<T>(base + ".json");
  if (!back || !(*back == m)) {
    std::fprintf(stderr, "%s does not load back equal\n", base.c_str());
    return 1;
  }
  std::ofstream(base + ".txt", std::ios::binary) << to_json(m);
  const std::vector<double> v = floats(m);
  // Writes the doubles in the host's byte order.
  std::ofstream(base + ".bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 6) {
    const std::size_t n = std::strtoull(argv[2], nullptr, 10), t = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
    const std::string out = argv[5];
    // The bitwise | runs all three emits even after one fails, and the result is 1 if any failed.
    return emit(dcrnn(n, t, seed), out + ".dcrnn") | emit(wavenet(n, t, seed), out + ".gwn") |
           emit(delay(n, t, seed), out + ".delay");
  }
  if (mode == "bench" && argc == 6) {
    const std::size_t n = std::strtoull(argv[2], nullptr, 10), t = std::strtoull(argv[3], nullptr, 10);
    const int rounds = std::atoi(argv[4]);
    const std::string path = std::string(argv[5]) + "/graph_bench_model.json";
    // A fixed seed of 7, so every bench run times the same record.
    const gs::DcrnnForecaster m = dcrnn(n, t, 7);
    // The minimums start huge, so ROUNDS of 0 prints these start values and sizes of zero.
    double save = 1e300, load = 1e300, to = 1e300, from = 1e300;
    std::size_t file_bytes = 0, text_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      // Each stage is timed on its own; failures end the run with status 1 but only after that
      // stage's time is recorded.
      if (!gs::save_graph_model_json(m, path)) return 1;
      save = std::min(save, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      auto back = gs::load_graph_model_json<gs::DcrnnForecaster>(path);
      load = std::min(load, seconds_since(t0));
      if (!back) return 1;
      t0 = std::chrono::steady_clock::now();
      auto text = gs::dcrnn_to_json(m);
      to = std::min(to, seconds_since(t0));
      if (!text) return 1;
      text_bytes = text->size();
      t0 = std::chrono::steady_clock::now();
      auto again = gs::dcrnn_from_json(*text);
      from = std::min(from, seconds_since(t0));
      // The history length check confirms that the parsed text holds the full STEPS rows.
      if (!again || again->history.size() != t) return 1;
      // Opening at the end makes tellg the size of the saved file in bytes.
      std::ifstream f(path, std::ios::binary | std::ios::ate);
      file_bytes = static_cast<std::size_t>(f.tellg());
    }
    std::printf("save %.6f\nload %.6f\nto_json %.6f\nfrom_json %.6f\nfile_bytes %zu\ntext_bytes %zu\n", save, load, to,
                from, file_bytes, text_bytes);
    return 0;
  }
  std::fprintf(stderr, "usage: graph_files_driver gen NODES STEPS SEED OUT | bench NODES STEPS ROUNDS DIR\n");
  return 2;
}
