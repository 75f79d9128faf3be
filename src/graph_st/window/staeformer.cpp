/*
 * Builds STAEformer features and runs the forecaster's fit, predict and score steps on top of the
 * shared window helpers. attend and attend_block compute one head's softmax attention with the
 * same operations, for one series or for a block of nodes at once. StaeKernel lays out 2E + 3
 * features per node and calls attend_block twice per head: once on the node's own rows and once on
 * its diffused rows. The fit draws the fixed attention parameters and fits the per-step ridge
 * readouts, then installs both together. Prediction and feature extraction build a kernel over the
 * parameters stored in the model.
 */
#include "graph_st/window/staeformer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/rng.hpp"
#include "graph_st/dcrnn/tanh.hpp"
#include "graph_st/window/softmax_exp.hpp"
#include "graph_st/window/kernel.hpp"

namespace ostrel::graph_st {

namespace {

using dcrnn_detail::cell_tanh;
using window_detail::softmax_exp;

// Attention over the first m values; scores go to `scratch` (m values). The
// block form below does the same operations, in the same order, per node.
inline double attend(const double* v, const double* q, const double* k, std::size_t m, double* scratch) {
  // An empty series gives 0 without touching scratch.
  if (m == 0) return 0.0;
  double mx = -std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < m; ++t) {
    // scratch first holds the tanh scores; the second loop overwrites them in place with the
    // unnormalised weights.
    const double s = cell_tanh(q[t] * v[t] + k[t]);
    scratch[t] = s;
    if (s > mx) mx = s;  // NaN scores are skipped
  }
  double sum = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    // Subtracting the largest score keeps every argument in [-2, 0], because tanh lies in [-1, 1].
    // For scores 0.9 and 0.4 the weights are exp(0) = 1 and exp(-0.5) ≈ 0.607, with sum ≈ 1.607.
    scratch[t] = softmax_exp(scratch[t] - mx);
    sum += scratch[t];
  }
  // With any finite score the largest weight is exp(0) = 1, so sum is at least 1. The floor takes
  // effect when sum is NaN, which the negated test catches because NaN compares false.
  if (!(sum > 1e-12)) sum = 1e-12;
  double out = 0.0;
  // Each weight is divided by sum before it is multiplied by v, in the same order as attend_block,
  // so both give the same bits.
  for (std::size_t t = 0; t < m; ++t) out += (scratch[t] / sum) * v[t];
  return out;
}

// One head over b consecutive nodes at once: v[t] points at the nodes'
// values of window row t; scores (l x b), mx, sum and out (b) are scratch and
// result. Compiled for AVX-512, AVX2 and the baseline with identical results.
__attribute__((target_clones("avx512f", "avx2", "default"))) void attend_block(
    const double* const* v, std::size_t l, std::size_t b, const double* q, const double* k, double* scores,
    double* mx, double* sum, double* out) {
  // mx, sum and out are per node, indexed by i. scores is row-major l x b, so scores[t * b + i] is
  // node i's score at row t.
  for (std::size_t i = 0; i < b; ++i) mx[i] = -std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < l; ++t) {
    double* s = scores + t * b;
    const double* x = v[t];
    const double qt = q[t], kt = k[t];
    for (std::size_t i = 0; i < b; ++i) s[i] = qt * x[i] + kt;
    // tanh runs in place over the whole row after the affine step, and only then is each node's
    // running maximum updated. A NaN score leaves mx unchanged because the comparison is false, as
    // in attend.
    dcrnn_detail::cell_tanh_array(s, s, b);
    for (std::size_t i = 0; i < b; ++i) mx[i] = s[i] > mx[i] ? s[i] : mx[i];
  }
  for (std::size_t i = 0; i < b; ++i) sum[i] = 0.0;
  for (std::size_t t = 0; t < l; ++t) {
    double* s = scores + t * b;
    for (std::size_t i = 0; i < b; ++i) s[i] = s[i] - mx[i];
    // exp runs in place over the shifted row, one element per node, matching attend's second loop.
    window_detail::softmax_exp_array(s, s, b);
    for (std::size_t i = 0; i < b; ++i) sum[i] += s[i];
  }
  // The same floor as attend, written as a conditional, so a NaN sum also becomes 1e-12.
  for (std::size_t i = 0; i < b; ++i) sum[i] = sum[i] > 1e-12 ? sum[i] : 1e-12;
  for (std::size_t i = 0; i < b; ++i) out[i] = 0.0;
  for (std::size_t t = 0; t < l; ++t) {
    const double* s = scores + t * b;
    const double* x = v[t];
    for (std::size_t i = 0; i < b; ++i) out[i] += (s[i] / sum[i]) * x[i];
  }
}

