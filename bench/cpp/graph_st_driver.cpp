// Runs the graph forecasters' closed-form engines on problems written by
// bench/graph_st_io.py as flat little-endian arrays, and writes their results
// the same way, for the cross-checks and benchmarks against NumPy/SciPy:
//
//   bench_graph_st_driver dcrnn problem.bin out.bin [repeats] [threads]
//   bench_graph_st_driver csr problem.bin out.bin
//   bench_graph_st_driver solve problem.bin out.bin
//   bench_graph_st_driver delay|wavenet|stae problem.bin out.bin [repeats] [threads]
//   bench_graph_st_driver round problem.bin out.bin   (the 12-decimal rounding)
//   bench_graph_st_driver features problem.bin out.bin   (one window's features)
//
// Every array is a u64 count followed by that many values (u64 or f64).
// dcrnn, delay, wavenet and stae print {"fit": seconds, "predict": seconds},
// the best of the repeats.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st/delay/delay.hpp"
#include "graph_st/window/graph_wavenet.hpp"
#include "graph_st/window/staeformer.hpp"

using namespace ostrel;
using namespace ostrel::graph_st;

namespace {

// Reports a fatal input or setup problem and exits with status 1; it never returns.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Reads the problem file. Every item is a u64 count followed by that many raw values in host byte
// order, and a scalar is stored as a one-element array.
class Reader {
 public:
  explicit Reader(const char* path) : in_(path, std::ios::binary) {
    if (!in_) die(std::string("cannot open ") + path);
  }
  template <class T>
  std::vector<T> array() {
    std::uint64_t n = 0;
    in_.read(reinterpret_cast<char*>(&n), 8);
    // The vector is sized from the count before the stream is checked. A failed count read leaves
    // n at 0, and the check below then catches the failure.
    std::vector<T> v(n);
    in_.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    // This single check covers both a short count and a short data block.
    if (!in_) die("truncated problem file");
    return v;
  }
  // A scalar is a one-element array. at(0) throws std::out_of_range if the file stores a zero
  // count at that position.
  std::uint64_t u64() { return array<std::uint64_t>().at(0); }
  double f64() { return array<double>().at(0); }

 private:
  std::ifstream in_;
};

// Writes results in the same count-plus-values layout that Reader accepts.
class Writer {
 public:
  explicit Writer(const char* path) : out_(path, std::ios::binary) {
    if (!out_) die(std::string("cannot write ") + path);
  }
  template <class T>
  void array(const std::vector<T>& v) {
    const std::uint64_t n = v.size();
    out_.write(reinterpret_cast<const char*>(&n), 8);
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
  }
  // Concatenates the rows in row-major order and writes them as one array. Row lengths are not
  // recorded, so the reader must already know the shape; 2 rows of 3 values are written as a count
  // of 6.
  void rows(const std::vector<std::vector<double>>& rows) {
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    array(flat);
  }

