// Driver of the standalone graph model cross-checks and benchmarks
// (bench/standalone_check.py, bench/standalone_bench.py). Every file is raw
// little-endian: u64 ids and pairs, f32 embeddings and features, f64 rows,
// targets and scores. Each mode prints its timings in seconds.
//
//   standalone_driver booster <dir> <threads>
//       dir/meta.txt: "nodes width dense_width train_rows test_rows pair";
//       emb.f32 (nodes x width), train_nodes.u64, test_nodes.u64, and in pair
//       mode train_targets.u64, test_targets.u64; train_dense.f64 and
//       test_dense.f64 when dense_width > 0; y.f64. Builds the feature rows
//       as the regressors do, fits the booster stage at its defaults and
//       predicts the test rows. Writes train_rows.f64, test_rows.f64 and
//       pred.f64; prints "rows fit predict" seconds.
//   standalone_driver link_sage <dir> <threads>
//       features.f32 (nodes x meta "nodes width"), edges.u64, pairs.u64:
//       fits the GraphSAGE link predictor at its defaults, writes
//       scores.f64; prints "fit score".
//   standalone_driver link_node2vec <dir> <threads>
//       meta "nodes", edges.u64, pairs.u64: the node2vec link predictor at
//       its defaults; scores.f64; prints "fit score".
//   standalone_driver pairs <dir> <threads>
//       emb.f32 (meta "nodes width"), pairs.u64: sigmoid(dot) per pair on the
//       CPU; scores.f64; prints "score".
//   standalone_driver directional <dir> <threads>
//       emb.f32 (meta "nodes width"), edges.u64, weights.f32, times.f32:
//       the 23 directional features on the CPU; features.f32
//       (nodes x 23); prints "features".
//   standalone_driver files <dir> <threads>
//       fits a small model of each of the nine standalone classes on a ring
//       and saves it as dir/<class>.json; prints the nine file names.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "common/pool.hpp"
#include "neural/graph/features.hpp"
#include "neural/graph/graph_functions.hpp"
#include "neural/standalone/standalone.hpp"
#include "raw_arrays.hpp"

using namespace ostrel;
using namespace ostrel::neural;

namespace {

// Directory from argv[2], set in main before any mode runs; every read, write and save below joins
// its file name to it.
std::string dir;

template <class T>
std::vector<T> read_bin(const std::string& name) {
  return bench::read_bin<T>(dir + "/" + name);
}

template <class T>
void write_bin(const std::string& name, const std::vector<T>& v) {
  bench::write_bin(dir + "/" + name, v);
}

// Reads whitespace-separated unsigned integers from dir/meta.txt until end of file or the first
// token that is not one; modes index it by position, e.g. meta[0] as node count and meta[1] as
// width.
std::vector<std::uint64_t> read_meta() {
  std::ifstream in(dir + "/meta.txt");
  std::vector<std::uint64_t> out;
  for (std::uint64_t v; in >> v;) out.push_back(v);
  return out;
}

// Cuts a flat array into rows of width values; a trailing remainder is dropped, e.g. 7 values with
// width 3 give 2 rows, and width 0 gives no rows.
template <class T>
std::vector<std::vector<T>> rows_of(const std::vector<T>& flat, std::size_t width) {
  std::vector<std::vector<T>> rows(width == 0 ? 0 : flat.size() / width);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * width),
                   flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
  return rows;
}

