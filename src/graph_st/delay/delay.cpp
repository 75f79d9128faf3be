// The propagation-delay forecaster's fit, forecast, score and delay report.
// The graph signal of every fitted time step is independent of the others,
// so blocks of them are computed in parallel; the normal equations then take
// the steps in time order, so the model does not depend on the thread count.
#include "graph_st/delay/delay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/standardize.hpp"

namespace ostrel::graph_st {

namespace {

// Signal values computed per parallel block of the fit.
constexpr std::size_t kSignalBlockValues = std::size_t{1} << 20;

// Shape checks report a malformed stored model, so they use Serialization rather than the
// InvalidFrame refusal that graph_invalid gives.
GraphResult<void> delay_shape_error(std::string text) {
  return std::unexpected(GraphForecastError::serialization(std::move(text)));
}

// The graph signal of one model over rows given as pointers (the fit's
// standardised rows, or the stored history followed by the forecasts). What
// does not depend on the time index is prepared once: the absolute in-weights
// of the CPU path, the per-delay 32-bit graphs of the accelerated one.
class DelaySignal {
 public:
  // The spans are kept, not copied, so edges, weights and delays must outlive this object;
  // backend_ is a reference with the same rule. accelerated_ is decided once from the backend and
  // the edge count, and only the state of the chosen path is prepared.
  DelaySignal(std::span<const std::pair<std::uint64_t, std::uint64_t>> edges, std::span<const double> weights,
              std::span<const std::uint64_t> delays, std::size_t nodes, const ComputeBackendSelection& backend)
      : edges_(edges), weights_(weights), delays_(delays), n_(nodes), backend_(backend),
        accelerated_(runs_accelerated(&backend, edges.size())) {
    if (accelerated_) {
      prepare_accelerated();
      return;
    }
    denominators_.assign(n_, 0.0);
    // Each target's denominator is the sum of its absolute in-weights: edges into node 2 weighted
    // 0.5 and -1.5 give 2.0, so their weighted sum is divided by 2.0.
    for (std::size_t k = 0; k < edges_.size(); ++k) denominators_[edges_[k].second] += std::abs(weights_[k]);
  }

  // Writes the signal at time index t (rows[0 .. t] exist) into out (N values).
  GraphResult<void> compute(std::span<const double* const> rows, std::size_t t, std::span<double> out) const {
    // compute is const and is called concurrently from the fit's parallel loop, so it only writes
    // to out and to locals.
    if (accelerated_) return compute_accelerated(rows, t, out);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t k = 0; k < edges_.size(); ++k) {
      const auto [s, j] = edges_[k];
      // Edge k adds its weight times the source's value from the row its delay selects; with delay
      // 1 that is row t, the newest row.
      out[j] += rows[row_of(t, delays_[k])][s] * weights_[k];
    }
    for (std::size_t j = 0; j < n_; ++j)
      if (denominators_[j] > 1e-12) out[j] /= denominators_[j];
    return {};
  }

 private:
  // Row t + 1 - delay, clamped to row 0 when the delay reaches before the first row: t = 5 with
  // delay 2 reads row 4, and t = 1 with delay 5 reads row 0.
  static std::size_t row_of(std::size_t t, std::uint64_t delay) {
    return delay > t + 1 ? 0 : static_cast<std::size_t>(t + 1 - delay);
  }

  struct DelayGraph {
    std::uint64_t delay = 0;
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
  };