 private:
  std::ofstream out_;
};

// `if constexpr` lets one template serve GraphResult<void>, which has no value to return, as well
// as valued results.
template <class T>
T ok(GraphResult<T> r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The problem layout is n, t, horizon, steps, then diffusion steps, hidden size, epochs, learning
// rate, teacher-forcing start and end, and ridge. CSR arrays and the t x n target follow.
void run_dcrnn(Reader& in, const char* out_path, int repeats, std::size_t threads) {
  const std::uint64_t n = in.u64(), t = in.u64(), h = in.u64(), steps = in.u64();
  DcrnnConfig config;
  config.diffusion_steps = in.u64();
  config.hidden_size = in.u64();
  config.epochs = in.u64();
  config.learning_rate = in.f64();
  config.teacher_forcing_start = in.f64();
  config.teacher_forcing_end = in.f64();
  config.ridge = in.f64();
  auto indptr = in.array<std::uint64_t>();
  auto indices = in.array<std::uint64_t>();
  auto data = in.array<double>();
  const auto target_flat = in.array<double>();
  std::vector<std::vector<double>> target(t);
  // Row s of the target is the slice [s*n, (s+1)*n) of the flat array. For n = 3 and t = 2, rows 0
  // and 1 take elements 0..2 and 3..5.
  for (std::size_t s = 0; s < t; ++s) target[s].assign(target_flat.begin() + s * n, target_flat.begin() + (s + 1) * n);
  std::vector<std::string> ids(n);
  std::vector<std::int64_t> stamps(t);
  // Node ids are "0".."n-1" and timestamps are 0..t-1. The problem file carries neither.
  for (std::size_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  for (std::size_t s = 0; s < t; ++s) stamps[s] = static_cast<std::int64_t>(s);
  auto adjacency = ok(new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n));
  // The horizon h and frequency "H" are passed; every other optional input is left empty.
  const auto frame = ok(new_graph_temporal_frame(std::move(ids), std::move(stamps), std::move(target), std::nullopt,
                                                 std::move(adjacency), h, "H", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt));
  // A thread count of 0 means one worker per processor.
  common::ThreadPool pool(threads == 0 ? common::processor_count() : threads);
  // 1e300 is a sentinel that the first repeat's times always replace.
  double best_fit = 1e300, best_predict = 1e300;
  DcrnnForecaster model;
  std::vector<std::vector<double>> forecast;
  for (int r = 0; r < repeats; ++r) {
    // A freshly built model for each repeat means every fit starts from the same unfitted state.
    // The output below therefore describes the last repeat.
    model = ok(new_dcrnn_forecaster(config));
    const auto start = std::chrono::steady_clock::now();
    // The timestamp taken between fit and predict splits the two phases, so each gets its own best
    // time.
    pool.run([&] { ok(fit_dcrnn(model, frame)); });
    const auto mid = std::chrono::steady_clock::now();
    forecast = pool.run([&] { return ok(predict_dcrnn(model, steps)); });
    const auto end = std::chrono::steady_clock::now();
    best_fit = std::min(best_fit, std::chrono::duration<double>(mid - start).count());
    best_predict = std::min(best_predict, std::chrono::duration<double>(end - mid).count());
  }
  // The Python reader depends on this order: mean and scale pair, encoder, recurrent and output
  // weights, then the forecast.
  Writer out(out_path);
  out.array(std::vector<double>{model.target_mean, model.target_scale});
  out.rows(model.encoder_weights);
  out.rows(model.recurrent_weights);
  out.rows(model.weights);
  out.rows(forecast);
  // The timing JSON goes to stdout, while the numeric results go to the output file.
  std::printf("{\"fit\": %.9g, \"predict\": %.9g}\n", best_fit, best_predict);
}

// The frame of a closed-form problem: n, t, horizon, steps, then the
// model's own numbers (read by the caller), then CSR arrays and target.
GraphTemporalFrame read_frame(Reader& in, std::uint64_t n, std::uint64_t t, std::uint64_t h) {
  auto indptr = in.array<std::uint64_t>();
  auto indices = in.array<std::uint64_t>();
  auto data = in.array<double>();
  const auto target_flat = in.array<double>();
  // Slices the flat target into t rows of n values each, as run_dcrnn does.
  std::vector<std::vector<double>> target(t);
  for (std::size_t s = 0; s < t; ++s) target[s].assign(target_flat.begin() + s * n, target_flat.begin() + (s + 1) * n);
  std::vector<std::string> ids(n);
  std::vector<std::int64_t> stamps(t);
  for (std::size_t i = 0; i < n; ++i) ids[i] = std::to_string(i);
  for (std::size_t s = 0; s < t; ++s) stamps[s] = static_cast<std::int64_t>(s);
  auto adjacency = ok(new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n));
  return ok(new_graph_temporal_frame(std::move(ids), std::move(stamps), std::move(target), std::nullopt,
                                     std::move(adjacency), h, "H", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt));
}

// Fits and forecasts `repeats` times on a pool of `threads` (0: all), keeps
// the last model and the best times.
template <class Model, class Fit, class Predict>
std::vector<std::vector<double>> timed(Model& model, const Model& fresh, const GraphTemporalFrame& frame,
                                       std::uint64_t steps, int repeats, std::size_t threads, Fit fit,
                                       Predict predict) {
  common::ThreadPool pool(threads == 0 ? common::processor_count() : threads);
  double best_fit = 1e300, best_predict = 1e300;
  std::vector<std::vector<double>> forecast;
  for (int r = 0; r < repeats; ++r) {
    // Copying `fresh` resets the model before each fit. The caller's model ends as the one fitted
    // in the final repeat.
    model = fresh;
    const auto start = std::chrono::steady_clock::now();
    pool.run([&] { ok(fit(model, frame)); });
    const auto mid = std::chrono::steady_clock::now();
    // pool.run hands back the lambda's return value, so the forecast produced inside the pool is
    // kept here.
    forecast = pool.run([&] { return ok(predict(model, steps)); });
    const auto end = std::chrono::steady_clock::now();
    best_fit = std::min(best_fit, std::chrono::duration<double>(mid - start).count());
    best_predict = std::min(best_predict, std::chrono::duration<double>(end - mid).count());
  }
  // Timing is printed before the caller writes the model's results to the output file.
  std::printf("{\"fit\": %.9g, \"predict\": %.9g}\n", best_fit, best_predict);
  return forecast;
}

// n, t, horizon, steps, config horizon, ridge, prior; CSR; target.
void run_delay(Reader& in, const char* out_path, int repeats, std::size_t threads) {
  const std::uint64_t n = in.u64(), t = in.u64(), h = in.u64(), steps = in.u64();
  DelayAwareGraphConfig config;
  config.horizon = in.u64();
  config.ridge = in.f64();
  // The edge-delay prior is read as a whole u64 array of any length, rather than as a scalar.
  config.edge_delay_prior = in.array<std::uint64_t>();
  const auto frame = read_frame(in, n, t, h);
  // The model is constructed once; `timed` then copies it into `model` for every repeat.
  const auto fresh = ok(new_propagation_delay_forecaster(config));
  DelayAwareGraphTransformer model;
  const auto forecast = timed(model, fresh, frame, steps, repeats, threads, fit_propagation_delay,
                              predict_propagation_delay);
  Writer out(out_path);
  out.array(std::vector<double>{model.target_mean, model.target_scale});
  out.array(model.coefficients);
  out.rows(forecast);
}

// n, t, horizon, steps, lookback, depth or heads, ridge; CSR; target.
template <class Config, class Model, class New, class Fit, class Predict>
void run_window(Reader& in, const char* out_path, int repeats, std::size_t threads, New make, Fit fit,
                Predict predict) {
  const std::uint64_t n = in.u64(), t = in.u64(), h = in.u64(), steps = in.u64();
  Config config;
  config.lookback = in.u64();
  // The requires-expression reads an extra field only when the config type has one. A config with
  // dilation_depth takes a depth; one with attention_heads takes a head count; a config with both
  // would read depth first.
  if constexpr (requires { config.dilation_depth; }) config.dilation_depth = in.u64();
  if constexpr (requires { config.attention_heads; }) config.attention_heads = in.u64();
  config.ridge = in.f64();
  const auto frame = read_frame(in, n, t, h);
  // Built once and copied by `timed` for each repeat, as in run_delay.
  const Model fresh = ok(make(config));
  Model model;
  const auto forecast = timed(model, fresh, frame, steps, repeats, threads, fit, predict);
  Writer out(out_path);
  out.array(std::vector<double>{model.target_mean, model.target_scale});
  out.rows(model.weights);
  out.rows(forecast);
  // Query and key rows are appended after the forecast only for model types that have a
  // temporal_queries member.
  if constexpr (requires { model.temporal_queries; }) {
    out.rows(model.temporal_queries);
    out.rows(model.temporal_keys);
  }
}

// Layout is n, CSR arrays, then a vector x. Writes the row-normalised values, the full reverse
// matrix, both matrix-vector products with x, and the n x n hop table flattened row by row.
void run_csr(Reader& in, const char* out_path) {
  const std::uint64_t n = in.u64();
  auto indptr = in.array<std::uint64_t>();
  auto indices = in.array<std::uint64_t>();
  auto data = in.array<double>();
  const auto x = in.array<double>();
  const auto a = ok(new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n));
  const auto normalized = row_normalize_csr(a);
  const auto reverse = reverse_normalized_adjacency(normalized, n);
  std::vector<double> y(n), yr(n);
  csr_matvec(normalized, x, y);
  csr_matvec(reverse, x, yr);
  Writer out(out_path);
  // Only the values of the normalised matrix are written, while the reverse matrix is written with
  // its structure.
  out.array(normalized.data);
  out.array(reverse.indptr);
  out.array(reverse.indices);
  out.array(reverse.data);
  out.array(y);
  out.array(yr);
  std::vector<double> hops;
  hops.reserve(n * n);
  for (const auto& row : hop_distances(a, n))
    for (const auto v : row) hops.push_back(v == kUnreachableHops ? -1.0 : static_cast<double>(v));
  out.array(hops);
}

