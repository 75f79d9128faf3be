// DCRNN prediction: the cell replays the whole stored history, then each step
// scores the readout features with the affine operation, clamps the scores
// to the range of the standardised history and feeds them back as the next
// input. Steps beyond the fitted horizon reuse the last readout.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/memory.hpp"
#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st/dcrnn/kernel.hpp"

namespace ostrel::graph_st {

namespace {

using dcrnn_detail::DcrnnKernel;

// Interrupts are checked every 64 rows of the history replay; each forecast step checks on its
// own.
constexpr std::size_t kPredictInterruptStride = 64;

// The kernel holds references to m.config and both graphs, so it must not outlive them.
DcrnnKernel kernel_of(const DcrnnForecaster& m, std::size_t n, const CsrAdjacency& a, const CsrAdjacency& r) {
  return DcrnnKernel(m.config, n, m.encoder_weights, m.recurrent_weights, a, r);
}

// Shape mismatches are reported as serialization errors, because they describe a loaded model
// rather than a caller's input.
GraphResult<void> shape_error(std::string text) {
  return std::unexpected(GraphForecastError::serialization(std::move(text)));
}

}  // namespace

GraphResult<void> check_dcrnn_shapes(const DcrnnForecaster& m, bool finite_history) {
  const std::size_t n = m.node_ids.size();
  const std::size_t h = m.config.hidden_size;
  const std::size_t d = dcrnn_diffusion_width(m.config);
  const std::size_t w = d + h;
  // A model with weights or history counts as fitted; an empty model passes every check below.
  const bool fitted = !m.weights.empty() || !m.history.empty();
  if (fitted && m.horizon == 0) return shape_error("horizon must be at least 1");
  for (const auto& readout : m.weights)
    if (readout.size() != w) return shape_error(fmt::format("weights: every readout must hold {} values", w));
  if (m.intercepts.size() != m.weights.size()) return shape_error("intercepts: one value per readout is required");
  // Empty matrices are accepted here and refused by predict_dcrnn as not fitted.
  if (!m.encoder_weights.empty()) {
    bool ok = m.encoder_weights.size() == h;
    for (const auto& row : m.encoder_weights) ok = ok && row.size() == d;
    if (!ok) return shape_error(fmt::format("encoder_weights: {} rows of {} values are required", h, d));
  }
  if (!m.recurrent_weights.empty()) {
    bool ok = m.recurrent_weights.size() == h;
    for (const auto& row : m.recurrent_weights) ok = ok && row.size() == h;
    if (!ok) return shape_error(fmt::format("recurrent_weights: {} rows of {} values are required", h, h));
  }
  for (const auto& row : m.history) {
    bool ok = row.size() == n;
    if (finite_history)
      for (const double v : row) ok = ok && std::isfinite(v);
    if (!ok)
      return shape_error(fmt::format("history: every row must hold {} {}values", n, finite_history ? "finite " : ""));
  }
  // Adjacencies are nullable and checked only when present, each against the N node ids.
  for (const auto* member : {&m.adjacency, &m.reverse_adjacency}) {
    if (!*member) continue;
    const auto& a = **member;
    if (auto r = check_csr_adjacency(a.indptr, a.indices, a.data, n); !r)
      return shape_error(fmt::format("{}: {}", member == &m.adjacency ? "adjacency" : "reverse_adjacency",
                                     r.error().message));
  }
  return {};
}

GraphResult<std::vector<std::vector<double>>> predict_dcrnn(const DcrnnForecaster& m, std::uint64_t steps) {
  if (steps == 0) return graph_invalid("prediction horizon must be positive");
  if (m.weights.empty() || m.history.empty() || !m.adjacency || !m.reverse_adjacency)
    return std::unexpected(GraphForecastError::not_fit());
  // History rows are on the standardised scale, so x and the clamp bounds below are too.
  std::vector<double> x = m.history.back();
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // Scores are later clamped to [lo, hi], the range of all non-NaN standardised history values.
  for (const auto& row : m.history)
    for (const double v : row) {
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  const std::size_t n = m.node_ids.size();
  if (n == 0 || m.encoder_weights.empty() || m.recurrent_weights.empty())
    return std::unexpected(GraphForecastError::not_fit());
  OSTREL_TRY_VOID(check_dcrnn_shapes(m, false));
  // The forecast table must fit in memory; a huge horizon is refused here
  // rather than failing inside an allocation.
  const std::uint64_t bytes = saturating_mul(saturating_mul(steps, n), 8);
  if (bytes > common::physical_memory_bytes())
    return graph_invalid(fmt::format("prediction horizon {} needs {} bytes, more than this machine's memory", steps,
                                     bytes));

  const DcrnnKernel kernel = kernel_of(m, n, *m.adjacency, *m.reverse_adjacency);
  auto scratch = kernel.scratch();
  std::vector<double> hidden(n * kernel.hidden_width(), 0.0);
  // The hidden state is rebuilt from zero over every stored row; only the final state is kept.
  for (std::size_t t = 0; t < m.history.size(); ++t) {
    if (t % kPredictInterruptStride == 0) OSTREL_TRY_VOID(check_graph_interrupt());
    OSTREL_TRY_VOID(kernel.cell(hidden, m.history[t], scratch));
  }

  const std::size_t w = kernel.readout_width();
  std::vector<double> features(n * w);
  std::vector<std::vector<double>> out;
  out.reserve(steps);
  for (std::uint64_t j = 0; j < steps; ++j) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    // After a cell step the scratch already holds the diffusion of x.
    if (j == 0) OSTREL_TRY_VOID(kernel.diffusion(x, scratch));
    kernel.readout(hidden, scratch, features);
    // Steps past the fitted readouts reuse the last one; with 3 readouts, step 5 uses readout 2.
    const std::size_t k = std::min<std::size_t>(j, m.weights.size() - 1);
    const auto& weights = m.weights[k];
    const std::size_t p = weights.size();
    // The features read as rows of the readout's width, one per node. A
    // short last row (a readout that does not fit the features) is marked
    // not-a-number, which the scoring refuses as it refuses a ragged row.
    const std::size_t row_count = p == 0 ? n : (features.size() + p - 1) / p;
    common::MatrixView<const double> rows(features.data(), row_count, p);
    std::vector<double> padded;
    if (p > 0 && features.size() % p != 0) {
      padded = features;
      padded.resize(row_count * p, 0.0);
      padded[(row_count - 1) * p] = std::numeric_limits<double>::quiet_NaN();
      rows = common::MatrixView<const double>(padded.data(), row_count, p);
    }
    OSTREL_TRY(const auto selection, select_prediction_backend(m.config.backend, row_count, p));
    const double intercept = k < m.intercepts.size() ? m.intercepts[k] : 0.0;
    // Means are zero because the history is standardised already; each node row gets the readout's
    // intercept as its bias.
    const std::vector<double> means(p, 0.0);
    const std::vector<double> biases(row_count, intercept);
    auto scored = accelerator::affine_scores(selection, rows, means, weights, biases);
    if (!scored) return std::unexpected(backend_error_to_graph_error(scored.error()));
    std::vector<double>& scores = *scored;
    for (double& s : scores) {
      if (s < lo) s = lo;
      if (s > hi) s = hi;
    }
    // Must follow the readout, which reads the pre-update hidden state and features. The cell also
    // leaves the diffusion of the clamped scores in scratch for the next step's readout.
    OSTREL_TRY_VOID(kernel.cell(hidden, scores, scratch));
    std::vector<double> row(scores.size());
    // Only the output is mapped back to the target's scale; the fed-back scores stay standardised.
    for (std::size_t i = 0; i < scores.size(); ++i) row[i] = scores[i] * m.target_scale + m.target_mean;
    out.push_back(std::move(row));
    x = std::move(scores);
  }
  return out;
}

GraphResult<std::vector<double>> dcrnn_diffusion_features(const DcrnnForecaster& model, std::span<const double> x,
                                                          const CsrAdjacency& adjacency,
                                                          const CsrAdjacency& reverse_adjacency) {
  // The node count comes from x.size(), so the graphs must match it.
  const DcrnnKernel kernel = kernel_of(model, x.size(), adjacency, reverse_adjacency);
  auto scratch = kernel.scratch();
  OSTREL_TRY_VOID(kernel.diffusion(x, scratch));
  // Returns N x D features, node i's at i * D.
  return std::move(scratch.features);
}

GraphResult<std::vector<double>> dcrnn_cell(const DcrnnForecaster& model, std::span<const double> hidden,
                                            std::span<const double> x, const CsrAdjacency& adjacency,
                                            const CsrAdjacency& reverse_adjacency) {
  const DcrnnKernel kernel = kernel_of(model, x.size(), adjacency, reverse_adjacency);
  auto scratch = kernel.scratch();
  std::vector<double> out(hidden.begin(), hidden.end());
  // The given hidden state is zero-padded or cut to N x H before one cell step runs in place.
  out.resize(x.size() * kernel.hidden_width(), 0.0);
  OSTREL_TRY_VOID(kernel.cell(out, x, scratch));
  return out;
}

GraphResult<std::vector<double>> dcrnn_readout_features(const DcrnnForecaster& model, std::span<const double> x,
                                                        std::span<const double> hidden,
                                                        const CsrAdjacency& adjacency,
                                                        const CsrAdjacency& reverse_adjacency) {
  const DcrnnKernel kernel = kernel_of(model, x.size(), adjacency, reverse_adjacency);
  auto scratch = kernel.scratch();
  // Diffuses x first, because readout copies its features from scratch; the result is N rows of D
  // + H values.
  OSTREL_TRY_VOID(kernel.diffusion(x, scratch));
  std::vector<double> h(hidden.begin(), hidden.end());
  h.resize(x.size() * kernel.hidden_width(), 0.0);
  std::vector<double> out(x.size() * kernel.readout_width());
  kernel.readout(h, scratch, out);
  return out;
}

}  // namespace ostrel::graph_st
