// Driver of bench/graph_fit_check.py and bench/graph_fit_bench.py: reaches
// the graph transformer's fit, fingerprints, schedule helpers and division
// from Python before the class has a binding.
//
//   bench_graph_fit_driver hash                 stdin: one hex message per line;
//                                               prints "<siphash13> <content hash>"
//   bench_graph_fit_driver fingerprints         one JSON object: a seeded frame,
//                                               the run's value texts and digests
//   bench_graph_fit_driver division <P> <E> <T> <N> <seed>
//                                               JSON {rows, groups, ranks, tau}
//   bench_graph_fit_driver schedule <seed>      JSON {rates, layout offsets,
//                                               gradient before and after zeroing
//                                               and clipping}
//   bench_graph_fit_driver fit <checkpoint|-> [lr] [stop_after_batch]
//                                               the tiny LSTTN fit; prints the
//                                               trained parameters as hex doubles;
//                                               with stop_after_batch it blocks
//                                               once the checkpoint records that
//                                               many batches (the caller kills it)
//   bench_graph_fit_driver time <profile> <N> <T> <epochs> <threads> <dir> <checkpoint|->
//                                               fits the panel in dir (target.f64:
//                                               T x N values, edges.f64: source,
//                                               target, weight triples) but its last
//                                               row and prints "fit_s=<s> mae=<m>"
//                                               (one-step MAE on that row)
//   bench_graph_fit_driver ckpt-write <checkpoint> <repeats>
//                                               rewrites that checkpoint beside
//                                               itself; prints "write_s=<best>
//                                               writes=<windows + batches + 1>"
//   bench_graph_fit_driver init <profile> <N> <T> <dir>
//                                               JSON of the run a PyTorch replica
//                                               needs: configuration, layout
//                                               offsets, initial parameters, the
//                                               row-normalised graph, normalisation
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.hpp"
#include "common/json/writer.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/siphash.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/checkpoint.hpp"
#include "graph_st/transformer/division.hpp"
#include "graph_st/transformer/fingerprint.hpp"
#include "graph_st/transformer/fit.hpp"
#include "graph_st/transformer/predict.hpp"
#include "graph_st/transformer/schedule.hpp"

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

namespace {

// Seventeen significant digits are enough for every double to parse back to the same bits.
std::string doubles(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.17g}", i ? "," : "", v[i]);
  return out + "]";
}

template <class T>
std::string ints(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
  return out + "]";
}

// Escapes s through the library's JSON string writer, so quotes, newlines and control bytes print
// as JSON.
std::string quoted(const std::string& s) {
  std::string out;
  json::append_json_string(out, s);
  return out;
}

// Node i links forward to i + 1 with weight 1, 1.25 or 1.5 by i % 3, and back to i - 1 with weight
// 0.5 only when n > 2, because for n = 2 the backward neighbour equals the forward one and for n =
// 1 the single edge is a self loop.
gs::CsrAdjacency ring_graph(std::size_t n) {
  std::vector<std::uint64_t> indptr(n + 1), indices;
  std::vector<double> data;
  for (std::size_t i = 0; i < n; ++i) {
    indices.push_back((i + 1) % n);
    data.push_back(1.0 + 0.25 * static_cast<double>(i % 3));
    if (n > 2) {
      indices.push_back((i + n - 1) % n);
      data.push_back(0.5);
    }
    indptr[i + 1] = indices.size();
  }
  return *gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
}