// Pairs consecutive values as (source, target); with an odd count the last id is ignored.
std::vector<Edge> edges_of(const std::vector<std::uint64_t>& flat) {
  std::vector<Edge> out(flat.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {flat[2 * i], flat[2 * i + 1]};
  return out;
}

// Seconds since the steady clock's epoch; only differences between two calls are meaningful.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

[[noreturn]] void die(const NeuralError& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  std::exit(1);
}

// Unwraps a NeuralResult or prints its error and exits with status 1; the void overload only
// checks for failure.
template <class T>
T must(NeuralResult<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}
void must(NeuralResult<void> r) {
  if (!r) die(r.error());
}

// Concatenates rows in order, so the written file can be split back with rows_of given the row
// width.
std::vector<double> flatten(const DenseRows& rows) {
  std::vector<double> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The booster stage exactly as the regressors run it: their row builder,
// dense_matrix_from_rows, standalone_training_config, resolve_training_backend,
// fit_regressor and predict_regressor.
void booster() {
  const auto meta = read_meta();
  // Meta positions: index 1 embedding width, 2 dense width, 5 nonzero in pair mode.
  const std::uint64_t width = meta[1], dense_width = meta[2];
  const bool pair = meta[5] != 0;
  std::vector<float> emb_values = read_bin<float>("emb.f32");
  // The embedding row count comes from the file size, not from meta[0].
  const std::size_t emb_rows = width == 0 ? 0 : emb_values.size() / width;
  const ostrel::common::Matrix<float> emb(emb_rows, width, std::move(emb_values));
  const auto train_nodes = read_bin<std::uint64_t>("train_nodes.u64");
  const auto test_nodes = read_bin<std::uint64_t>("test_nodes.u64");
  const auto train_targets = read_bin<std::uint64_t>("train_targets.u64");
  const auto test_targets = read_bin<std::uint64_t>("test_targets.u64");
  const DenseRows train_dense = rows_of(read_bin<double>("train_dense.f64"), dense_width);
  const DenseRows test_dense = rows_of(read_bin<double>("test_dense.f64"), dense_width);
  const auto y = read_bin<double>("y.f64");
  // Outside pair mode the target list is nullopt, so the row builder sees only the source nodes
  // even though target files were read.
  auto targets = [&](const std::vector<std::uint64_t>& t) -> OptionalIds {
    if (!pair) return std::nullopt;
    return std::span<const std::uint64_t>(t);
  };
  // Only the training row build lies between t0 and t1; writing its rows and building the test
  // rows are untimed.
  const double t0 = now();
  DenseRows train = must(build_embedding_feature_rows(emb.view(), train_nodes, targets(train_targets),
                                                      dense_width ? &train_dense : nullptr));
  const double t1 = now();
  write_bin("train_rows.f64", flatten(train));
  DenseRows test = must(build_embedding_feature_rows(emb.view(), test_nodes, targets(test_targets),
                                                     dense_width ? &test_dense : nullptr));
  write_bin("test_rows.f64", flatten(test));

  const StandaloneBoosterConfig config;
  // Converts a failed core result into a NeuralError so the same die path reports it.
  auto core = [](auto r) {
    if (!r) die(core_error_to_neural_error(r.error()));
    return std::move(*r);
  };
  // The fit time covers matrix construction and backend resolution as well as fit_regressor.
  const double t2 = now();
  // train is moved into the matrix and must not be read afterwards.
  auto matrix = core(boosting::dense_matrix_from_rows(std::move(train)));
  auto resolved = core(boosting::resolve_training_backend(standalone_training_config(config), config.backend));
  auto model = core(boosting::fit_regressor(resolved, matrix, y, std::nullopt));
  const double t3 = now();
  auto test_matrix = core(boosting::dense_matrix_from_rows(std::move(test)));
  auto pred = core(boosting::predict_regressor(model, test_matrix));
  const double t4 = now();
  write_bin("pred.f64", pred);
  // Prints row building, fit and predict seconds, in that order.
  std::printf("%.6f %.6f %.6f\n", t1 - t0, t3 - t2, t4 - t3);
}

void link_sage() {
  const auto meta = read_meta();
  // Features are split with meta[1] as width, and the same width sizes the predictor below.
  const FeatureRows x = rows_of(read_bin<float>("features.f32"), meta[1]);
  const auto edges = edges_of(read_bin<std::uint64_t>("edges.u64"));
  const auto pairs = edges_of(read_bin<std::uint64_t>("pairs.u64"));
  GraphSageConfig config = default_graphsage_config();
  config.backend = *accelerator::resolve_backend_selection("cpu");
  auto p = must(new_standalone_graphsage_link_predictor(config, meta[1]));
  // Predictor construction is untimed; t0 to t1 is the fit, t1 to t2 the scoring.
  const double t0 = now();
  must(fit_standalone_graphsage_link_predictor(p, x, edges));
  const double t1 = now();
  const auto scores = must(predict_standalone_graphsage_link_scores(p, x, pairs));
  const double t2 = now();
  write_bin("scores.f64", scores);
  std::printf("%.6f %.6f\n", t1 - t0, t2 - t1);
}

void link_node2vec() {
  const auto meta = read_meta();
  const auto edges = edges_of(read_bin<std::uint64_t>("edges.u64"));
  const auto pairs = edges_of(read_bin<std::uint64_t>("pairs.u64"));
  auto p = must(new_standalone_node2vec_link_predictor(Node2VecConfig{}, "cpu"));
  const double t0 = now();
  // meta[0] gives the node count for the walks; predictor creation sits before t0 and is untimed.
  must(fit_standalone_node2vec_link_predictor(p, meta[0], edges));
  const double t1 = now();
  const auto scores = must(predict_standalone_node2vec_link_scores(p, pairs));
  const double t2 = now();
  write_bin("scores.f64", scores);
  std::printf("%.6f %.6f\n", t1 - t0, t2 - t1);
}

void pairs() {
  const auto meta = read_meta();
  const std::vector<float> emb_values = read_bin<float>("emb.f32");
  // The view does not copy, so emb_values must outlive it; its row count is derived from file size
  // and meta[1].
  const ostrel::common::MatrixView<const float> emb(emb_values.data(), meta[1] == 0 ? 0 : emb_values.size() / meta[1],
                                                    meta[1]);
  const auto pairs = edges_of(read_bin<std::uint64_t>("pairs.u64"));
  const auto cpu = *accelerator::resolve_backend_selection("cpu");
  const double t0 = now();
  const auto scores = must(score_link_pairs(emb, pairs, cpu));
  const double t1 = now();
  write_bin("scores.f64", scores);
  std::printf("%.6f\n", t1 - t0);
}

void directional() {
  const auto meta = read_meta();
  // Embedding rows use meta[1] as width, while meta[0] is passed as the node count.
  const FeatureBlock emb(rows_of(read_bin<float>("emb.f32"), meta[1]));
  const auto flat = read_bin<std::uint64_t>("edges.u64");
  std::vector<DirectedEdge> edges(flat.size() / 2);
  // Flat ids become directed edges pairwise, as in edges_of.
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = {flat[2 * i], flat[2 * i + 1]};
  const auto weights = read_bin<float>("weights.f32");
  const auto times = read_bin<float>("times.f32");
  const double t0 = now();
  const auto table = must(compute_directional_features(meta[0], edges, emb, std::span<const float>(weights),
                                                       std::span<const float>(times), "d", {}, "cpu"));
  const double t1 = now();
  // Copies the table's flat float storage so write_bin can take a vector.
  const std::vector<float> out(table.rows.flat().begin(), table.rows.flat().end());
  write_bin("features.f32", out);
  std::printf("%.6f\n", t1 - t0);
}


void files() {
  // Builds a 12-node ring so every class can be fitted in a moment.
  constexpr std::uint64_t n = 12;
  std::vector<Edge> edges;
  std::vector<HeteroTypedEdge> typed;
  std::vector<std::uint64_t> nodes, targets, types;
  std::vector<double> y;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Each ring link is added in both directions, giving 24 edges.
    edges.push_back({i, (i + 1) % n});
    edges.push_back({(i + 1) % n, i});
    // The forward edge's type is i % 2 and the reverse edge's is the other one, so both types
    // appear.
    typed.push_back({i, (i + 1) % n, i % 2});
    typed.push_back({(i + 1) % n, i, (i + 1) % 2});
    nodes.push_back(i);
    // Each node's pair target is five steps on, e.g. node 9 pairs with 2.
    targets.push_back((i + 5) % n);
    types.push_back(i % 2);
    // Targets cycle through a few values, e.g. i = 1 gives 0.5 - 0.25 = 0.25 and i = 2 gives 1.0.
    y.push_back(0.5 * double(i % 3) - 0.25 * double(i % 2));
  }
  FeatureRows x(n, std::vector<float>(3));
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = 0; k < 3; ++k) x[i][k] = 0.1f * float(i) - 0.3f * float(k);
  // Every node gets the same two dense columns, 1.0 and -0.5.
  const DenseRows dense(n, std::vector<double>{1.0, -0.5});
  const std::vector<EdgeTypeTriple> triples{{0, 0, 1}, {1, 1, 0}};
  const auto cpu = *accelerator::resolve_backend_selection("cpu");
  // Small settings (5 estimators, 4 dimensions or hidden units, 1 or 2 epochs) keep each fit
  // short.
  StandaloneBoosterConfig booster;
  booster.n_estimators = 5;
  Node2VecConfig walk;
  walk.dim = 4;
  walk.epochs = 1;
  GraphSageConfig sage = default_graphsage_config();
  sage.hidden_dims = {4};
  sage.epochs = 2;
  sage.backend = cpu;
  HeteroGraphSageConfig hetero;
  hetero.hidden_dims = {4};
  hetero.epochs = 2;
  hetero.backend = cpu;
  HinSageConfig hin;
  hin.hidden_dims = {4};
  hin.epochs = 2;
  hin.backend = cpu;
  // Span over targets for the regressors fitted in pair mode.
  const std::span<const std::uint64_t> pair(targets);
  // Saves to dir/<name>.json and prints the name only after the save succeeds; a failure exits
  // through must.
  auto save = [&](const char* name, auto&& saver) {
    must(saver(dir + "/" + name + ".json"));
    std::printf("%s\n", name);
  };

  auto emb = must(new_standalone_embedding_regressor(4, {FallbackStrategy::ParentCell, 2}, 3, 1.0, booster));
  must(fit_standalone_embedding_regressor(emb, nodes, y, &dense));
  save("embedding_regressor", [&](const std::string& p) { return save_standalone_regressor_artifact(emb, p); });
  auto n2v = must(new_standalone_node2vec_regressor(walk, booster));
  must(fit_standalone_node2vec_regressor(n2v, n, edges, nodes, y, pair));
  save("node2vec_regressor", [&](const std::string& p) { return save_standalone_regressor_artifact(n2v, p); });
  auto sr = must(new_standalone_graphsage_regressor(sage, 3, booster));
  must(fit_standalone_graphsage_regressor(sr, x, edges, nodes, y, std::nullopt, &dense));
  save("graphsage_regressor", [&](const std::string& p) { return save_standalone_regressor_artifact(sr, p); });
  auto hr = must(new_standalone_hetero_graphsage_regressor(hetero, 3, 2, booster));
  must(fit_standalone_hetero_graphsage_regressor(hr, x, typed, nodes, y, pair));
  save("hetero_graphsage_regressor", [&](const std::string& p) { return save_standalone_regressor_artifact(hr, p); });
  auto ir = must(new_standalone_hinsage_regressor(hin, 3, 2, triples, booster));
  must(fit_standalone_hinsage_regressor(ir, x, types, typed, nodes, y));
  save("hinsage_regressor", [&](const std::string& p) { return save_standalone_regressor_artifact(ir, p); });

  // The four link predictors reuse the ring, features and configs of the five regressors, giving
  // the nine files.
  auto nl = must(new_standalone_node2vec_link_predictor(walk, "cpu"));
  must(fit_standalone_node2vec_link_predictor(nl, n, edges));
  save("node2vec_link_predictor", [&](const std::string& p) { return save_link_predictor_artifact(nl, p); });
  auto sl = must(new_standalone_graphsage_link_predictor(sage, 3));
  must(fit_standalone_graphsage_link_predictor(sl, x, edges));
  save("graphsage_link_predictor", [&](const std::string& p) { return save_link_predictor_artifact(sl, p); });
  auto hl = must(new_standalone_hetero_graphsage_link_predictor(hetero, 3, 2));
  must(fit_standalone_hetero_graphsage_link_predictor(hl, x, typed));
  save("hetero_graphsage_link_predictor", [&](const std::string& p) { return save_link_predictor_artifact(hl, p); });
  auto il = must(new_standalone_hinsage_link_predictor(hin, 3, 2, triples));
  must(fit_standalone_hinsage_link_predictor(il, x, types, typed));
  save("hinsage_link_predictor", [&](const std::string& p) { return save_link_predictor_artifact(il, p); });
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than three arguments exits with status 2 and prints nothing.
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  dir = argv[2];
  // Pool size comes from argv[3]; each mode runs inside pool.run so the library calls use this
  // pool.
  common::ThreadPool pool(std::strtoull(argv[3], nullptr, 10));
  int rc = 0;
  pool.run([&] {
    if (mode == "booster") booster();
    else if (mode == "link_sage") link_sage();
    else if (mode == "link_node2vec") link_node2vec();
    else if (mode == "pairs") pairs();
    else if (mode == "directional") directional();
    else if (mode == "files") files();
    else rc = 2;
  });
  return rc;
}
