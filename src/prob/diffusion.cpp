/*
 * Generates geo-temporal scenarios: it fills a state of S·t rows with per-node shocks, diffuses
 * that state K times along weighted directed edges, and adds each row to the matching horizon of
 * the point forecast. generate runs the whole pipeline. It checks inputs and memory, builds the
 * shocks and runs the diffusion steps. It then computes per-cell mean and variance, a spatial
 * correlation over the edges and a comparison with the point forecast, and records in metadata
 * which backend computed each statistic. Each stage picks a host loop or an accelerator operation
 * (CSR diffusion or a dense layer) by its work size, or always the accelerator when forced through
 * the detail entry point. prepare_diffusion_scenario_config builds the config that generate takes
 * as already validated.
 */
#include "common/memory.hpp"
#include "prob/diffusion.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/json/json.hpp"
#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::prob {

namespace json = common::json;

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;
using Table = std::vector<std::vector<double>>;

// Largest value a 32-bit index or edge count may take in the CSR arrays handed to the accelerator.
constexpr std::uint64_t kU32Max = 4294967295ULL;
// Threshold below which a row's sum of squared centred values, or a correlation denominator,
// counts as flat and contributes nothing.
constexpr double kFlatRow = 1e-12;
// State rows per task of the CPU diffusion step and the shocks.
constexpr std::size_t kStateRowBlock = 64;

// When force is set, the work estimate is ignored and the accelerator is used; otherwise
// is_accelerated decides from the selected backend and the work count.
bool runs_on_service(const BackendSelection& selection, std::uint64_t work, bool force) {
  return force || accelerator::is_accelerated(selection.selected, work);
}

// Checks the forecast table and edges once, so later stages can index rows by node and edges by
// source and target without bounds checks. An empty edge list is accepted.
ProbResult<void> check_diffusion_inputs(std::span<const std::vector<double>> point_forecast,
                                        std::span<const DiffusionEdge> edges) {
  // Rejecting an empty table here keeps every later point_forecast[0] and mean[0] access valid.
  if (point_forecast.empty()) return boosting::invalid_input("point_forecast must contain at least one horizon row");
  const std::size_t n = point_forecast[0].size();
  if (n == 0) return boosting::invalid_input("point_forecast must contain at least one node column");
  for (const auto& row : point_forecast) {
    if (row.size() != n) return boosting::invalid_input("point_forecast must have a fixed node width");
    for (double v : row)
      if (!std::isfinite(v)) return boosting::invalid_input("point_forecast must contain only finite values");
  }
  for (const auto& e : edges) {
    // Every edge index must be below n, the width shared by all rows. degree, the CSR rows and the
    // state rows are all sized by n.
    if (e.source >= n || e.target >= n)
      return boosting::invalid_input("edge source and target must reference point_forecast columns");
    if (!std::isfinite(e.weight)) return boosting::invalid_input("edge weights must be finite");
  }
  return {};
}

// The state (S t rows), the scenarios and the text take about 48 bytes per
// cell in all. S comes straight from the caller, so a count whose report the
// machine cannot hold (or whose cell count overflows) is refused before any
// allocation.
ProbResult<void> check_scenario_size(std::uint64_t scenarios, std::uint64_t t, std::uint64_t n) {
  // Example: S = 1000, t = 24, n = 100 gives 2.4 million cells, or about 115 MB at 48 bytes each.
  // An overflowing product saturates and is therefore always refused.
  constexpr std::uint64_t kBytesPerCell = 48;
  const std::uint64_t bytes =
      common::saturating_mul(common::saturating_mul(common::saturating_mul(scenarios, t), n), kBytesPerCell);
  if (bytes > common::physical_memory_bytes())
    return boosting::invalid_input(fmt::format(
        "scenario_count {} is too large: {} scenarios of {} x {} values cannot be held in memory", scenarios,
        scenarios, t, n));
  return {};
}