gs::GraphTemporalFrame seeded_frame(std::size_t t_count, std::size_t n, std::uint64_t horizon, std::uint64_t seed,
                                    std::string frequency) {
  ostrel::common::SplitMix64 rng(seed);
  gs::GraphTemporalFrame f;
  // Adds 0, 1 or 2 trailing 'x' by i % 3, so ids differ in length.
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back(fmt::format("node-{}{}", i, std::string(i % 3, 'x')));
  // Timestamps start at a fixed base and step by 3600 seconds.
  for (std::size_t t = 0; t < t_count; ++t) f.timestamps.push_back(1700000000 + 3600 * static_cast<std::int64_t>(t));
  f.target = gs::TargetTable(t_count, n, std::vector<double>(t_count * n));
  // Each value is a sinusoid around 10 with amplitude 3 plus noise in [-0.15, 0.15); for t = 0, i
  // = 0 it is 10 plus the noise.
  for (std::size_t t = 0; t < t_count; ++t)
    for (std::size_t i = 0; i < n; ++i)
      f.target[t][i] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(t) + static_cast<double>(i)) +
                       0.3 * (rng.next_f64() - 0.5);
  f.adjacency = ring_graph(n);
  f.horizon = horizon;
  f.frequency = std::move(frequency);
  return f;
}

// A deliberately small long_short_fusion configuration, so fits finish quickly; only the learning
// rate varies between callers.
gs::PaperGraphTransformerConfig lsttn_config(double lr) {
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::long_short_fusion;
  c.lookback = 4;
  c.hidden_size = 4;
  c.attention_heads = 2;
  c.graph_order = 1;
  c.experts = 2;
  c.periodicity = 2;
  c.recent_window = 2;
  c.epochs = 3;
  c.learning_rate = lr;
  c.batch_size = 2;
  c.backend = {"cpu", "cpu", {"cpu"}};
  return c;
}

// Reads pairs of hex digits per line; an odd trailing digit is dropped, an empty line hashes the
// empty message, and a non-hex pair makes stoi throw.
int run_hash() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    fmt::print("{} {}\n", ostrel::common::siphash13(bytes), ostrel::common::shard_content_hash(bytes));
  }
  return 0;
}