// The feature kernel handed to the window helpers. It holds references, so the vectors passed to
// the constructor must outlive every call of features.
class StaeKernel final : public window_detail::FeatureKernel {
 public:
  StaeKernel(std::size_t lookback, const std::vector<std::vector<double>>& queries,
             const std::vector<std::vector<double>>& keys, const std::vector<double>& spatial)
      : l_(lookback), queries_(queries), keys_(keys), spatial_(spatial) {}
  // Two features per head plus three fixed ones; with 4 spatial weights this is 2 * 4 + 3 = 11.
  // The head count is the length of spatial_, not of queries_.
  std::size_t width() const override { return 2 * spatial_.size() + 3; }
  std::size_t lookback() const override { return l_; }
  std::uint64_t diffused_per_window() const override { return l_; }

  // Fills the features of nodes begin to end - 1. z and d hold l_ row pointers, oldest first, to
  // the own and diffused series, and node i's features start at out + i * stride.
  void features(const double* const* z, const double* const* d, std::size_t begin, std::size_t end, double* out,
                std::size_t stride) const override {
    const std::size_t b = end - begin;
    std::vector<double> scores(l_ * b), mx(b), sum(b), result(b);
    std::vector<const double*> own(l_), diffused(l_);
    // Offsetting each row pointer by begin lets attend_block address node begin + i as i.
    for (std::size_t t = 0; t < l_; ++t) {
      own[t] = z[t] + begin;
      diffused[t] = d[t] + begin;
    }
    for (std::size_t i = 0; i < b; ++i) {
      double* f = out + i * stride;
      // Row l_ - 1 is the newest, so lookback must be at least 1.
      f[0] = own[l_ - 1][i];
      f[1] = diffused[l_ - 1][i];
      f[2] = 1.0;
    }
    // scores, mx, sum and result are reused by every call, so each result is copied out before the
    // next call overwrites it. Head h fills column 3 + 2h (own series) and column 4 + 2h (diffused
    // series times spatial_[h]); for h = 1 these are columns 5 and 6.
    for (std::size_t h = 0; h < spatial_.size(); ++h) {
      const double* q = queries_[h].data();
      const double* k = keys_[h].data();
      attend_block(own.data(), l_, b, q, k, scores.data(), mx.data(), sum.data(), result.data());
      for (std::size_t i = 0; i < b; ++i) out[i * stride + 3 + 2 * h] = result[i];
      attend_block(diffused.data(), l_, b, q, k, scores.data(), mx.data(), sum.data(), result.data());
      for (std::size_t i = 0; i < b; ++i) out[i * stride + 4 + 2 * h] = result[i] * spatial_[h];
    }
  }

 private:
  std::size_t l_;
  const std::vector<std::vector<double>>& queries_;
  const std::vector<std::vector<double>>& keys_;
  const std::vector<double>& spatial_;
};

// Fills rows x cols values row by row from one generator, each value in [-s, s). Row h therefore
// takes draws h * cols through h * cols + cols - 1.
std::vector<std::vector<double>> draw_rows(std::uint64_t seed, std::size_t rows, std::size_t cols, double s) {
  common::Lcg64 lcg(seed);
  std::vector<std::vector<double>> out(rows, std::vector<double>(cols));
  for (auto& row : out)
    for (double& v : row) {
      // The top 53 bits times 2^-53 give u in [0, 1), with every value exactly representable; 2u -
      // 1 then maps u to [-1, 1).
      const double u = static_cast<double>(lcg.next_u64() >> 11) * 0x1.0p-53;
      v = (2.0 * u - 1.0) * s;
    }
  return out;
}

}  // namespace

