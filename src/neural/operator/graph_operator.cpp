// The graph neural operator and its synthetic benchmark. Every time row is
// diffused from the same input row, so rows are independent: on the host
// they run over the pool, each row's edges applied in input order exactly as
// one thread would, and the results do not depend on the thread count.
#include "neural/operator/graph_operator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Predicts one step ahead for every time row of a field over graph nodes, and scores that
// predictor on a fixed synthetic case. predict_operator_field validates its inputs, then uses rows
// times edges to choose a route for D(x). One route diffuses all rows at once as a CSR matrix on
// the compute service (diffuse_on_service); the other diffuses each row on the host inside the
// pool loop (diffuse_row_unchecked). Each row's prediction then mixes momentum against the
// previous row, the diffused values, a coordinate term shared by all rows and an optional
// exogenous value. The benchmark builds a two-way 16-node chain, predicts on it and compares RMSEs
// against a target built with diffuse_field_row.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

// Refuses, in this order: no rows, an empty first row, any row whose width differs from the first,
// then any non-finite value; the first failing row decides the message, and `name` only labels it.
NeuralResult<void> check_matrix(std::span<const std::vector<double>> rows, std::string_view name) {
  if (rows.empty()) return neural_invalid(fmt::format("{} must contain at least one row", name));
  if (rows.front().empty()) return neural_invalid(fmt::format("{} must contain at least one column", name));
  const std::size_t width = rows.front().size();
  for (const auto& row : rows) {
    if (row.size() != width) return neural_invalid(fmt::format("{} must have a fixed width", name));
    for (double v : row)
      if (!std::isfinite(v)) return neural_invalid(fmt::format("{} must contain only finite values", name));
  }
  return {};
}

// D(x) of one row; the edge ends are known to be in range.
void diffuse_row_unchecked(std::span<const double> x, std::span<const OperatorEdge> edges, std::vector<double>& out,
                           std::vector<double>& weight_sum) {
  // The copy of x is the self term with weight 1, and each weight sum starts at 1 for the same
  // reason, so a node with no incoming edges comes out unchanged.
  out.assign(x.begin(), x.end());
  weight_sum.assign(x.size(), 1.0);
  // Each edge adds only to its target; a duplicate edge adds twice and a self edge adds x[i] times
  // its weight to node i. A negative weight subtracts in the numerator but still raises the sum
  // through its absolute value.
  for (const OperatorEdge& e : edges) {
    out[e.target] += x[e.source] * e.weight;
    weight_sum[e.target] += std::abs(e.weight);
  }
  // Example: x[i] = 2 with one edge of weight 0.5 from a node holding 4 gives (2 + 2) / 1.5 =
  // 2.667.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] /= std::max(weight_sum[i], 1.0);
}

// Every row diffused on the compute service: one CSR matrix over the nodes
// with the self entry first and the weights divided by the row's weight sum,
// the rows as batches of one channel.
NeuralResult<common::Matrix<double>> diffuse_on_service(const accelerator::BackendSelection& selection,
                                                        std::span<const std::vector<double>> field,
                                                        std::span<const OperatorEdge> edges, std::size_t n) {
  // The CSR arrays handed to csr_diffusion are u32, so node indices and the entry count must fit
  // below this limit.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  // The same weight sums as the host route, plus each node's incoming edge count, which sizes its
  // CSR row.
  std::vector<double> weight_sum(n, 1.0);
  std::vector<std::uint64_t> in_count(n, 0);
  for (const OperatorEdge& e : edges) {
    weight_sum[e.target] += std::abs(e.weight);
    ++in_count[e.target];
  }
  // The largest index, n - 1, must fit in u32; n is at least 1 here because both callers refuse an
  // empty width first.
  if (n - 1 > kU32) return neural_invalid("operator node index exceeds u32");
  // indptr[i + 1] is the running entry count: each node's row holds its self entry plus one entry
  // per incoming edge. Example: n = 3 with incoming counts {0, 2, 1} gives indptr {0, 1, 4, 6}.
  std::vector<std::uint32_t> indptr(n + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += 1 + in_count[i];
    // The total is checked after every row, so the sum stops at the first row that crosses the u32
    // limit.
    if (total > kU32) return neural_invalid("operator edge count exceeds u32");
    indptr[i + 1] = static_cast<std::uint32_t>(total);
  }
  std::vector<std::uint32_t> indices(total);
  std::vector<float> values(total);
  // next[i] is the write cursor of row i, starting at its indptr offset and advanced after each
  // entry placed.
  std::vector<std::uint32_t> next(indptr.begin(), indptr.end() - 1);
  // Each row's self entry goes first; a row is a target node and its columns are source nodes, so
  // the product with x gives the host's D(x) row.
  for (std::size_t i = 0; i < n; ++i) {
    indices[next[i]] = static_cast<std::uint32_t>(i);
    values[next[i]++] = static_cast<float>(1.0 / std::max(weight_sum[i], 1.0));
  }
  // Edges fill their target rows in input order, matching the host's order of addition. Weights
  // are divided by the target's sum here and stored as f32, so results can differ from the f64
  // host route in low-order digits.
  for (const OperatorEdge& e : edges) {
    const std::uint32_t at = next[e.target]++;
    indices[at] = static_cast<std::uint32_t>(e.source);
    values[at] = static_cast<float>(e.weight / std::max(weight_sum[e.target], 1.0));
  }
  // Time rows are flattened one after another, n values each, in f32; the readback below walks the
  // result in the same order into a rows by n matrix.
  std::vector<float> features;
  features.reserve(field.size() * n);
  for (const auto& row : field)
    for (double v : row) features.push_back(static_cast<float>(v));
  OSTREL_TRY(const auto out, accelerator::csr_diffusion(selection, indptr, indices, values, 1, features));
  common::Matrix<double> rows(field.size(), n);
  const std::span<double> flat = rows.flat();
  for (std::size_t k = 0; k < flat.size(); ++k) flat[k] = static_cast<double>(out[k]);
  return rows;
}