// D[v]: the sum of |weight| over the edges into v, in edge order.
std::vector<double> in_degrees(std::span<const DiffusionEdge> edges, std::size_t n) {
  // Indexed by target, which check_diffusion_inputs has bounded by n. Nodes that no edge points
  // into keep 0.
  std::vector<double> degree(n, 0.0);
  for (const auto& e : edges) degree[e.target] += std::fabs(e.weight);
  return degree;
}

// Compressed rows in the 32-bit and float layout passed to accelerator::csr_diffusion. indptr has
// n + 1 entries and row i spans [indptr[i], indptr[i+1]).
struct Csr {
  std::vector<std::uint32_t> indptr, indices;
  std::vector<float> values;
};

// Row i lists the edges into i, in edge order, with value(e) as its weight.
template <class Value>
ProbResult<Csr> csr_by_target(std::span<const DiffusionEdge> edges, std::size_t n, std::string_view count_message,
                              Value&& value) {
  // Targets are already below n; this check covers sources before they are narrowed to 32 bits.
  for (const auto& e : edges)
    if (e.source > kU32Max) return boosting::invalid_input("node index exceeds u32");
  // Bounding the edge count also keeps every prefix sum in indptr within 32 bits.
  if (edges.size() > kU32Max) return boosting::invalid_input(std::string(count_message));
  Csr csr;
  csr.indptr.assign(n + 1, 0);
  // Counting sort by target. Example: with edges 0->1, 2->1 and 1->0 and n = 3, the counts are
  // [0,1,2,0], the prefix sums give [0,1,3,3], row 0 holds source 1 and row 1 holds sources 0 and
  // 2.
  for (const auto& e : edges) ++csr.indptr[e.target + 1];
  for (std::size_t i = 0; i < n; ++i) csr.indptr[i + 1] += csr.indptr[i];
  // next[i] is the next free slot in row i. Placing edges in input order keeps each row in edge
  // order.
  std::vector<std::uint32_t> next(csr.indptr.begin(), csr.indptr.end() - 1);
  csr.indices.resize(edges.size());
  csr.values.resize(edges.size());
  for (const auto& e : edges) {
    const std::uint32_t at = next[e.target]++;
    csr.indices[at] = static_cast<std::uint32_t>(e.source);
    // Weights are narrowed to float here, so the accelerator paths work at 32-bit precision.
    csr.values[at] = static_cast<float>(value(e));
  }
  return csr;
}

// x <- x + A x over every state row on the CPU: rows in parallel, the edges
// of one row in order, every edge reading the state before the step.
void host_diffusion_step(std::vector<double>& state, std::vector<double>& next, std::size_t n,
                         std::span<const DiffusionEdge> edges, const std::vector<double>& degree) {
  struct Term {
    std::size_t source, target;
    double half_weight, divisor;
  };
  std::vector<Term> terms(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e)
    terms[e] = {edges[e].source, edges[e].target, edges[e].weight * 0.5, std::max(degree[edges[e].target], 1.0)};
  const std::size_t rows = state.size() / n;
  // Rows are independent, so blocks of kStateRowBlock rows run in parallel without sharing writes.
  common::for_blocks(rows, kStateRowBlock, [&](std::size_t b, std::size_t end) {
    for (std::size_t r = b; r < end; ++r) {
      const double* old = state.data() + r * n;
      double* out = next.data() + r * n;
      // Writes go to next and reads come from old, so an edge never sees a value already updated
      // in this step.
      std::copy_n(old, n, out);
      for (const Term& t : terms) out[t.target] += (t.half_weight * old[t.source]) / t.divisor;
    }
  });
  // After the swap, next holds the old buffer, which the caller reuses on the following step
  // without reallocating.
  state.swap(next);
}