std::uint64_t staeformer_feature_count(const STAEformerConfig& c) {
  // Saturating arithmetic keeps a huge head count at the type's maximum instead of letting it wrap
  // to a small count.
  return saturating_add(saturating_mul(c.attention_heads, 2), 3);
}

GraphResult<STAEformerForecaster> new_staeformer_forecaster(STAEformerConfig config) {
  if (config.lookback == 0 || config.attention_heads == 0 || config.hidden_size == 0 || config.epochs == 0)
    return graph_invalid("lookback, attention_heads, hidden_size, and epochs must be positive");
  // isfinite rejects infinities and NaN; the negated comparison rejects zero and negative rates.
  if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0))
    return graph_invalid("learning_rate must be positive");
  // Any ridge below 1e-8 is raised to it, but NaN is a mistake, not a small ridge.
  if (std::isnan(config.ridge)) return graph_invalid("ridge must be a number (got NaN)");
  STAEformerForecaster model;
  model.config = std::move(config);
  return model;
}

StaeformerAttention staeformer_attention_parameters(std::uint64_t lookback, std::uint64_t heads) {
  // Lookback 0 is treated as 1 so the division stays finite. With L = 4 the bound is 1 / 2 = 0.5.
  const double s = 1.0 / std::sqrt(static_cast<double>(std::max<std::uint64_t>(lookback, 1)));
  StaeformerAttention out;
  out.queries = draw_rows(0x94d049bb133111ebULL, heads, lookback, s);
  out.keys = draw_rows(0x2545f4914f6cdd1dULL, heads, lookback, s);
  out.spatial_weights.resize(heads);
  for (std::size_t h = 0; h < heads; ++h)
    out.spatial_weights[h] = static_cast<double>(h) / static_cast<double>(heads) + 0.5;
  return out;
}

double temporal_attention(std::span<const double> v, std::span<const double> q, std::span<const double> k) {
  // Only the common prefix is used: sizes 5, 3 and 4 give m = 3.
  const std::size_t m = std::min({v.size(), q.size(), k.size()});
  std::vector<double> scratch(m);
  return attend(v.data(), q.data(), k.data(), m, scratch.data());
}

GraphResult<std::vector<double>> staeformer_features(const STAEformerForecaster& model,
                                                     std::span<const std::vector<double>> window,
                                                     const CsrAdjacency& adjacency) {
  const auto& c = model.config;
  const std::size_t heads = c.attention_heads;
  // Only the first heads rows are checked and used, so longer parameter lists are accepted.
  if (model.temporal_queries.size() < heads || model.temporal_keys.size() < heads ||
      model.spatial_weights.size() < heads)
    return graph_invalid("attention parameters must hold one entry per head");
  for (std::size_t h = 0; h < heads; ++h)
    if (model.temporal_queries[h].size() != c.lookback || model.temporal_keys[h].size() != c.lookback)
      return graph_invalid(fmt::format("attention queries and keys must hold {} values", c.lookback));
  // Copying exactly heads weights sets the kernel width to 2 * heads + 3, whatever extra weights
  // are stored. spatial stays alive until window_features returns, which the kernel's references
  // need.
  const std::vector<double> spatial(model.spatial_weights.begin(), model.spatial_weights.begin() + heads);
  const StaeKernel kernel(c.lookback, model.temporal_queries, model.temporal_keys, spatial);
  return window_detail::window_features(kernel, c.backend, adjacency, window);
}

