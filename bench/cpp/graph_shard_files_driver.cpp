// Driver of bench/graph_shard_files_check.py and bench/graph_shard_files_bench.py:
// the graph transformer's model, shard-pair and round files.
//
//   pair DIR NODES        a fitted-looking model over NODES nodes: its shard
//                         pair DIR/pair.{local,shared,manifest}, its local
//                         file DIR/local.json and model file DIR/model.json
//   rounds DIR            three shards (2, 3, 4 nodes) trained for two rounds:
//                         DIR/r<round>_<shard>.json the round texts,
//                         DIR/shared<round>.json the reduced texts (the base
//                         of the next round), DIR/r2.hash the base hash of
//                         round 2; shard 0's pair DIR/s0.{local,shared,manifest}
//   backtest              a {"forecast", "actual", "node_ids", "indptr",
//                         "indices", "data"} text on stdin; prints the report
//   bench-pair NODES ROUNDS DIR
//                         minimum seconds of save_shard_pair and of
//                         load_shard_pair; prints "save load parameters"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json/json.hpp"
#include "common/rng.hpp"
#include "graph_st/backtest_report.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/transformer/files.hpp"
#include "graph_st/transformer/shard.hpp"
#include "graph_st/transformer/shard_rounds.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

template <class T>
T or_die(gs::GraphResult<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().display());
    std::exit(1);
  }
  return std::move(*r);
}
void or_die(gs::GraphResult<void> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().display());
    std::exit(1);
  }
}

template <class F>
double best_of(int rounds, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

gs::CsrAdjacency ring(std::size_t n) {
  std::vector<std::uint64_t> indptr(n + 1), indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    indptr[i + 1] = i + 1;
    indices[i] = (i + 1) % n;
  }
  return or_die(gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::vector<double>(n, 1.0), n));
}

// Lookback 4, hidden 16, 4 heads, horizon 3: about 70 parameters per node.
gs::PaperGraphTransformerForecaster big_model(std::size_t nodes) {
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::gated_graph_temporal;
  c.lookback = 4;
  c.recent_window = 4;
  c.backend = {"cpu", "cpu", {"cpu"}};
  gs::PaperGraphTransformerForecaster m = or_die(gs::new_paper_graph_transformer(c));
  gs::TrainableGraphTransformerState s = gs::new_trainable_graph_transformer_state(
      nodes, c.hidden_size, c.attention_heads, c.periodicity, c.recent_window, c.lookback, 3, c.experts, c.graph_order);
  ostrel::common::SplitMix64 rng(3);
  for (std::size_t k = 0; k < s.parameters.size(); ++k) {
    s.parameters[k] = (rng.next_f64() - 0.5) * 0.4;
    s.first_moment[k] = (rng.next_f64() - 0.5) * 0.01;
    s.second_moment[k] = rng.next_f64() * 1e-5;
  }
  s.steps = 300;
  s.shared_steps = 200;
  s.local_steps = 100;
  s.architecture_fingerprint = 0xfedcba9876543210ULL;
  s.backbone_fingerprint = 77;
  s.target_scale = 2.5;
  s.normalized_zero = -4.0;
  m.trainable_state = std::move(s);
  for (std::size_t i = 0; i < nodes; ++i) m.node_ids.push_back(fmt::format("node{}", i));
  m.frequency = "hourly";
  m.horizon = 3;
  m.adjacency = ring(nodes);
  m.history.assign(6, std::vector<double>(nodes));
  for (auto& row : m.history)
    for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
  m.owner_mask.assign(nodes, true);
  m.target_mean = 10.0;
  m.target_scale = 2.5;
  return m;
}

gs::GraphTemporalFrame shard_frame(std::size_t shard) {
  const std::size_t n = 2 + shard, t_count = 10;
  gs::GraphTemporalFrame f;
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back(fmt::format("s{}n{}", shard, i));
  for (std::size_t t = 0; t < t_count; ++t) {
    f.timestamps.push_back(static_cast<std::int64_t>(t));
    std::vector<double> row(n);
    for (std::size_t i = 0; i < n; ++i)
      row[i] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(t) + static_cast<double>(i + 3 * shard)) +
               0.5 * static_cast<double>(i);
    f.target.push_back(std::move(row));
  }
  f.adjacency = ring(n);
  f.horizon = 1;
  f.frequency = "weekly";
  return f;
}

