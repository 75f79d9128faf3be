// The procedure GraphWaveNet and STAEformer share, over a model's feature
// kernel. Both feature functions read a window's rows and the diffusion of
// those rows only, and every window row is a history row, so each history
// row is diffused once (instead of once per window that holds it) and the
// kernels take row pointers into the standardised rows and their diffusions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/standardize.hpp"

namespace ostrel::graph_st::window_detail {

class FeatureKernel {
 public:
  virtual ~FeatureKernel() = default;
  virtual std::size_t width() const = 0;     // F
  virtual std::size_t lookback() const = 0;  // L
  // Vectors the model diffuses per window: the channel count of the
  // diffusion's workload gate.
  virtual std::uint64_t diffused_per_window() const = 0;
  // Features of nodes [begin, end) of the window whose L rows (oldest first)
  // are z[0..L) with diffusions d[0..L); node n's row starts at
  // out[(n - begin) * stride].
  virtual void features(const double* const* z, const double* const* d, std::size_t begin, std::size_t end,
                        double* out, std::size_t stride) const = 0;
};

// The fit's checks before anything is allocated: the frame, the length
// (H + L < T), finite targets, and the memory of the standardised and
// diffused rows, the window buffers, the normal equations and `extra`
// doubles of model parameters.
GraphResult<void> check_window_fit(const GraphTemporalFrame& frame, std::uint64_t lookback, std::uint64_t width,
                                   std::uint64_t extra, std::string_view model);

struct WindowReadouts {
  std::vector<std::vector<double>> weights;  // H readouts of F values
  StandardizedTarget target;
  CsrAdjacency adjacency;  // row-normalised
};

// Every window's features feed the normal equations of every step; each
// entry of them receives the windows in increasing order and, within a
// window, the nodes in order, whatever the thread count.
GraphResult<WindowReadouts> fit_window_step_ridges(const GraphTemporalFrame& frame, double ridge,
                                                   const ComputeBackendSelection& backend,
                                                   const FeatureKernel& kernel);

// The shapes both models need before a forecast (Serialization naming the
// member).
GraphResult<void> check_window_shapes(std::uint64_t lookback, std::uint64_t width,
                                      const std::vector<std::vector<double>>& weights,
                                      const std::vector<double>& intercepts,
                                      const std::vector<std::vector<double>>& history,
                                      const std::optional<CsrAdjacency>& adjacency);

struct WindowModel {
  const std::vector<std::vector<double>>& weights;
  const std::vector<double>& intercepts;
  const std::vector<std::vector<double>>& history;
  const CsrAdjacency& adjacency;
  double target_mean;
  double target_scale;
  const ComputeBackendSelection& backend;
};

// The forecast of a model whose shapes were checked: step s uses readout
// k = min(s, H - 1) on the window that ends k rows before the newest row of
// the history extended by the forecasts, so readout k always predicts k + 1
// rows after its window; steps beyond the fitted horizon feed forecasts
// back.
GraphResult<std::vector<std::vector<double>>> predict_windows(const WindowModel& model, const FeatureKernel& kernel,
                                                              std::uint64_t steps);

// Root mean squared error over the rows both tables have.
GraphResult<double> score_forecast_rows(std::span<const std::vector<double>> forecast,
                                        std::span<const std::vector<double>> actual);

// The kernel's features of one window given as rows (diffused here).
GraphResult<std::vector<double>> window_features(const FeatureKernel& kernel, const ComputeBackendSelection& backend,
                                                 const CsrAdjacency& adjacency,
                                                 std::span<const std::vector<double>> window);

}  // namespace ostrel::graph_st::window_detail
