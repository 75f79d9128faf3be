/*
 * Builds the GraphWaveNet features with a kernel of dilated taps and hands it to the shared window
 * procedure for fitting, forecasting and shape checks. A WaveNetKernel holds only the lookback,
 * the level count and the tap pairs it computes up front, so each entry point builds a new one
 * from the config. new_graph_wavenet_forecaster checks the config. fit_graph_wavenet fills the
 * fitted members from a frame, and the forecast and score read them only after
 * check_graph_wavenet_shapes passes.
 */
#include "graph_st/window/graph_wavenet.hpp"

#include <cmath>

#include "graph_st/window/kernel.hpp"

namespace ostrel::graph_st {

namespace {

// Tap a(k) = L - 2^k, or 0 once 2^k reaches L (every level from 64 on too,
// where 2^k has no 64-bit value); its predecessor b(k) = a(k) - 1, or 0.
class WaveNetKernel final : public window_detail::FeatureKernel {
 public:
  explicit WaveNetKernel(const GraphWaveNetConfig& c) : l_(c.lookback), levels_(c.dilation_depth) {
    taps_.resize(levels_);
    for (std::size_t k = 0; k < levels_; ++k) {
      // With L = 8 and D = 4 the taps are (7, 6), (6, 5), (4, 3) and then (0, 0) for k = 3,
      // because 2^3 = 8 is not below L. The k < 64 test keeps the shift defined.
      const std::size_t a = k < 64 && (std::uint64_t{1} << k) < l_ ? l_ - (std::size_t{1} << k) : 0;
      taps_[k] = {a, a == 0 ? 0 : a - 1};
    }
  }
  // Three leading columns plus four per level, so D = 3 gives 15, the same count
  // graph_wavenet_feature_count returns.
  std::size_t width() const override { return 4 * levels_ + 3; }
  std::size_t lookback() const override { return l_; }
  // There is one channel per level plus one. diffuse_rows uses this count both for the
  // accelerator's workload gate and as its group size.
  std::uint64_t diffused_per_window() const override { return levels_ + 1; }

  void features(const double* const* z, const double* const* d, std::size_t begin, std::size_t end, double* out,
                std::size_t stride) const override {
    const double* newest = z[l_ - 1];
    const double* newest_d = d[l_ - 1];
    for (std::size_t n = begin; n < end; ++n) {
      double* f = out + (n - begin) * stride;
      f[0] = newest[n];
      f[1] = newest_d[n];
      // The constant column carries each readout's bias, which is why a fit leaves every intercept
      // at zero.
      f[2] = 1.0;
      for (std::size_t k = 0; k < levels_; ++k) {
        const auto [a, b] = taps_[k];
        const double x = z[a][n];
        const double y = z[b][n];
        const double q = d[a][n];
        double* g = f + 3 + 4 * k;
        // The tap plus its diffusion goes through tanh and is gated by the sigmoid of the change x
        // - y. At a clamped level with a = b = 0 the change is 0 and the gate is 0.5.
        g[0] = std::tanh(q + x) * (1.0 / (1.0 + std::exp(-(x - y))));
        g[1] = x;
        g[2] = q;
        g[3] = x - y;
      }
    }
  }

 private:
  std::size_t l_;
  std::size_t levels_;
  std::vector<std::pair<std::size_t, std::size_t>> taps_;
};

}  // namespace

std::uint64_t graph_wavenet_feature_count(const GraphWaveNetConfig& c) {
  // The sum saturates, so a huge depth pins at the maximum and fails the memory test in
  // check_window_fit instead of wrapping to a small count.
  return saturating_add(saturating_mul(c.dilation_depth, 4), 3);
}

GraphResult<GraphWaveNetForecaster> new_graph_wavenet_forecaster(GraphWaveNetConfig config) {
  if (config.lookback == 0 || config.dilation_depth == 0 || config.hidden_size == 0 || config.epochs == 0)
    return graph_invalid("lookback, dilation_depth, hidden_size, and epochs must be positive");
  // Infinities and NaN fail the first test, and zero and negative rates fail the second.
  if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0))
    return graph_invalid("learning_rate must be positive");
  // Any ridge below 1e-8 is raised to it, but NaN is a mistake, not a small ridge.
  if (std::isnan(config.ridge)) return graph_invalid("ridge must be a number (got NaN)");
  GraphWaveNetForecaster model;
  model.config = std::move(config);
  return model;
}