gs::PaperGraphTransformerConfig shard_config() {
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

void write_all(const std::string& path, const std::string& text) { or_die(gs::write_file_atomically(path, text)); }

int rounds(const std::string& dir) {
  std::vector<gs::PaperGraphTransformerForecaster> models;
  for (int k = 0; k < 3; ++k) models.push_back(or_die(gs::new_paper_graph_transformer(shard_config())));
  std::uint64_t base = 0;
  for (int round = 1; round <= 2; ++round) {
    const std::string shared = fmt::format("{}/shared{}.json", dir, round - 1);
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string identity = fmt::format(
          R"({{"backbone_id":"bb","equipment_category":"pump","target_unit":"kW","node_registry_fingerprint":)"
          R"("shard-{}","graph_cutoff":"c","shard_policy_fingerprint":"p","epoch":{}}})",
          k, round);
      texts.push_back(or_die(gs::fit_shard_round(models[k], shard_frame(k), shared,
                                                 fmt::format("{}/c{}_{}.ckpt", dir, round, k), identity,
                                                 0.5 + static_cast<double>(k) * 1.25, "supervised", std::nullopt)));
      write_all(fmt::format("{}/r{}_{}.json", dir, round, k), texts.back());
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    write_all(fmt::format("{}/shared{}.json", dir, round), or_die(gs::reduce_shard_rounds(views, base)));
    if (round == 1) {
      auto bytes = ostrel::common::read_file(fmt::format("{}/shared1.json", dir));
      if (!bytes) return 1;
      base = gs::shard_content_hash(*bytes);
      write_all(dir + "/r2.hash", std::to_string(base));
    }
  }
  or_die(gs::save_shard_pair(models[0], dir + "/s0.local", dir + "/s0.shared", dir + "/s0.manifest"));
  return 0;
}

struct BacktestInput {
  std::vector<std::vector<double>> forecast, actual;
  std::vector<std::string> node_ids;
  std::vector<std::uint64_t> indptr, indices;
  std::vector<double> data;
};

}  // namespace

namespace {
const json::RecordDesc& json_record(const BacktestInput*) {
  using R = BacktestInput;
  static const auto d = json::record<R>("BacktestInput", {
                                                             json::field(&R::forecast, "forecast"),
                                                             json::field(&R::actual, "actual"),
                                                             json::field(&R::node_ids, "node_ids"),
                                                             json::field(&R::indptr, "indptr"),
                                                             json::field(&R::indices, "indices"),
                                                             json::field(&R::data, "data"),
                                                         });
  return d;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pair" && argc == 4) {
    const std::string dir = argv[2];
    const auto m = big_model(std::stoull(argv[3]));
    or_die(gs::save_shard_pair(m, dir + "/pair.local", dir + "/pair.shared", dir + "/pair.manifest"));
    or_die(gs::save_local(m, dir + "/local.json"));
    or_die(gs::paper_transformer_save(m, dir + "/model.json"));
    return 0;
  }
  if (cmd == "rounds" && argc == 3) return rounds(argv[2]);
  if (cmd == "backtest" && argc == 2) {
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    auto in = json::from_text<BacktestInput>(text);
    if (!in) {
      fmt::print(stderr, "{}\n", in.error().display());
      return 1;
    }
    const auto graph = or_die(gs::new_csr_adjacency(in->indptr, in->indices, in->data, in->node_ids.size()));
    fmt::print("{}\n", gs::write_graph_backtest_report(
                           gs::score_graph_backtest(in->forecast, in->actual, in->node_ids, graph)));
    return 0;
  }
  if (cmd == "bench-pair" && argc == 5) {
    const std::string dir = argv[4];
    const auto m = big_model(std::stoull(argv[2]));
    const int n = std::stoi(argv[3]);
    const std::string l = dir + "/bench.local", s = dir + "/bench.shared", man = dir + "/bench.manifest";
    const double save = best_of(n, [&] { or_die(gs::save_shard_pair(m, l, s, man)); });
    const double load = best_of(n, [&] { (void)or_die(gs::load_shard_pair(l, s, man)); });
    fmt::print("{:.9f} {:.9f} {}\n", save, load, m.trainable_state->parameters.size());
    return 0;
  }
  fmt::print(stderr, "unknown command\n");
  return 2;
}