ProbResult<void> service_diffusion_step(std::vector<double>& state, std::size_t n,
                                        std::span<const DiffusionEdge> edges, const std::vector<double>& degree,
                                        const BackendSelection& selection) {
  // The CSR values fold in the half weight and the same divisor as host_diffusion_step, so both
  // paths use one coefficient per edge.
  OSTREL_TRY(const Csr csr, csr_by_target(edges, n, "diffusion edge count exceeds u32", [&](const DiffusionEdge& e) {
               return (e.weight * 0.5) / std::max(degree[e.target], 1.0);
             }));
  std::vector<float> values(state.size());
  // The state goes through 32-bit floats on this path; only the returned increments are added back
  // to the 64-bit state.
  for (std::size_t k = 0; k < state.size(); ++k) values[k] = static_cast<float>(state[k]);
  auto out = accelerator::csr_diffusion(selection, csr.indptr, csr.indices, csr.values, 1, values);
  if (!out) return boosting::invalid_input(out.error().display());
  // The returned values are added onto the state, as in the host's x + A x; only positions present
  // in both buffers are updated.
  for (std::size_t k = 0; k < state.size() && k < out->size(); ++k) state[k] += static_cast<double>((*out)[k]);
  return {};
}

// One dense row per cell (horizon-major, then node) holding S values, times
// S weights of 1/S in 32-bit floats: the per-cell mean of `cell_value`.
template <class CellValue>
ProbResult<Table> service_cell_means(std::size_t scenarios, std::size_t t, std::size_t n,
                                     const BackendSelection& selection, CellValue&& cell_value) {
  // Row (h·n + j) holds the S scenario values of cell (h, j), the layout dense_layer reads as t·n
  // rows of S inputs.
  std::vector<float> inputs(t * n * scenarios);
  common::for_each_index(t, [&](std::size_t h) {
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t s = 0; s < scenarios; ++s)
        inputs[(h * n + j) * scenarios + s] = static_cast<float>(cell_value(s, h, j));
  }, 1);
  // Each weight is 1/S and the bias is zero, so each output row is the mean of its S values.
  // Example: S = 4 gives weights of 0.25.
  const std::vector<float> weights(scenarios, 1.0f / static_cast<float>(scenarios));
  static constexpr float kBias[] = {0.0f};
  auto out = accelerator::dense_layer(selection, accelerator::MatrixView<const float>(inputs.data(), t * n, scenarios),
                                      weights, kBias);
  if (!out) return boosting::invalid_input(out.error().display());
  Table result(t, std::vector<double>(n));
  for (std::size_t h = 0; h < t; ++h)
    for (std::size_t j = 0; j < n; ++j) result[h][j] = static_cast<double>((*out)[h * n + j][0]);
  return result;
}

// Centred values of a mean row and their sum of squares.
double centre_row(const std::vector<double>& row, std::vector<double>& z) {
  // z must already have row.size() entries. Rows are never empty because n is at least 1.
  double sum = 0.0;
  for (double v : row) sum += v;
  const double average = sum / static_cast<double>(row.size());
  double q = 0.0;
  for (std::size_t j = 0; j < row.size(); ++j) {
    z[j] = row[j] - average;
    q += z[j] * z[j];
  }
  return q;
}

double clamp_correlation(double num, double den) {
  // A denominator that is not above kFlatRow, or that is NaN, gives 0 instead of a division by a
  // near-zero value.
  if (!(den > kFlatRow)) return 0.0;
  return std::clamp(num / den, -1.0, 1.0);
}

// A neighbour correlation of the mean field. Each horizon row is centred, and each edge adds
// z[target]·w·z[source] to the numerator and |w|·q to the denominator. Flat rows are skipped
// entirely.
double host_spatial_correlation(const Table& mean, std::span<const DiffusionEdge> edges) {
  if (edges.empty()) return 0.0;
  const std::size_t n = mean[0].size();
  std::vector<double> z(n);
  double num = 0.0, den = 0.0;
  for (const auto& row : mean) {
    const double q = centre_row(row, z);
    if (q <= kFlatRow) continue;
    for (const auto& e : edges) {
      num += z[e.target] * (z[e.source] * e.weight);
      den += std::fabs(e.weight) * q;
    }
  }
  return clamp_correlation(num, den);
}