int run_fingerprints() {
  gs::GraphTemporalFrame f = seeded_frame(9, 3, 2, 11, "Weekly");
  // Nine steps by three nodes with two covariates each, all starting at zero.
  f.covariates = gs::GraphCovariates{9, 3, 2, std::vector<double>(9 * 3 * 2, 0.0)};
  for (std::size_t t = 0; t < 9; ++t)
    for (std::size_t i = 0; i < 3; ++i) {
      // The first covariate cycles 0, 0.25, 0.5, 0.75 over t; the second is -1e-7 times the node
      // index, which for node 0 gives a negative zero.
      f.covariates->row(t, i)[0] = static_cast<double>(t % 4) / 4.0;
      f.covariates->row(t, i)[1] = -1e-7 * static_cast<double>(i);
    }
  // A missing target value in the frame that the frame hash must cover.
  f.target[2][1] = NAN;
  gs::PaperGraphTransformerConfig c = lsttn_config(0.0125);
  c.weight_decay = 2.5e16;
  // The identity strings contain quotes, a newline and a control byte, to check escaping in the
  // fingerprint texts.
  const gs::LsttnShardIdentity id{"bb\"1", "pump\n", "kW", "reg-\x01", "2024-01-01", "pol", 7};
  const std::uint64_t frame_hash = gs::frame_data_hash(f);
  const auto arch = gs::architecture_fingerprint_value(c, f);
  // One epoch fingerprint with an identity and optional values set, and one with both left empty,
  // so both forms are covered.
  const auto epoch = gs::epoch_fingerprint_value(c, gs::ShardTrainingPhase::LocalAdaptation, id, -0.5, 1e-6, 99);
  const auto epoch_plain = gs::epoch_fingerprint_value(c, gs::ShardTrainingPhase::Both, std::nullopt, 3.0, 2.0,
                                                       std::nullopt);
  std::string covs = "[";
  // Floats are printed as 16-digit hex bit patterns, so NaN and signed zeros compare exactly on
  // the other side.
  for (std::size_t t = 0; t < 9; ++t)
    for (std::size_t i = 0; i < 3; ++i)
      for (double v : f.covariates->row(t, i)) covs += fmt::format("{}\"{:016x}\"", covs.size() > 1 ? "," : "", std::bit_cast<std::uint64_t>(v));
  covs += "]";
  std::string targets = "[";
  for (double v : f.target.flat()) targets += fmt::format("{}\"{:016x}\"", targets.size() > 1 ? "," : "", std::bit_cast<std::uint64_t>(v));
  targets += "]";
  std::vector<std::string> ids;
  for (const auto& s : f.node_ids) ids.push_back(quoted(s));
  std::string id_list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) id_list += (i ? "," : "") + ids[i];
  id_list += "]";
  fmt::print(
      "{{\"frame\":{{\"node_ids\":{},\"timestamps\":{},\"horizon\":{},\"frequency\":{},\"indptr\":{},\"indices\":{},"
      "\"data\":{},\"target_bits\":{},\"covariate_bits\":{}}},"
      "\"config\":{{\"attention_heads\":{},\"experts\":{},\"graph_order\":{},\"hidden_size\":{},\"lookback\":{},"
      "\"periodicity\":{},\"recent_window\":{},\"batch_size\":{},\"epochs\":{},\"learning_rate\":{:.17g},"
      "\"weight_decay\":{:.17g}}},"
      "\"identity\":[{},{},{},{},{},{},{}],"
      "\"frame_hash\":{},\"architecture\":[{},{}],\"epoch\":[{},{}],\"epoch_plain\":[{},{}],"
      "\"backbone\":{},\"shard_data\":{},\"warm_start\":{}}}\n",
      id_list, ints(f.timestamps), f.horizon, quoted(f.frequency), ints(f.adjacency.indptr),
      ints(f.adjacency.indices), doubles(f.adjacency.data), targets, covs, c.attention_heads, c.experts,
      c.graph_order, c.hidden_size, c.lookback, c.periodicity, c.recent_window, c.batch_size, c.epochs,
      c.learning_rate, c.weight_decay, quoted(id.backbone_id), quoted(id.equipment_category), quoted(id.target_unit),
      quoted(id.node_registry_fingerprint), quoted(id.graph_cutoff), quoted(id.shard_policy_fingerprint), id.epoch,
      frame_hash, quoted(gs::fingerprint_value_text(arch)), *gs::json_value_fingerprint(arch),
      quoted(gs::fingerprint_value_text(epoch)), *gs::json_value_fingerprint(epoch),
      quoted(gs::fingerprint_value_text(epoch_plain)), *gs::json_value_fingerprint(epoch_plain),
      *gs::compute_backbone_fingerprint(id), *gs::compute_shard_data_fingerprint(frame_hash, id),
      gs::compute_warm_start_policy_fingerprint(id));
  return 0;
}

// Rows are drawn from the seed, so a caller can rebuild the same input.
int run_division(std::uint64_t p, std::uint64_t e, std::size_t t_count, std::size_t n, std::uint64_t seed) {
  ostrel::common::SplitMix64 rng(seed);
  std::vector<std::vector<double>> rows(t_count, std::vector<double>(n));
  for (auto& r : rows)
    for (double& v : r) v = std::round((rng.next_f64() * 4.0 - 2.0) * 8.0) / 8.0;  // ties happen
  // Only the division call itself is timed.
  const auto start = std::chrono::steady_clock::now();
  auto groups = gs::spatial_shift_graph_division(rows, t_count, p, e);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!groups) {
    fmt::print(stderr, "{}\n", groups.error().display());
    return 1;
  }
  // The rows list is left open here; the closing bracket comes from the format string below.
  std::string rs = "[";
  for (std::size_t t = 0; t < t_count; ++t) rs += (t ? "," : "") + doubles(rows[t]);
  fmt::print("{{\"rows\":{}],\"groups\":{},\"seconds\":{:.6f}}}\n", rs, ints(*groups), seconds);
  return 0;
}