  // Builds one CSR graph per distinct delay, in ascending delay order. Rows are target nodes and
  // entries are already divided by the target's absolute in-weight, so one diffusion yields the
  // normalised contribution directly. Targets with in-weight at most 1e-12 get no entries, so
  // their signal on this path is 0 rather than the raw sum.
  void prepare_accelerated() {
    std::vector<double> in_weight(n_, 0.0);
    for (std::size_t k = 0; k < edges_.size(); ++k) in_weight[edges_[k].second] += std::abs(weights_[k]);
    std::vector<std::uint64_t> distinct(delays_.begin(), delays_.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const std::uint64_t d : distinct) {
      DelayGraph g;
      g.delay = d;
      // Counts sit one slot to the right so the prefix sum below yields indptr: per-target counts
      // 2, 0, 1 give indptr 0, 2, 2, 3.
      std::vector<std::uint32_t> counts(n_ + 1, 0);
      for (std::size_t k = 0; k < edges_.size(); ++k)
        if (delays_[k] == d && in_weight[edges_[k].second] > 1e-12) ++counts[edges_[k].second + 1];
      g.indptr.assign(n_ + 1, 0);
      for (std::size_t j = 0; j < n_; ++j) g.indptr[j + 1] = g.indptr[j] + counts[j + 1];
      g.indices.resize(g.indptr[n_]);
      g.weights.resize(g.indptr[n_]);
      // fill[j] is the next free slot of row j, starting at indptr[j]; entries keep edge order
      // within a row.
      std::vector<std::uint32_t> fill(g.indptr.begin(), g.indptr.end() - 1);
      for (std::size_t k = 0; k < edges_.size(); ++k) {
        const auto [s, j] = edges_[k];
        if (delays_[k] != d || !(in_weight[j] > 1e-12)) continue;
        g.indices[fill[j]] = static_cast<std::uint32_t>(s);
        g.weights[fill[j]++] = static_cast<float>(weights_[k] / in_weight[j]);
      }
      graphs_.push_back(std::move(g));
    }
  }

  // Each delay graph reads its own row, narrowed to float. Results are summed in float and widened
  // to double only at the end, so this path can differ from the CPU one by float rounding. The
  // scratch vectors are local because compute runs in parallel.
  GraphResult<void> compute_accelerated(std::span<const double* const> rows, std::size_t t,
                                        std::span<double> out) const {
    std::vector<float> sum(n_, 0.0f);
    std::vector<float> x(n_);
    for (const DelayGraph& g : graphs_) {
      const double* row = rows[row_of(t, g.delay)];
      for (std::size_t i = 0; i < n_; ++i) x[i] = static_cast<float>(row[i]);
      auto r = accelerator::csr_diffusion(backend_, g.indptr, g.indices, g.weights, 1, x);
      if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
      // Only the first min(result size, n) values are added; any node beyond that keeps 0.
      const std::size_t m = std::min(r->size(), n_);
      for (std::size_t i = 0; i < m; ++i) sum[i] += (*r)[i];
    }
    for (std::size_t i = 0; i < n_; ++i) out[i] = static_cast<double>(sum[i]);
    return {};
  }

  std::span<const std::pair<std::uint64_t, std::uint64_t>> edges_;
  std::span<const double> weights_;
  std::span<const std::uint64_t> delays_;
  std::size_t n_;
  const ComputeBackendSelection& backend_;
  bool accelerated_;
  std::vector<double> denominators_;
  std::vector<DelayGraph> graphs_;
};

// The pointers stay valid only while the row vectors are neither resized nor destroyed.
std::vector<const double*> row_pointers(std::span<const std::vector<double>> rows) {
  std::vector<const double*> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].data();
  return out;
}

}  // namespace

// Rounding happens to the nearest 1e-12 via std::round, with halves going away from zero:
// 1.0000000000004 scales to about 1000000000000.4 and comes back as 1.0. Past about 1.8e296 the
// product overflows to infinity, and the value is returned unchanged.
double round_forecast_12(double value) {
  const double scaled = value * 1e12;
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / 1e12;
}

// The prior's length is not checked here because the edge count is only known at fit.
GraphResult<DelayAwareGraphTransformer> new_propagation_delay_forecaster(DelayAwareGraphConfig config) {
  if (config.horizon == 0) return graph_invalid("horizon must be positive");
  if (!std::isfinite(config.ridge) || config.ridge < 0.0) return graph_invalid("ridge must be finite and non-negative");
  for (const std::uint64_t d : config.edge_delay_prior)
    if (d == 0) return graph_invalid("edge_delay_prior values must be positive");
  DelayAwareGraphTransformer model;
  model.config = std::move(config);
  return model;
}