ProbResult<double> service_spatial_correlation(const Table& mean, std::span<const DiffusionEdge> edges,
                                               const BackendSelection& selection) {
  // CSR rows carry the raw edge weights here, without the diffusion scaling.
  const std::size_t n = mean[0].size();
  OSTREL_TRY(const Csr csr, csr_by_target(edges, n, "spatial correlation edge count exceeds u32",
                                          [](const DiffusionEdge& e) { return e.weight; }));
  double total_weight = 0.0;
  for (const auto& e : edges) total_weight += std::fabs(e.weight);
  std::vector<double> z(n);
  std::vector<float> values;
  values.reserve(mean.size() * n);
  double den = 0.0;
  for (const auto& row : mean) {
    const double q = centre_row(row, z);
    // Each non-flat row adds its q times the total |weight|, which equals the host's per-edge
    // |w|·q sum. Flat rows still enter the values passed on but add nothing to den.
    if (q > kFlatRow) den += q * total_weight;
    for (double v : z) values.push_back(static_cast<float>(v));
  }
  auto out = accelerator::csr_diffusion(selection, csr.indptr, csr.indices, csr.values, 1, values);
  if (!out) return boosting::invalid_input(out.error().display());
  double num = 0.0;
  const std::size_t count = std::min(out->size(), values.size());
  // Each returned value is multiplied by the centred value at the same position and the products
  // are summed, the counterpart of the host's edge-by-edge numerator.
  for (std::size_t k = 0; k < count; ++k) num += static_cast<double>((*out)[k]) * static_cast<double>(values[k]);
  return clamp_correlation(num, den);
}