// Divides by a.size() and reads b at a's indices, so a must be non-empty and b at least as long;
// the benchmark checks both before calling.
double rmse(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(sum / static_cast<double>(a.size()));
}

}  // namespace

namespace detail {
// The width comes from the first field row and every edge end must lie below it; then the same CSR
// build as the prediction's service route runs, whatever the work size.
NeuralResult<common::Matrix<double>> diffuse_rows_on_service(const accelerator::BackendSelection& selection,
                                                             std::span<const std::vector<double>> field,
                                                             std::span<const OperatorEdge> edges) {
  const std::size_t n = field.empty() ? 0 : field.front().size();
  if (n == 0) return neural_invalid("field_values must contain at least one column");
  for (const OperatorEdge& e : edges)
    if (e.source >= n || e.target >= n) return neural_invalid("edge source and target must reference field nodes");
  return diffuse_on_service(selection, field, edges, n);
}
}  // namespace detail

// The descriptor is a function-local static, built once on first call; the pointer argument only
// selects the overload and is never read.
const json::RecordDesc& json_record(const OperatorFieldPrediction*) {
  using R = OperatorFieldPrediction;
  static const auto d =
      json::record<R>("OperatorFieldPrediction", {
                                                     json::field(&R::future_field, "future_field"),
                                                     json::field(&R::residual_field, "residual_field"),
                                                     json::field(&R::uncertainty_field, "uncertainty_field"),
                                                     json::field(&R::metadata, "metadata"),
                                                 });
  return d;
}

const json::RecordDesc& json_record(const OperatorBenchmarkReport*) {
  using R = OperatorBenchmarkReport;
  static const auto d =
      json::record<R>("OperatorBenchmarkReport", {
                                                     json::field(&R::operator_rmse, "operator_rmse"),
                                                     json::field(&R::pointwise_mlp_rmse, "pointwise_mlp_rmse"),
                                                     json::field(&R::improvement, "improvement"),
                                                     json::field(&R::metadata, "metadata"),
                                                 });
  return d;
}

// Both bounds of smoothing are inclusive; coordinate_scale may be zero or negative. A failed
// backend selection is returned as the error.
NeuralResult<GraphNeuralOperator> new_graph_neural_operator(std::optional<std::string_view> backend, double smoothing,
                                                            double coordinate_scale) {
  if (!std::isfinite(smoothing) || smoothing < 0.0 || smoothing > 1.0)
    return neural_invalid("smoothing must be finite and between 0 and 1");
  if (!std::isfinite(coordinate_scale)) return neural_invalid("coordinate_scale must be finite");
  OSTREL_TRY(auto selection,
             accelerator::select_backend_for_operation(backend ? backend : std::string_view("cpu"),
                                                       accelerator::AcceleratorOperation::CsrDiffusion));
  GraphNeuralOperator op;
  op.backend = std::move(selection);
  op.smoothing = smoothing;
  op.coordinate_scale = coordinate_scale;
  return op;
}

// The width test sits inside the edge loop, so it applies only when there are edges. With no edges
// the row is cut to min(row size, node_count) and returned unchanged: a row of 5 with node_count 3
// gives its first 3 values.
NeuralResult<std::vector<double>> diffuse_field_row(std::span<const double> row, std::span<const OperatorEdge> edges,
                                                    std::uint64_t node_count) {
  for (const OperatorEdge& e : edges)
    if (e.source >= node_count || e.target >= node_count || node_count > row.size())
      return neural_invalid("edge source and target must reference field nodes");
  std::vector<double> out, weight_sum;
  diffuse_row_unchecked(row.first(std::min<std::size_t>(row.size(), node_count)), edges, out, weight_sum);
  return out;
}

