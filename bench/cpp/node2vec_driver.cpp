// Driver of the node2vec cross-checks and benchmarks (bench/node2vec_check.py,
// bench/node2vec_bench.py). Edge files are little-endian u64 pairs.
//   node2vec_driver fit <edges.bin> <nodes> <threads> <embeddings.f32> [walks.u32 [p q]]
//       fits at the defaults; prints the seconds of the fit; writes the
//       embeddings (nodes x 16 f32) and, when asked, the walks (each walk:
//       length then ids, u32; [p q] for the walks only).
//   node2vec_driver alias <weights.f32> <seed> <draws> <out.u32>
//       the alias table's draws from one SplitMix64 stream.
//   node2vec_driver export <rows> <dim> <out.json>   a random table, exported
//   node2vec_driver load <table.json> <threads>       seconds to load and validate
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "neural/embedding/node2vec.hpp"
#include "neural/embedding/table.hpp"
#include "raw_arrays.hpp"

using namespace ostrel;
using bench::read_bin;
using bench::write_bin;
using namespace ostrel::neural;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "fit" && argc >= 6) {
    const auto flat = read_bin<std::uint64_t>(argv[2]);
    const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
    common::ThreadPool pool(std::strtoull(argv[4], nullptr, 10));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(flat.size() / 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = {flat[2 * i], flat[2 * i + 1]};
    auto enc = *new_node2vec_encoder(Node2VecConfig{}, "cpu");
    double t0 = 0, t1 = 0;
    pool.run([&] {
      t0 = now();
      auto r = fit_node2vec_encoder(enc, n, edges, std::nullopt);
      t1 = now();
      if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
    });
    std::printf("%.6f\n", t1 - t0);
    const std::vector<float> emb(enc.embeddings().flat().begin(), enc.embeddings().flat().end());
    write_bin(argv[5], emb);
    if (argc >= 7) {
      // The same walks again through the public walk routine.
      Node2VecGraph g;
      g.out_neighbors.resize(n);
      g.neighbor_sets.resize(n);
      for (const auto& [u, v] : edges) {
        g.out_neighbors[u].emplace_back(v, 1.0f);
        g.neighbor_sets[u].push_back(v);
        g.neighbor_sets[v].push_back(u);
      }
      for (auto& s : g.neighbor_sets) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
      }
      Node2VecConfig c;
      if (argc >= 9) {
        c.p = std::strtof(argv[7], nullptr);
        c.q = std::strtof(argv[8], nullptr);
      }
      std::vector<std::uint32_t> out;
      for (std::uint64_t i = 0; i < n * c.walks_per_node; ++i) {
        auto w = *node2vec_walk(n, g, WalkParams{c.walk_length, c.p, c.q, c.seed}, i);
        out.push_back(static_cast<std::uint32_t>(w.size()));
        for (auto x : w) out.push_back(static_cast<std::uint32_t>(x));
      }
      write_bin(argv[6], out);
    }
    return 0;
  }
  if (mode == "alias" && argc >= 6) {
    const auto w = read_bin<float>(argv[2]);
    auto t = build_alias_table(w);
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message.c_str());
      return 1;
    }
    common::SplitMix64 rng(std::strtoull(argv[3], nullptr, 10));
    std::vector<std::uint32_t> out(std::strtoull(argv[4], nullptr, 10));
    for (auto& x : out) x = static_cast<std::uint32_t>(sample_alias_table(*t, rng));
    write_bin(argv[5], out);
    return 0;
  }
  if (mode == "export" && argc >= 5) {
    const std::uint64_t rows = std::strtoull(argv[2], nullptr, 10), dim = std::strtoull(argv[3], nullptr, 10);
    common::SplitMix64 rng(1);
    std::vector<EmbeddingRow> r(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
      r[i].id = rng.next_u64();
      r[i].values.resize(dim);
      for (auto& v : r[i].values) v = static_cast<float>(rng.next_f64() * 2 - 1);
    }
    auto t = read_embedding_table(build_embedding_table_artifact(dim, std::move(r), FallbackStrategy::ParentCell, 7));
    if (!t || !export_embedding_table(*t, argv[4])) return 1;
    std::printf("%s\n", t->metadata.checksum.c_str());
    return 0;
  }
  if (mode == "load" && argc >= 4) {
    common::ThreadPool pool(std::strtoull(argv[3], nullptr, 10));
    double t0 = 0, t1 = 0;
    bool ok = false;
    pool.run([&] {
      t0 = now();
      auto t = load_embedding_table_file(argv[2]);
      t1 = now();
      ok = t.has_value();
    });
    if (!ok) return 1;
    std::printf("%.6f\n", t1 - t0);
    return 0;
  }
  return 2;
}