ProbResult<DiffusionScenarioReport> generate(const DiffusionScenarioConfig& config,
                                             std::span<const std::vector<double>> point_forecast,
                                             std::span<const DiffusionEdge> edges, bool force_service) {
  OSTREL_TRY_VOID(check_diffusion_inputs(point_forecast, edges));
  const std::uint64_t S = config.scenario_count, K = config.diffusion_steps;
  const std::size_t t = point_forecast.size(), n = point_forecast[0].size();
  // Runs before any allocation, so the casts and products of S, t and n below stay within what the
  // size check accepted.
  OSTREL_TRY_VOID(check_scenario_size(S, t, n));
  const std::size_t scenarios = static_cast<std::size_t>(S);
  // The state is scenario-major: row r = s·t + h holds the n nodes of scenario s at horizon h.
  const std::size_t rows = scenarios * t;
  const BackendSelection& selection = config.backend;
  const double sigma = config.shock_scale;

  std::vector<double> state(rows * n);
  common::for_blocks(rows, kStateRowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t s = r / t, h = r % t;
      double* out = state.data() + r * n;
      for (std::size_t j = 0; j < n; ++j) out[j] = diffusion_shock(s, h, j, t, K, sigma);
    }
  });

  std::vector<double> next;
  // The work is the same on every step, so all K steps take the same path.
  const std::uint64_t step_work = common::saturating_mul(edges.size(), rows);
  const auto degree = in_degrees(edges, n);
  // The step count is the caller's and costs no memory, so any count is
  // run; a long run stops between steps for a pending Ctrl-C.
  for (std::uint64_t step = 0; step < K; ++step) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    if (runs_on_service(selection, step_work, force_service)) {
      OSTREL_TRY_VOID(service_diffusion_step(state, n, edges, degree, selection));
    } else {
      // next is allocated only on the first host step and then reused across steps.
      if (next.size() != state.size()) next.resize(state.size());
      host_diffusion_step(state, next, n, edges, degree);
    }
  }
  // Frees the spare buffer before the scenario tables are built, which keeps peak memory lower.
  next = {};

  DiffusionScenarioReport report;
  report.scenarios.resize(scenarios);
  common::parallel_for(scenarios, [&](std::size_t s) {
    auto& table = report.scenarios[s];
    table.resize(t);
    for (std::size_t h = 0; h < t; ++h) {
      const double* delta = state.data() + (s * t + h) * n;
      table[h].resize(n);
      // Each scenario is the point forecast plus its diffused shock row, read with the same (s·t +
      // h)·n offset used when filling the state.
      for (std::size_t j = 0; j < n; ++j) table[h][j] = point_forecast[h][j] + delta[j];
    }
  });
  // The state is released once copied, and the later statistics read only report.scenarios.
  state = {};
  const auto& all = report.scenarios;
  auto value = [&](std::size_t s, std::size_t h, std::size_t j) { return all[s][h][j]; };

  const std::uint64_t cells = common::saturating_mul(common::saturating_mul(S, t), n);
  std::string mean_backend = "cpu", variance_backend = "cpu", correlation_backend = "cpu";
  // The mean and variance use the same cell count, so both take the same backend unless one is
  // forced.
  if (runs_on_service(selection, cells, force_service)) {
    OSTREL_TRY(report.scenario_mean, service_cell_means(scenarios, t, n, selection, value));
    mean_backend = selection.selected;
  } else {
    report.scenario_mean.assign(t, std::vector<double>(n, 0.0));
    common::for_each_index(t, [&](std::size_t h) {
      auto& row = report.scenario_mean[h];
      for (std::size_t s = 0; s < scenarios; ++s)
        for (std::size_t j = 0; j < n; ++j) row[j] += all[s][h][j];
      // Divides by S after summing every scenario for one horizon. Horizons run in parallel, each
      // writing only its own row.
      for (double& v : row) v /= static_cast<double>(S);
    }, 1);
  }
  const auto& mean = report.scenario_mean;
  if (runs_on_service(selection, cells, force_service)) {
    // The variance is taken around the mean from the previous stage, so it inherits that stage's
    // backend precision. It divides by S, not S - 1.
    OSTREL_TRY(report.scenario_variance, service_cell_means(scenarios, t, n, selection, [&](auto s, auto h, auto j) {
                 const double d = all[s][h][j] - mean[h][j];
                 return d * d;
               }));
    variance_backend = selection.selected;
  } else {
    report.scenario_variance.assign(t, std::vector<double>(n, 0.0));
    common::for_each_index(t, [&](std::size_t h) {
      auto& row = report.scenario_variance[h];
      for (std::size_t s = 0; s < scenarios; ++s)
        for (std::size_t j = 0; j < n; ++j) {
          const double d = all[s][h][j] - mean[h][j];
          row[j] += d * d;
        }
      for (double& v : row) v /= static_cast<double>(S);
    }, 1);
  }

  // The work estimate is horizons times edges, which matches the host loop's size.
  if (runs_on_service(selection, common::saturating_mul(t, edges.size()), force_service)) {
    OSTREL_TRY(report.spatial_correlation, service_spatial_correlation(mean, edges, selection));
    correlation_backend = selection.selected;
  } else {
    report.spatial_correlation = host_spatial_correlation(mean, edges);
  }

  double delta = 0.0, variance = 0.0;
  for (std::size_t h = 0; h < t; ++h)
    for (std::size_t j = 0; j < n; ++j) {
      delta += std::fabs(mean[h][j] - point_forecast[h][j]);
      variance += report.scenario_variance[h][j];
    }
  const std::size_t mean_cells = t * n;
  // mean_absolute_delta is the average |mean - forecast| over the t·n cells. mean_variance is the
  // average per-cell variance over the same cells.
  report.point_forecast_comparison = {
      {"mean_absolute_delta", delta / static_cast<double>(mean_cells == 0 ? 1 : mean_cells)},
      {"mean_variance", variance / static_cast<double>(static_cast<std::uint64_t>(n) * t)},
  };

  // Starts from the config's metadata and adds the run's counts, scale and the backend that
  // computed each statistic. A statistic run on the host reports "cpu".
  report.metadata = config.metadata;
  report.metadata["scenario_count"] = std::to_string(S);
  report.metadata["diffusion_steps"] = std::to_string(K);
  report.metadata["shock_scale"] = common::json::plain_decimal(sigma);
  report.metadata["scenario_mean_backend"] = std::move(mean_backend);
  report.metadata["scenario_variance_backend"] = std::move(variance_backend);
  report.metadata["spatial_correlation_backend"] = std::move(correlation_backend);
  return report;
}

}  // namespace