// With an empty prior, edge_count 3 gives {1, 1, 1}; with a non-empty one, the length must equal
// the edge count exactly.
GraphResult<std::vector<std::uint64_t>> resolve_edge_delays(std::span<const std::uint64_t> prior,
                                                            std::size_t edge_count) {
  if (prior.empty()) return std::vector<std::uint64_t>(edge_count, 1);
  if (prior.size() != edge_count) return graph_invalid("edge_delay_prior must match edge count");
  return std::vector<std::uint64_t>(prior.begin(), prior.end());
}

// A new DelaySignal is built on each call, so the in-weights or accelerated CSR graphs are rebuilt
// each time; the node count comes from the first row.
GraphResult<std::vector<double>> delayed_graph_signal(std::span<const std::vector<double>> rows,
                                                      std::span<const std::pair<std::uint64_t, std::uint64_t>> edges,
                                                      std::span<const double> edge_weights,
                                                      std::span<const std::uint64_t> delays, std::size_t t,
                                                      const ComputeBackendSelection& backend) {
  if (rows.empty()) return std::vector<double>{};
  const std::size_t n = rows[0].size();
  const DelaySignal signal(edges, edge_weights, delays, n, backend);
  const auto pointers = row_pointers(rows);
  std::vector<double> out(n);
  OSTREL_TRY_VOID(signal.compute(pointers, t, out));
  return out;
}