// Layout is m, an m x m matrix in row-major order, then b. The result of solve_normal_equations is
// the only output.
void run_solve(Reader& in, const char* out_path) {
  const std::uint64_t m = in.u64();
  const auto a = in.array<double>();
  const auto b = in.array<double>();
  std::vector<std::vector<double>> rows(m);
  for (std::size_t i = 0; i < m; ++i) rows[i].assign(a.begin() + i * m, a.begin() + (i + 1) * m);
  Writer out(out_path);
  out.array(solve_normal_equations(std::move(rows), b));
}

}  // namespace

int main(int argc, char** argv) {
  // Every operation needs at least an operation name, a problem file and an output file.
  if (argc < 4) die("usage: bench_graph_st_driver dcrnn|delay|wavenet|stae|features|round|csr|solve problem.bin out.bin [repeats] [threads]");
  const std::string op = argv[1];
  // The problem file is opened before dispatch, so even an unknown operation fails first if that
  // file is unreadable.
  Reader in(argv[2]);
  if (op == "dcrnn") {
    // Defaults to 1 repeat. atoi returns 0 for non-numeric text, and std::max raises that, or any
    // smaller value, to 1.
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    // A thread count of 0 tells the pool to use all processors.
    const std::size_t threads = argc > 5 ? static_cast<std::size_t>(std::atoll(argv[5])) : 0;
    run_dcrnn(in, argv[3], repeats, threads);
  } else if (op == "delay" || op == "wavenet" || op == "stae") {
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const std::size_t threads = argc > 5 ? static_cast<std::size_t>(std::atoll(argv[5])) : 0;
    if (op == "delay") run_delay(in, argv[3], repeats, threads);
    if (op == "wavenet")
      run_window<GraphWaveNetConfig, GraphWaveNetForecaster>(in, argv[3], repeats, threads,
                                                             new_graph_wavenet_forecaster, fit_graph_wavenet,
                                                             predict_graph_wavenet);
    if (op == "stae")
      run_window<STAEformerConfig, STAEformerForecaster>(in, argv[3], repeats, threads, new_staeformer_forecaster,
                                                         fit_staeformer, predict_staeformer);
  } else if (op == "features") {
    // n, lookback, model (0 GraphWaveNet, 1 STAEformer), depth or heads; CSR;
    // the window's rows. Writes the N x F features over the row-normalised
    // graph, STAEformer with its seeded attention parameters.
    const std::uint64_t n = in.u64(), l = in.u64(), kind = in.u64(), width = in.u64();
    auto indptr = in.array<std::uint64_t>();
    auto indices = in.array<std::uint64_t>();
    auto data = in.array<double>();
    const auto flat = in.array<double>();
    std::vector<std::vector<double>> window(l);
    // Slices the flat window into l rows of n values, one row per lookback step.
    for (std::size_t r = 0; r < l; ++r) window[r].assign(flat.begin() + r * n, flat.begin() + (r + 1) * n);
    const auto graph = row_normalize_csr(ok(new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n)));
    std::vector<double> features;
    if (kind == 0) {
      GraphWaveNetConfig c;
      c.lookback = l;
      c.dilation_depth = width;
      features = ok(graph_wavenet_features(ok(new_graph_wavenet_forecaster(c)), window, graph));
    } else {
      STAEformerConfig c;
      c.lookback = l;
      c.attention_heads = width;
      auto m = ok(new_staeformer_forecaster(c));
      // Replaces the constructor's attention parameters with ones derived from the lookback and
      // head count, so both sides compute features from the same parameters.
      auto p = staeformer_attention_parameters(l, width);
      m.temporal_queries = std::move(p.queries);
      m.temporal_keys = std::move(p.keys);
      m.spatial_weights = std::move(p.spatial_weights);
      features = ok(staeformer_features(m, window, graph));
    }
    // The temporary Writer is destroyed at the end of this statement, which closes the file.
    Writer(argv[3]).array(features);
  } else if (op == "round") {
    auto values = in.array<double>();
    // Each value is replaced in place by round_forecast_12's result, then the array is written
    // back.
    for (double& v : values) v = round_forecast_12(v);
    Writer(argv[3]).array(values);
  } else if (op == "csr") {
    run_csr(in, argv[3]);
  } else if (op == "solve") {
    run_solve(in, argv[3]);
  } else {
    die("unknown operation " + op);
  }
  return 0;
}