NeuralResult<OperatorFieldPrediction> predict_operator_field(const GraphNeuralOperator& op,
                                                             std::span<const std::vector<double>> field_values,
                                                             std::span<const std::vector<double>> coordinates,
                                                             std::span<const OperatorEdge> edges,
                                                             std::span<const std::vector<double>> exogenous_fields) {
  OSTREL_TRY_VOID(check_matrix(field_values, "field_values"));
  const std::size_t n = field_values.front().size();
  // One coordinate row per node; only columns 0 and 1 are read later, so extra columns are just
  // checked for finiteness.
  if (coordinates.size() != n) return neural_invalid("coordinates row count must match field node width");
  for (const auto& c : coordinates)
    if (c.size() < 2 || !std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v); }))
      return neural_invalid("coordinates must be finite with at least two columns");
  for (const OperatorEdge& e : edges) {
    if (e.source >= n || e.target >= n) return neural_invalid("edge source and target must reference field nodes");
    if (!std::isfinite(e.weight)) return neural_invalid("edge weights must be finite");
  }
  // An empty exogenous span means no exogenous term. Otherwise its row count need not match:
  // exogenous rows beyond the field's are ignored, and field rows beyond its count get no
  // exogenous term.
  if (!exogenous_fields.empty()) {
    OSTREL_TRY_VOID(check_matrix(exogenous_fields, "exogenous_fields"));
    if (exogenous_fields.front().size() != n)
      return neural_invalid("exogenous_fields node width must match field_values");
  }

  const std::size_t rows = field_values.size();
  // Time rows times edges (overflow counts as large); below the service's
  // minimum the host route runs.
  const std::uint64_t work = common::checked_mul(rows, edges.size()).value_or(UINT64_MAX);
  // On the service route every row is diffused before the per-row loop, and a failure there aborts
  // the whole prediction; otherwise each task diffuses its own row.
  const bool on_service = accelerator::is_accelerated(op.backend.selected, work);
  common::Matrix<double> diffused;  // one row per time row, read in place
  if (on_service) {
    OSTREL_TRY(diffused, diffuse_on_service(op.backend, field_values, edges, n));
  }

  // Computed once and shared by every row. Example: coordinates (0.25, 0) give sin(π/2) + 0.25
  // cos(0) = 1.25, so 0.1 with scale 0.08.
  std::vector<double> coordinate_term(n);
  for (std::size_t j = 0; j < n; ++j)
    coordinate_term[j] =
        (std::sin(kTwoPi * coordinates[j][0]) + 0.25 * std::cos(kTwoPi * coordinates[j][1])) * op.coordinate_scale;

  OperatorFieldPrediction out;
  // Outputs are sized before the pool runs so each task writes only its own slot t and no vector
  // grows concurrently.
  out.future_field.assign(rows, {});
  out.residual_field.assign(rows, {});
  out.uncertainty_field.assign(rows, {});
  const double keep = 1.0 - op.smoothing;
  common::for_each_index(
      rows,
      [&](std::size_t t) {
        // Scratch buffers are local to the task, so host diffusion shares no writable state
        // between threads.
        std::vector<double> host, weight_sum;
        std::span<const double> d;
        if (on_service) {
          d = diffused.view().row(t);
        } else {
          diffuse_row_unchecked(field_values[t], edges, host, weight_sum);
          d = host;
        }
        const auto& x_row = field_values[t];
        // Row 0 is its own previous row, so its momentum m is 0.
        const auto& p_row = t == 0 ? field_values[0] : field_values[t - 1];
        const bool exogenous = t < exogenous_fields.size();
        auto& future = out.future_field[t];
        auto& residual = out.residual_field[t];
        auto& uncertainty = out.uncertainty_field[t];
        future.resize(n);
        residual.resize(n);
        uncertainty.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
          const double x = x_row[j];
          const double m = x - p_row[j];
          const double e = exogenous ? exogenous_fields[t][j] * 0.05 : 0.0;
          // x + m = 2x - previous, a linear extrapolation, blended with the diffused value by
          // smoothing. Example: x = 1, previous 0.8, D = 0.9, smoothing 0.35, coordinate term 0.1,
          // exogenous 0.2: 0.65 · 1.2 + 0.35 · 0.9 = 1.095, plus 0.1, plus 0.01, gives 1.205.
          const double f = e + (((x + m) * keep + d[j] * op.smoothing) + coordinate_term[j]);
          future[j] = f;
          residual[j] = f - x;
          // The 1e-9 keeps every uncertainty strictly positive, even where the prediction equals
          // the diffused value.
          uncertainty[j] = std::abs(f - d[j]) + 1e-9;
        }
      },
      1);
  // backend_selected reports the operator's selection even when the work was small and the host
  // route ran.
  out.metadata = {
      {"model_class", "GraphNeuralOperator"},    {"architecture", "spatiotemporal_operator"},
      {"capability_tier", op.capability_tier},   {"backend_requested", op.backend.requested},
      {"backend_selected", op.backend.selected}, {"outputs", "future_field,residual_field,uncertainty_field"},
  };
  return out;
}