// Collects the edges, resolves delays, checks the length, standardises, then accumulates 3 x 3
// normal equations over time steps and solves them. The model's members are written only after
// everything succeeds.
GraphResult<void> fit_propagation_delay(DelayAwareGraphTransformer& model, const GraphTemporalFrame& frame) {
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  const std::size_t n = frame.node_count();
  const std::size_t t_count = frame.time_count();
  const CsrAdjacency& adjacency = frame.adjacency;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  edges.reserve(adjacency.edge_count());
  // Edge k is (i, indices[p]), source then target, in CSR entry order, so it pairs with
  // adjacency.data[k] as its weight.
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t p = adjacency.indptr[i]; p < adjacency.indptr[i + 1]; ++p)
      edges.emplace_back(i, adjacency.indices[p]);
  if (edges.empty()) return graph_invalid("delay-aware graph transformer requires at least one directed edge");
  OSTREL_TRY(const auto delays, resolve_edge_delays(model.config.edge_delay_prior, edges.size()));
  const std::uint64_t d_max = *std::max_element(delays.begin(), delays.end());
  // With 10 steps, a largest delay of 3 and horizon 2, the check passes because 3 < 10 and 2 < 7.
  if (d_max >= t_count || model.config.horizon >= t_count - d_max)
    return graph_invalid("target length must exceed maximum edge delay plus horizon");
  OSTREL_TRY_VOID(require_finite_target(frame, "propagation delay"));

  StandardizedTarget st = standardize_target(frame.target);
  const auto rows = row_pointers(st.rows);
  const std::vector<double>& weights = adjacency.data;
  const DelaySignal signal(edges, weights, delays, n, model.config.backend);

  double a[3][3] = {};
  double b[3] = {};
  // first = d_max - 1 is the earliest t at which the longest delay reads row 0 (t + 1 - d_max =
  // 0). last = t_count - 2 keeps the target row t + 1 in range. With 10 steps and d_max 3, t runs
  // from 2 to 8, which is 7 samples per node.
  const std::size_t first = static_cast<std::size_t>(d_max - 1);
  const std::size_t last = t_count - 2;  // inclusive; first <= last by the length check
  // Keeps the signal buffer near 2^20 doubles whatever n is: n = 1000 gives 1048 steps per block,
  // clamped to between 1 and the number of steps.
  const std::size_t block = std::clamp<std::size_t>(kSignalBlockValues / n, 1, last - first + 1);
  std::vector<double> signals(block * n);
  // Each worker writes only its own span and its own failures slot, so no locking is needed; the
  // earliest failing step in time order is returned.
  std::vector<std::optional<GraphForecastError>> failures(block);
  for (std::size_t t0 = first; t0 <= last; t0 += block) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    const std::size_t count = std::min(block, last - t0 + 1);
    common::parallel_for(count, [&](std::size_t i) {
      auto r = signal.compute(rows, t0 + i, std::span<double>(signals.data() + i * n, n));
      failures[i] = r ? std::nullopt : std::optional<GraphForecastError>(std::move(r).error());
    });
    for (std::size_t i = 0; i < count; ++i)
      if (failures[i]) return std::unexpected(std::move(*failures[i]));
    // Accumulation runs serially in time order, so the floating-point sums, and so the
    // coefficients, do not depend on the thread count.
    for (std::size_t i = 0; i < count; ++i) {
      const double* z = rows[t0 + i];
      const double* next = rows[t0 + i + 1];
      const double* g = signals.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        // The regressors are 1, the node's own value and its graph signal, and the response is its
        // next value; a and b accumulate X'X and X'y over every node and step.
        const double x[3] = {1.0, z[j], g[j]};
        const double y = next[j];
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c < 3; ++c) a[r][c] += x[r] * x[c];
          b[r] += x[r] * y;
        }
      }
    }
  }
  // The ridge goes on the two slope diagonals only, never on the constant, with a floor of 1e-12
  // even when the configured ridge is 0.
  const double ridge = model.config.ridge > 1e-12 ? model.config.ridge : 1e-12;
  a[1][1] += ridge;
  a[2][2] += ridge;
  std::vector<double> flat{a[0][0], a[0][1], a[0][2], a[1][0], a[1][1], a[1][2], a[2][0], a[2][1], a[2][2]};
  std::vector<double> coefficients(b, b + 3);
  // On return, coefficients is read as the constant, own-value and graph-signal coefficients in
  // that order.
  solve_normal_equations_in_place(flat, coefficients);

  model.coefficients = std::move(coefficients);
  model.node_ids = frame.node_ids;
  model.frequency = frame.frequency;
  model.edges = std::move(edges);
  // The weights are copied from adjacency.data, which lines up with edges because both follow CSR
  // entry order.
  model.edge_weights = weights;
  // The full standardised history is kept, since forecasts start from its last row and delays
  // reach back into it.
  model.history = std::move(st.rows);
  model.target_mean = st.mean;
  model.target_scale = st.scale;
  return {};
}

// The edge-weight count is checked even for an unfitted model; the history and edge-range checks
// apply only when coefficients exist.
GraphResult<void> check_propagation_delay_shapes(const DelayAwareGraphTransformer& m) {
  if (!m.coefficients.empty() && m.coefficients.size() != 3)
    return delay_shape_error("coefficients: a fitted model holds exactly 3 values");
  if (m.edge_weights.size() != m.edges.size()) return delay_shape_error("edge_weights: one weight per edge is required");
  if (m.coefficients.empty()) return {};
  if (m.history.empty()) return delay_shape_error("history: a fitted model holds at least one row");
  const std::size_t n = m.history[0].size();
  if (n == 0) return delay_shape_error("history: rows must hold at least one value");
  for (const auto& row : m.history)
    if (row.size() != n) return delay_shape_error(fmt::format("history: every row must hold {} values", n));
  for (const auto& [s, t] : m.edges)
    if (s >= n || t >= n) return delay_shape_error(fmt::format("edges: edge ends must be below {}", n));
  return {};
}

