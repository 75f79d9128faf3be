// Runs the GraphSAGE encoders for bench/graphsage_check.py and
// bench/graphsage_bench.py on a graph written by the Python side:
//
//   bench_graphsage_driver MODE DIR [repeats] [threads]
//
// DIR holds meta.json ({"n", "input_dim", "hidden_dims", "epochs",
// "negative_samples", "seed", "learning_rate", "l2_regularization",
// "add_self_loop", "relation_count"}), edges.u64 (source, target pairs;
// hetero: source, target, relation triples) and features.f32 (n x
// input_dim). Modes:
//   init            the fresh encoder's artifact -> DIR/artifact.json
//   forward         encode_graph with the fresh encoder -> DIR/out.f32
//   fit             fit -> DIR/out.f32 and DIR/artifact.json
//   fit_only        fit, writing nothing (timings: graph building and fit)
//   hetero_forward  the same as forward for the heterogeneous encoder
// Prints {"seconds": best of the repeats} (the operation alone, in a pool of
// the given size).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "neural/graph/sage.hpp"

using namespace ostrel;
using neural::FeatureRows;

namespace {

// Prints the message to stderr and ends the process with status 1. Every failure in the driver
// goes through here, including errors inside the timed pool task, so a failed run prints no
// timing.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Reads the whole file as bytes in binary mode. A missing or unreadable file ends the run through
// die instead of returning an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads a file as packed values of T. Trailing bytes that do not fill a whole T are dropped, so a
// 10-byte file read as uint64 gives one element.
template <class T>
std::vector<T> raw(const std::string& path) {
  const std::string bytes = slurp(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Dumps the matrix buffer as raw bytes in host order with no header, so the reader must already
// know the row and column counts.
void write_raw(const std::string& path, const ostrel::common::Matrix<float>& rows) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.flat().size_bytes()));
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Returns the value of a successful result and exits with the error's display text otherwise,
// which lets each library call below stay a single expression.
template <class T>
T unwrap(neural::NeuralResult<T> r) {
  if (!r) die(r.error().display());
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_graphsage_driver MODE DIR [repeats] [threads]");
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  // repeats defaults to 1. With zero or a negative count the loop never runs, and the printed
  // value is the 1e300 start value.
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  // Without a fourth argument the pool is sized to the processor count.
  const std::size_t threads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : common::processor_count();
  const auto meta = common::json::parse_text(slurp(dir + "/meta.json"));
  if (!meta) die(meta.error().display());
  // Both accessors dereference the result of find directly, so every key they are called with must
  // be present in meta.json.
  auto u = [&](const char* key) { return meta->find(key)->as_u64(); };
  auto f = [&](const char* key) { return static_cast<float>(meta->find(key)->as_f64()); };
  const std::uint64_t n = u("n"), in = u("input_dim");
  std::vector<std::uint64_t> hidden;
  for (const auto& h : meta->find("hidden_dims")->as_array()) hidden.push_back(h.as_u64());
  const std::vector<float> flat = raw<float>(dir + "/features.f32");
  FeatureRows x(n);
  // Row i copies floats i*in up to (i+1)*in. With n=3 and in=4, row 2 takes elements 8 to 11, so
  // features.f32 must hold at least n*in floats.
  for (std::size_t i = 0; i < n; ++i) x[i].assign(flat.begin() + i * in, flat.begin() + (i + 1) * in);
  const std::vector<std::uint64_t> edge_words = raw<std::uint64_t>(dir + "/edges.u64");
  // The backend is resolved once, outside the repeat loop, so resolving it is not part of any
  // timing.
  const auto cpu = *accelerator::resolve_backend_selection("cpu");

  common::ThreadPool pool(threads);
  double best = 1e300;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    // The timed region covers everything inside this task: edge list conversion, config setup,
    // graph building, the operation itself and any file writes.
    pool.run([&] {
      if (mode == "hetero_forward") {
        const std::uint64_t R = u("relation_count");
        std::vector<neural::HeteroTypedEdge> edges;
        // Words are taken three at a time as source, target and relation; a trailing partial
        // triple is ignored.
        for (std::size_t i = 0; i + 2 < edge_words.size(); i += 3)
          edges.push_back({edge_words[i], edge_words[i + 1], edge_words[i + 2]});
        neural::HeteroGraphSageConfig c;
        c.hidden_dims = hidden;
        c.seed = u("seed");
        c.backend = cpu;
        auto enc = unwrap(neural::new_hetero_graphsage_encoder(c, in, R));
        auto g = unwrap(neural::build_hetero_graph(n, R, edges));
        write_raw(dir + "/out.f32", unwrap(neural::hetero_graphsage_encode_graph(enc, g, x)));
        write_text(dir + "/artifact.json", unwrap(neural::hetero_graphsage_encoder_to_artifact_json(enc)));
        return;
      }
      std::vector<neural::Edge> edges;
      // Words are read in pairs as source and target; an odd final word is ignored.
      for (std::size_t i = 0; i + 1 < edge_words.size(); i += 2) edges.push_back({edge_words[i], edge_words[i + 1]});
      neural::GraphSageConfig c;
      c.hidden_dims = hidden;
      c.epochs = u("epochs");
      c.negative_samples = u("negative_samples");
      c.seed = u("seed");
      c.learning_rate = f("learning_rate");
      c.l2_regularization = f("l2_regularization");
      c.add_self_loop = meta->find("add_self_loop")->as_bool();
      c.backend = cpu;
      auto g = unwrap(neural::build_homogeneous_graph(n, edges));
      if (mode == "init") {
        write_text(dir + "/artifact.json",
                   unwrap(neural::graphsage_encoder_to_artifact_json(unwrap(neural::new_graphsage_encoder(c, in)))));
      } else if (mode == "forward") {
        auto enc = unwrap(neural::new_graphsage_encoder(c, in));
        write_raw(dir + "/out.f32", unwrap(neural::graphsage_encode_graph(enc, g, x)));
      } else if (mode == "fit_only") {
        auto fit = unwrap(neural::fit_graphsage_encoder(c, in, g, x));
        // fit_only still checks that there is one embedding row per node and exits on a mismatch.
        if (fit.embeddings.rows() != n) die("lost rows");
      } else if (mode == "fit") {
        auto fit = unwrap(neural::fit_graphsage_encoder(c, in, g, x));
        write_raw(dir + "/out.f32", fit.embeddings);
        write_text(dir + "/artifact.json", unwrap(neural::graphsage_encoder_to_artifact_json(fit.encoder)));
      } else {
        // An unknown mode exits during the first repeat, so nothing is printed.
        die("unknown mode " + mode);
      }
    });
    // Only the fastest repeat is kept.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("{\"seconds\": %.6f}\n", best);
  return 0;
}