NeuralResult<std::string> graph_neural_operator_predict_json(std::span<const std::vector<double>> field_values,
                                                             std::span<const std::vector<double>> coordinates,
                                                             std::span<const OperatorEdge> edges, double smoothing,
                                                             double coordinate_scale,
                                                             std::span<const std::vector<double>> exogenous_fields,
                                                             std::optional<std::string_view> backend) {
  OSTREL_TRY(const auto op, new_graph_neural_operator(backend, smoothing, coordinate_scale));
  OSTREL_TRY(const auto prediction, predict_operator_field(op, field_values, coordinates, edges, exogenous_fields));
  return json::to_text(prediction);
}

NeuralResult<OperatorBenchmarkReport> neural_operator_synthetic_benchmark_report() {
  constexpr std::size_t kNodes = 16, kRows = 4;
  std::vector<std::vector<double>> field(kRows, std::vector<double>(kNodes));
  std::vector<std::vector<double>> coordinates(kNodes);
  for (std::size_t j = 0; j < kRows; ++j) {
    for (std::size_t k = 0; k < kNodes; ++k) {
      // u runs from 0 at node 0 to 1 at node 15, so the nodes span one full period of the sine.
      const double u = static_cast<double>(k) / 15.0;
      // Each later time row is the same shape raised by 0.15, so from row 1 on every node's
      // momentum is 0.15.
      field[j][k] = (std::sin(kTwoPi * u) + static_cast<double>(j) * 0.15) + 0.1 * std::cos(kFourPi * u);
      // Coordinates depend only on the node, so they are set during the first row's pass: (u,
      // sin(2πu)).
      if (j == 0) coordinates[k] = {u, std::sin(kTwoPi * u)};
    }
  }
  std::vector<OperatorEdge> edges;
  // Interior nodes get two incoming edges and a weight sum of 3, the two ends one edge and a sum
  // of 2; node 0 diffuses to (x0 + x1) / 2.
  for (std::uint64_t i = 0; i + 1 < kNodes; ++i) {
    edges.push_back({i, i + 1, 1.0});
    edges.push_back({i + 1, i, 1.0});
  }
  // A constant 0.2 gives 0.2 · 0.05 = 0.01 on every node, the 0.01 added to the target below.
  const std::vector<std::vector<double>> exogenous(kRows, std::vector<double>(kNodes, 0.2));
  // The smoothing and coordinate_scale here are the 0.35, 0.65 and 0.08 the target repeats.
  OSTREL_TRY(const auto op, new_graph_neural_operator("cpu", 0.35, 0.08));
  OSTREL_TRY(const auto prediction, predict_operator_field(op, field, coordinates, edges, exogenous));

  const auto& last = field[kRows - 1];
  const auto& prev = field[kRows - 2];
  OSTREL_TRY(const auto d, diffuse_field_row(last, edges, kNodes));
  std::vector<double> target(kNodes);
  for (std::size_t k = 0; k < kNodes; ++k)
    target[k] = (0.08 * (std::sin(kTwoPi * coordinates[k][0]) + 0.25 * std::cos(kTwoPi * coordinates[k][1])) +
                 (0.35 * d[k] + 0.65 * ((last[k] + last[k]) - prev[k]))) +
                0.01;
  const auto& f = prediction.future_field.back();
  if (f.size() != target.size() || last.size() != target.size() || target.empty())
    return neural_invalid("rmse inputs must have the same non-empty length");
  OperatorBenchmarkReport report;
  report.operator_rmse = rmse(f, target);
  // Persistence: the last observed row taken as the forecast.
  report.pointwise_mlp_rmse = rmse(last, target);
  // Positive when the operator's error is below persistence's.
  report.improvement = report.pointwise_mlp_rmse - report.operator_rmse;
  report.metadata = {{"benchmark", "smooth_field_transfer"},
                     {"baseline", "pointwise_mlp_proxy"},
                     {"capability_tier", "advanced_experimental"}};
  return report;
}

NeuralResult<std::string> neural_operator_synthetic_benchmark() {
  OSTREL_TRY(const auto report, neural_operator_synthetic_benchmark_report());
  return json::to_text(report);
}

}  // namespace ostrel::neural

OSTREL_JSON_INSTANTIATE(ostrel::neural::OperatorFieldPrediction);
OSTREL_JSON_INSTANTIATE(ostrel::neural::OperatorBenchmarkReport);