GraphResult<void> fit_staeformer(STAEformerForecaster& model, const GraphTemporalFrame& frame) {
  const STAEformerConfig& c = model.config;
  // The frame is checked before any parameters are drawn. The check receives the feature count and
  // a second count, 2E(L + 1), which saturates the same way.
  OSTREL_TRY_VOID(window_detail::check_window_fit(frame, c.lookback, staeformer_feature_count(c),
                                                  saturating_mul(saturating_mul(c.attention_heads, 2),
                                                                 c.lookback + 1),
                                                  "staeformer"));
  // Drawn aside and installed with the readouts, so a failed fit leaves the
  // model as it was.
  StaeformerAttention attention = staeformer_attention_parameters(c.lookback, c.attention_heads);
  const StaeKernel kernel(c.lookback, attention.queries, attention.keys, attention.spatial_weights);
  // kernel refers to attention's vectors here, so those vectors are moved into the model only
  // after the ridge fit returns.
  OSTREL_TRY(auto fit, window_detail::fit_window_step_ridges(frame, c.ridge, c.backend, kernel));
  model.weights = std::move(fit.weights);
  // Intercepts are set to one zero per fitted step.
  model.intercepts.assign(frame.horizon, 0.0);
  model.temporal_queries = std::move(attention.queries);
  model.temporal_keys = std::move(attention.keys);
  model.spatial_weights = std::move(attention.spatial_weights);
  model.node_ids = frame.node_ids;
  model.frequency = frame.frequency;
  model.horizon = frame.horizon;
  model.adjacency = std::move(fit.adjacency);
  model.history = std::move(fit.target.rows);
  model.target_mean = fit.target.mean;
  model.target_scale = fit.target.scale;
  return {};
}

// Besides the shared window checks, requires exactly heads rows of exactly L values in both
// queries and keys, and exactly heads spatial weights. These failures are reported as
// serialization errors.
GraphResult<void> check_staeformer_shapes(const STAEformerForecaster& m) {
  OSTREL_TRY_VOID(window_detail::check_window_shapes(m.config.lookback, staeformer_feature_count(m.config),
                                                     m.weights, m.intercepts, m.history, m.adjacency));
  auto fail = [](std::string text) -> GraphResult<void> {
    return std::unexpected(GraphForecastError::serialization(std::move(text)));
  };
  const std::uint64_t heads = m.config.attention_heads;
  const std::uint64_t l = m.config.lookback;
  for (const auto* member : {&m.temporal_queries, &m.temporal_keys}) {
    bool ok = member->size() == heads;
    // ok combines the row-count test with every row's length, so a single message covers both.
    for (const auto& row : *member) ok = ok && row.size() == l;
    if (!ok)
      return fail(fmt::format("{}: {} rows of {} values are required",
                              member == &m.temporal_queries ? "temporal_queries" : "temporal_keys", heads, l));
  }
  if (m.spatial_weights.size() != heads) return fail(fmt::format("spatial_weights: {} values are required", heads));
  return {};
}

GraphResult<std::vector<std::vector<double>>> predict_staeformer(const STAEformerForecaster& m, std::uint64_t steps) {
  if (steps == 0) return graph_invalid("prediction horizon must be positive");
  // A model with empty weights or no adjacency has not been fit.
  if (m.weights.empty() || !m.adjacency) return std::unexpected(GraphForecastError::not_fit());
  // Shapes are checked before the kernel is built, because features reads queries_ and keys_ for
  // every spatial weight.
  OSTREL_TRY_VOID(check_staeformer_shapes(m));
  const StaeKernel kernel(m.config.lookback, m.temporal_queries, m.temporal_keys, m.spatial_weights);
  const window_detail::WindowModel view{m.weights, m.intercepts, m.history, *m.adjacency,
                                        m.target_mean, m.target_scale, m.config.backend};
  return window_detail::predict_windows(view, kernel, steps);
}

GraphResult<double> score_staeformer(const STAEformerForecaster& model, std::span<const std::vector<double>> actual) {
  // Checked here because predict_staeformer would otherwise refuse zero steps with a different
  // message.
  if (actual.empty()) return graph_invalid("actual horizon cannot be empty");
  OSTREL_TRY(const auto forecast, predict_staeformer(model, actual.size()));
  return window_detail::score_forecast_rows(forecast, actual);
}

std::string graph_model_backend_name(const STAEformerForecaster& model) { return model.config.backend.selected; }

}  // namespace ostrel::graph_st