int run_schedule(std::uint64_t seed) {
  std::vector<double> rates;
  // The learning rate for each of epochs 0 to 89, from a base of 0.013.
  for (std::uint64_t e = 0; e < 90; ++e) rates.push_back(gs::lsttn_epoch_learning_rate(0.013, e));
  const auto layout = gs::graph_transformer_parameter_layout(3, 4, 2, 2, 1, 24, 12);
  ostrel::common::SplitMix64 rng(seed);
  std::vector<double> g(layout.total());
  // Odd seeds scale the gradient by 0.01 and even ones by 1, so both small and large norms reach
  // the clipping step.
  for (double& v : g) v = (rng.next_f64() - 0.5) * (seed % 2 ? 0.01 : 1.0);
  // Each stage works on a copy of the previous one, so the printed vectors show the cumulative
  // effect of zeroing frozen, then shared, then clipping.
  std::vector<double> frozen = g;
  gs::zero_frozen_encoder_gradient(frozen, layout);
  std::vector<double> local = frozen;
  gs::zero_shared_segment_gradient(local, layout);
  std::vector<double> clipped = local;
  gs::clip_gradient_norm(clipped, 3.0);
  std::string shared = "[";
  // Shared segments print as [start,end] pairs.
  for (const auto& s : gs::graph_transformer_shared_segments(layout))
    shared += fmt::format("{}[{},{}]", shared.size() > 1 ? "," : "", s.start, s.end);
  shared += "]";
  fmt::print("{{\"rates\":{},\"offsets\":{},\"shared\":{},\"gradient\":{},\"frozen\":{},\"local\":{},\"clipped\":{}}}\n",
             doubles(rates), ints(std::vector<std::uint64_t>(layout.offsets.begin(), layout.offsets.end())), shared,
             doubles(g), doubles(frozen), doubles(local), doubles(clipped));
  return 0;
}

// The interrupt hook is a plain function pointer, so the checkpoint path and target batch count
// reach it through these globals; run_fit sets them before installing the hook.
std::string g_stop_path;
std::uint64_t g_stop_batch = 0;