GraphResult<std::vector<std::vector<double>>> predict_propagation_delay(const DelayAwareGraphTransformer& m,
                                                                        std::uint64_t steps) {
  if (steps == 0) return graph_invalid("prediction horizon must be positive");
  if (m.coefficients.empty()) return std::unexpected(GraphForecastError::not_fit());
  OSTREL_TRY_VOID(check_propagation_delay_shapes(m));
  OSTREL_TRY(const auto delays, resolve_edge_delays(m.config.edge_delay_prior, m.edges.size()));
  const std::size_t n = m.history[0].size();
  const DelaySignal signal(m.edges, m.edge_weights, delays, n, m.config.backend);
  // The stored rows followed by the standardised forecasts, by pointer: the
  // model's history is not copied.
  auto rows = row_pointers(m.history);
  // rows holds pointers into the rows of fed, so a row must not change after it is pushed.
  std::vector<std::vector<double>> fed;
  fed.reserve(steps);
  std::vector<std::vector<double>> out;
  out.reserve(steps);
  std::vector<double> g(n);
  // Zero means, slopes (c1, c2) and a per-node copy of c0 present the fitted line to affine_scores
  // over the two regressor columns.
  const std::vector<double> means{0.0, 0.0};
  const std::vector<double> slopes{m.coefficients[1], m.coefficients[2]};
  const std::vector<double> intercepts(n, m.coefficients[0]);
  std::vector<double> regressors(n * 2);  // per node: last value, graph signal
  for (std::uint64_t s = 0; s < steps; ++s) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    // t is the newest row: the first step reads the last history row, and later steps read the
    // previous forecast.
    const std::size_t t = rows.size() - 1;
    OSTREL_TRY_VOID(signal.compute(rows, t, g));
    for (std::size_t i = 0; i < n; ++i) {
      regressors[2 * i] = rows[t][i];
      regressors[2 * i + 1] = g[i];
    }
    OSTREL_TRY(const auto selection, select_prediction_backend(m.config.backend, n, 2));
    auto scored = accelerator::affine_scores(selection, common::MatrixView<const double>(regressors.data(), n, 2),
                                             means, slopes, intercepts);
    if (!scored) return std::unexpected(backend_error_to_graph_error(scored.error()));
    std::vector<double> row(scored->size());
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = round_forecast_12((*scored)[i] * m.target_scale + m.target_mean);
    out.push_back(std::move(row));
    // The unrounded standardised scores are what the next step reads.
    fed.push_back(std::move(*scored));
    rows.push_back(fed.back().data());
  }
  return out;
}

GraphResult<double> score_propagation_delay(const DelayAwareGraphTransformer& model,
                                            std::span<const std::vector<double>> actual) {
  if (actual.empty()) return graph_invalid("actual must contain at least one row");
  OSTREL_TRY(const auto forecast, predict_propagation_delay(model, actual.size()));
  double sum = 0.0;
  double cells = 0.0;
  // Rows are compared up to the shorter of the two, and every compared value counts as one cell.
  for (std::size_t r = 0; r < std::min(actual.size(), forecast.size()); ++r) {
    if (forecast[r].size() != actual[r].size()) return graph_invalid("prediction and actual row widths must match");
    for (std::size_t i = 0; i < actual[r].size(); ++i) {
      const double e = actual[r][i] - forecast[r][i];
      sum += e * e;
      cells += 1.0;
    }
  }
  return std::sqrt(sum / cells);  // 0 / 0: NaN when nothing was compared
}

EdgeDelaySensitivityReport propagation_delay_edge_sensitivity(const DelayAwareGraphTransformer& model) {
  EdgeDelaySensitivityReport report;
  // A prior that does not match the edge count leaves delay_counts empty; std::map yields the
  // delays in ascending order.
  if (auto delays = resolve_edge_delays(model.config.edge_delay_prior, model.edges.size())) {
    std::map<std::uint64_t, std::uint64_t> counts;
    for (const std::uint64_t d : *delays) ++counts[d];
    report.delay_counts.assign(counts.begin(), counts.end());
  }
  // An unfitted model reports 0 for the graph-signal coefficient.
  if (model.coefficients.size() >= 3) report.graph_signal_coefficient = model.coefficients[2];
  return report;
}

std::string graph_model_backend_name(const DelayAwareGraphTransformer& model) { return model.config.backend.selected; }

}  // namespace ostrel::graph_st