GraphResult<std::vector<double>> graph_wavenet_features(const GraphWaveNetForecaster& model,
                                                        std::span<const std::vector<double>> window,
                                                        const CsrAdjacency& adjacency) {
  if (model.config.lookback == 0) return graph_invalid("lookback must be positive");
  // Only the config is read, so this also works on an unfitted model with any adjacency that has
  // at least as many nodes as a row.
  const WaveNetKernel kernel(model.config);
  return window_detail::window_features(kernel, model.config.backend, adjacency, window);
}

GraphResult<void> fit_graph_wavenet(GraphWaveNetForecaster& model, const GraphTemporalFrame& frame) {
  const GraphWaveNetConfig& c = model.config;
  // The extra 2D doubles enter the memory estimate as model parameters, and all of it is checked
  // before anything is allocated.
  OSTREL_TRY_VOID(window_detail::check_window_fit(frame, c.lookback, graph_wavenet_feature_count(c),
                                                  saturating_mul(c.dilation_depth, 2), "graph wavenet"));
  const WaveNetKernel kernel(c);
  // The fit row-normalises the frame's adjacency itself. The standardised rows it returns become
  // the history that forecast windows start from.
  OSTREL_TRY(auto fit, window_detail::fit_window_step_ridges(frame, c.ridge, c.backend, kernel));
  model.weights = std::move(fit.weights);
  model.intercepts.assign(frame.horizon, 0.0);
  model.node_ids = frame.node_ids;
  model.frequency = frame.frequency;
  model.horizon = frame.horizon;
  model.adjacency = std::move(fit.adjacency);
  model.history = std::move(fit.target.rows);
  model.target_mean = fit.target.mean;
  model.target_scale = fit.target.scale;
  return {};
}

GraphResult<void> check_graph_wavenet_shapes(const GraphWaveNetForecaster& m) {
  return window_detail::check_window_shapes(m.config.lookback, graph_wavenet_feature_count(m.config), m.weights,
                                            m.intercepts, m.history, m.adjacency);
}

GraphResult<std::vector<std::vector<double>>> predict_graph_wavenet(const GraphWaveNetForecaster& m,
                                                                    std::uint64_t steps) {
  if (steps == 0) return graph_invalid("prediction horizon must be positive");
  // This confirms only that a fit ran. check_graph_wavenet_shapes then confirms the sizes
  // predict_windows indexes with.
  if (m.weights.empty() || !m.adjacency) return std::unexpected(GraphForecastError::not_fit());
  OSTREL_TRY_VOID(check_graph_wavenet_shapes(m));
  const WaveNetKernel kernel(m.config);
  const window_detail::WindowModel view{m.weights, m.intercepts, m.history, *m.adjacency,
                                        m.target_mean, m.target_scale, m.config.backend};
  return window_detail::predict_windows(view, kernel, steps);
}

GraphResult<double> score_graph_wavenet(const GraphWaveNetForecaster& model,
                                        std::span<const std::vector<double>> actual) {
  // An empty actual asks for zero steps, so it returns the horizon error instead of a score.
  OSTREL_TRY(const auto forecast, predict_graph_wavenet(model, actual.size()));
  return window_detail::score_forecast_rows(forecast, actual);
}

std::string graph_model_backend_name(const GraphWaveNetForecaster& model) { return model.config.backend.selected; }

}  // namespace ostrel::graph_st
