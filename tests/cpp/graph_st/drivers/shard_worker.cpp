// One shard of a sharded graph transformer training, as its own process:
//
//   ostrel_graph_shard_worker DIR WORKER ROUND [STOP_BATCH]
//
// Worker w trains 2 + w nodes of its own (ids w<w>n<k>) for one round:
// it loads its shard pair DIR/w<w>.{local,shared,manifest} when there is
// one, trains from DIR/shared.json when that exists (checkpoint
// DIR/w<w>.r<ROUND>.ckpt), then writes its round text to DIR/w<w>.round and
// saves its shard pair again. With STOP_BATCH the process prints READY on
// standard error and blocks once its checkpoint records that supervised
// batch, so the caller can kill it there.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.hpp"
#include "graph_st/transformer/files.hpp"
#include "graph_st/transformer/shard.hpp"

namespace gs = ostrel::graph_st;

namespace {

std::string g_checkpoint;
std::uint64_t g_stop_batch = 0;

bool block_at_batch() noexcept {
  std::ifstream in(g_checkpoint, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().find(fmt::format("\"supervised_batches_completed\":{},", g_stop_batch)) == std::string::npos)
    return false;
  const std::string ready = "READY\n";
  (void)!::write(STDERR_FILENO, ready.data(), ready.size());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

gs::GraphTemporalFrame worker_frame(std::uint64_t worker) {
  const std::size_t n = 2 + worker, t_count = 10;
  gs::GraphTemporalFrame f;
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back(fmt::format("w{}n{}", worker, i));
  std::vector<std::vector<double>> target;
  for (std::size_t t = 0; t < t_count; ++t) {
    f.timestamps.push_back(static_cast<std::int64_t>(t));
    std::vector<double> row(n);
    for (std::size_t i = 0; i < n; ++i)
      row[i] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(t) + static_cast<double>(i + 3 * worker)) +
               0.5 * static_cast<double>(i);
    target.push_back(std::move(row));
  }
  f.target = gs::time_node_table<double>(target);
  std::vector<std::uint64_t> indptr(n + 1), indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    indptr[i + 1] = i + 1;
    indices[i] = (i + 1) % n;
  }
  f.adjacency = *gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::vector<double>(n, 1.0), n);
  f.horizon = 1;
  f.frequency = "weekly";
  return f;
}

gs::PaperGraphTransformerConfig worker_config() {
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::long_short_fusion;
  c.lookback = 4;
  c.hidden_size = 4;
  c.attention_heads = 2;
  c.graph_order = 1;
  c.experts = 2;
  c.periodicity = 2;
  c.recent_window = 2;
  c.epochs = 2;
  c.batch_size = 2;
  c.backend = {"cpu", "cpu", {"cpu"}};
  return c;
}

int fail(const gs::GraphForecastError& e) {
  fmt::print(stderr, "ERROR {}\n", e.display());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fmt::print(stderr, "usage: {} DIR WORKER ROUND [STOP_BATCH]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t worker = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t round = std::strtoull(argv[3], nullptr, 10);
  const std::string base = fmt::format("{}/w{}", dir, worker);
  const std::string local = base + ".local", shared = base + ".shared", manifest = base + ".manifest";

  gs::PaperGraphTransformerForecaster model;
  if (std::filesystem::exists(manifest)) {
    auto loaded = gs::load_shard_pair(local, shared, manifest);
    if (!loaded) return fail(loaded.error());
    model = std::move(*loaded);
  } else {
    auto made = gs::new_paper_graph_transformer(worker_config());
    if (!made) return fail(made.error());
    model = std::move(*made);
  }
  g_checkpoint = fmt::format("{}.r{}.ckpt", base, round);
  if (argc == 5) {
    g_stop_batch = std::strtoull(argv[4], nullptr, 10);
    ostrel::common::set_interrupt_hook(&block_at_batch);
  }
  const std::string identity = fmt::format(
      R"({{"backbone_id":"bb","equipment_category":"pump","target_unit":"kW","node_registry_fingerprint":"shard-{}",)"
      R"("graph_cutoff":"2024-01","shard_policy_fingerprint":"pol","epoch":{}}})",
      worker, round);
  auto text = gs::fit_shard_round(model, worker_frame(worker), dir + "/shared.json", g_checkpoint, identity,
                                  1.0 + static_cast<double>(worker), "supervised", std::nullopt);
  if (!text) return fail(text.error());
  if (auto ok = gs::write_file_atomically(base + ".round", *text); !ok) return fail(ok.error());
  if (auto ok = gs::save_shard_pair(model, local, shared, manifest); !ok) return fail(ok.error());
  return 0;
}