// Blocks once the checkpoint records the requested batch, so the caller can
// kill the process at a known point.
bool block_at_batch() noexcept {
  // Rereads the whole checkpoint on every call, since it is rewritten during the fit.
  std::ifstream in(g_stop_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // The trailing comma in the searched text stops batch 1 from matching a record of 12.
  if (s.str().find(fmt::format("\"supervised_batches_completed\":{},", g_stop_batch)) == std::string::npos)
    return false;
  const std::string ready = "READY\n";
  (void)!::write(STDERR_FILENO, ready.data(), ready.size());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Status 2 means the configuration was refused, 1 that the fit failed.
int run_fit(const std::string& path, double lr, std::uint64_t stop) {
  auto model = gs::new_paper_graph_transformer(lsttn_config(lr));
  if (!model) return 2;
  const gs::GraphTemporalFrame f = seeded_frame(12, 3, 1, 5, "weekly");
  gs::PaperTransformerFitOptions o;
  // "-" means no checkpoint.
  if (path != "-") o.checkpoint_path = path;
  // Blocking only applies when a stop batch is given, and it reads the same path the fit writes
  // its checkpoint to.
  if (stop > 0) {
    g_stop_path = path;
    g_stop_batch = stop;
    ostrel::common::set_interrupt_hook(&block_at_batch);
  }
  auto r = gs::fit_paper_graph_transformer_with_options(*model, f, o);
  if (!r) {
    fmt::print("ERROR {}\n", r.error().display());
    return 1;
  }
  std::string out;
  // Parameters are printed as concatenated 16-digit hex bit patterns for an exact comparison.
  for (double p : model->trainable_state->parameters) out += fmt::format("{:016x}", std::bit_cast<std::uint64_t>(p));
  fmt::print("{}\n", out);
  return 0;
}

std::vector<double> read_doubles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<double> v;
  // Reads 8-byte values in host byte order until a read falls short; a trailing partial value is
  // dropped and a missing file gives an empty vector.
  double x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

struct BenchRun {
  gs::GraphTemporalFrame frame;
  gs::PaperGraphTransformerConfig config;
  std::vector<double> values;
  std::size_t train = 0;
};

BenchRun bench_run(const std::string& profile, std::size_t n, std::size_t t_count, std::uint64_t epochs,
                   const std::string& dir) {
  // dir/target.f64 holds T x N values, dir/edges.f64 (src, dst, weight) triples.
  const std::vector<double> values = read_doubles(dir + "/target.f64");
  const std::vector<double> edges = read_doubles(dir + "/edges.f64");
  // The last row is held back from the fit, so train = T - 1 rows are used; values must hold at
  // least train * N numbers.
  const std::size_t holdout = 1;
  gs::GraphTemporalFrame f;
  for (std::size_t i = 0; i < n; ++i) f.node_ids.push_back(fmt::format("n{}", i));
  const std::size_t train = t_count - holdout;
  for (std::size_t t = 0; t < train; ++t) f.timestamps.push_back(static_cast<std::int64_t>(t));
  f.target = gs::TargetTable(train, n, std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(train * n)));
  std::vector<std::vector<std::pair<std::uint64_t, double>>> out(n);
  // Trailing values that do not make a whole triple are ignored; each source index must be below
  // N.
  for (std::size_t k = 0; k + 2 < edges.size(); k += 3)
    out[static_cast<std::size_t>(edges[k])].push_back({static_cast<std::uint64_t>(edges[k + 1]), edges[k + 2]});
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  // Rows are built per source in input order; for N = 3 and edges (0, 1, 0.5), (2, 0, 1.0), indptr
  // is [0, 1, 1, 2] and indices [1, 0].
  for (auto& row : out) {
    for (auto [j, w] : row) {
      indices.push_back(j);
      data.push_back(w);
    }
    indptr.push_back(indices.size());
  }
  f.adjacency = *gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  f.horizon = 1;
  f.frequency = "weekly";
  gs::PaperGraphTransformerConfig c;
  // Any profile name other than "long_short_fusion" selects the gated graph-temporal profile.
  c.profile = profile == "long_short_fusion" ? gs::GraphTransformerProfile::long_short_fusion
                                             : gs::GraphTransformerProfile::gated_graph_temporal;
  c.lookback = 8;
  c.hidden_size = 8;
  c.attention_heads = 2;
  c.graph_order = 1;
  c.experts = 2;
  c.periodicity = 4;
  c.recent_window = 4;
  c.epochs = epochs;
  c.batch_size = 8;
  c.backend = {"cpu", "cpu", {"cpu"}};
  return {std::move(f), c, values, train};
}

int run_init(const std::string& profile, std::size_t n, std::size_t t_count, const std::string& dir) {
  // One epoch is passed because the run is not fitted here; only its configuration and frame are
  // used.
  BenchRun b = bench_run(profile, n, t_count, 1, dir);
  const gs::PaperGraphTransformerConfig& c = b.config;
  // Builds the initial parameters straight from the configuration, so a replica can start from the
  // same values.
  const auto state = gs::new_trainable_graph_transformer_state(n, c.hidden_size, c.attention_heads, c.periodicity,
                                                               c.recent_window, c.lookback, 1, c.experts,
                                                               c.graph_order);
  const auto layout = gs::graph_transformer_layout_of(state);
  // The graph is printed row-normalised, with the target mean and scale taken from the observed
  // training rows.
  const gs::CsrAdjacency g = gs::row_normalize_csr(b.frame.adjacency);
  const auto [mean, scale] = gs::observed_target_normalization(b.frame);
  fmt::print(
      "{{\"lookback\":{},\"hidden\":{},\"heads\":{},\"experts\":{},\"order\":{},\"periodicity\":{},"
      "\"recent\":{},\"batch_size\":{},\"learning_rate\":{:.17g},\"weight_decay\":{:.17g},\"offsets\":{},"
      "\"parameters\":{},\"indptr\":{},\"indices\":{},\"data\":{},\"mean\":{:.17g},\"scale\":{:.17g},"
      "\"train\":{}}}\n",
      c.lookback, c.hidden_size, c.attention_heads, c.experts, c.graph_order, c.periodicity, c.recent_window,
      c.batch_size, c.learning_rate, c.weight_decay,
      ints(std::vector<std::uint64_t>(layout.offsets.begin(), layout.offsets.end())), doubles(state.parameters),
      ints(g.indptr), ints(g.indices), doubles(g.data), mean, scale, b.train);
  return 0;
}

int run_time(const std::string& profile, std::size_t n, std::size_t t_count, std::uint64_t epochs,
             std::size_t threads, const std::string& dir, const std::string& checkpoint) {
  BenchRun b = bench_run(profile, n, t_count, epochs, dir);
  const gs::GraphTemporalFrame& f = b.frame;
  const std::vector<double>& values = b.values;
  const std::size_t train = b.train, holdout = 1;
  // Status 2 means the configuration was refused.
  auto model = gs::new_paper_graph_transformer(b.config);
  if (!model) return 2;
  gs::PaperTransformerFitOptions options;
  if (checkpoint != "-") options.checkpoint_path = checkpoint;
  ostrel::common::ThreadPool pool(threads);
  const auto start = std::chrono::steady_clock::now();
  // The fit runs inside the pool with the requested number of threads, and only the fit is timed.
  auto r = pool.run([&] { return gs::fit_paper_graph_transformer_with_options(*model, f, options); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    fmt::print("ERROR {}\n", r.error().display());
    return 1;
  }
  // Predicts the one held-back step.
  auto pred = gs::predict_paper_transformer(*model, holdout);
  if (!pred) {
    fmt::print("ERROR {}\n", pred.error().display());
    return 1;
  }
  double mae = 0.0;
  // Mean absolute error over the N nodes against the withheld row at offset train * N; for N = 2
  // with errors 0.1 and 0.3 it prints 0.2.
  for (std::size_t i = 0; i < n; ++i) mae += std::fabs((*pred)[0][i] - values[train * n + i]);
  fmt::print("fit_s={:.6f} mae={:.9g}\n", seconds, mae / static_cast<double>(n));
  return 0;
}

// Parses the checkpoint once, then times only the writes to path plus ".again"; a repeats count of
// 0 prints the starting value of best.
int run_checkpoint_write(const std::string& path, int repeats) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto ck = gs::parse_lsttn_checkpoint_text(text.str());
  if (!ck) return 1;
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!gs::write_training_checkpoint(path + ".again", *ck)) return 1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The write count printed is pretraining_completed + supervised_batches_completed + 1.
  fmt::print("write_s={:.6f} writes={}\n", best, ck->pretraining_completed + ck->supervised_batches_completed + 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments without the program name; stoull and stod throw on malformed numbers.
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  if (a[0] == "hash") return run_hash();
  if (a[0] == "fingerprints") return run_fingerprints();
  if (a[0] == "division" && a.size() == 6)
    return run_division(std::stoull(a[1]), std::stoull(a[2]), std::stoull(a[3]), std::stoull(a[4]),
                        std::stoull(a[5]));
  if (a[0] == "schedule" && a.size() == 2) return run_schedule(std::stoull(a[1]));
  if (a[0] == "fit" && a.size() >= 2)
    return run_fit(a[1], a.size() > 2 ? std::stod(a[2]) : 0.01, a.size() > 3 ? std::stoull(a[3]) : 0);
  if (a[0] == "time" && a.size() == 8)
    return run_time(a[1], std::stoull(a[2]), std::stoull(a[3]), std::stoull(a[4]), std::stoull(a[5]), a[6], a[7]);
  if (a[0] == "ckpt-write" && a.size() == 3) return run_checkpoint_write(a[1], std::stoi(a[2]));
  if (a[0] == "init" && a.size() == 5) return run_init(a[1], std::stoull(a[2]), std::stoull(a[3]), a[4]);
  fmt::print(stderr, "unknown command\n");
  return 2;
}