ProbResult<DiffusionScenarioConfig> prepare_diffusion_scenario_config(std::uint64_t scenario_count,
                                                                      std::uint64_t diffusion_steps,
                                                                      std::optional<std::string_view> backend,
                                                                      double shock_scale) {
  static constexpr AcceleratorOperation kOperations[] = {AcceleratorOperation::CsrDiffusion,
                                                         AcceleratorOperation::Dense};
  // The backend is resolved first, so an unknown or unsupported backend is reported before any
  // count check. It must support both CSR diffusion and the dense operation.
  auto selection = accelerator::select_backend_for_operations(backend.value_or("cpu"), kOperations);
  if (!selection) return boosting::invalid_input(selection.error().display());
  if (scenario_count == 0) return boosting::invalid_input("scenario_count must be positive");
  if (diffusion_steps == 0) return boosting::invalid_input("diffusion_steps must be positive");
  // Written as a negation so that NaN also fails.
  if (!(std::isfinite(shock_scale) && shock_scale > 0.0))
    return boosting::invalid_input("shock_scale must be finite and positive");
  DiffusionScenarioConfig config;
  config.metadata = {
      {"architecture", "geo_temporal_diffusion_scenario"},
      {"auto_geo_enabled", "false"},
      {"backend_requested", selection->requested},
      {"backend_selected", selection->selected},
      {"capability_tier", "experimental"},
      {"primary_benchmark_evidence", "false"},
  };
  config.backend = std::move(*selection);
  config.scenario_count = scenario_count;
  config.diffusion_steps = diffusion_steps;
  config.shock_scale = shock_scale;
  return config;
}

ProbResult<DiffusionScenarioReport> generate_diffusion_scenarios(const DiffusionScenarioConfig& config,
                                                                 std::span<const std::vector<double>> point_forecast,
                                                                 std::span<const DiffusionEdge> edges) {
  // Passes force = false, so each stage picks its backend from its work size.
  return generate(config, point_forecast, edges, false);
}

namespace detail {
ProbResult<DiffusionScenarioReport> generate_diffusion_scenarios_on_service(
    const DiffusionScenarioConfig& config, std::span<const std::vector<double>> point_forecast,
    std::span<const DiffusionEdge> edges) {
  // Passes force = true, so every stage runs on the selected backend regardless of size, which
  // lets the accelerator paths run on small inputs.
  return generate(config, point_forecast, edges, true);
}
}  // namespace detail

ProbResult<json::TextPieces> diffusion_scenario_generate(std::span<const std::vector<double>> point_forecast,
                                                         std::span<const DiffusionEdge> edges,
                                                         std::uint64_t scenario_count, std::uint64_t diffusion_steps,
                                                         double shock_scale, std::optional<std::string_view> backend) {
  // Builds the config and generates the report in order, and returns the first error unchanged.
  OSTREL_TRY(const auto config, prepare_diffusion_scenario_config(scenario_count, diffusion_steps, backend, shock_scale));
  OSTREL_TRY(const auto report, generate_diffusion_scenarios(config, point_forecast, edges));
  return json::to_pieces(report);
}

}  // namespace ostrel::prob
