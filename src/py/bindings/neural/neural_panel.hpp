// NeuralPanelForecaster from Python: the class, and its 29 constructor
// arguments turned into one NeuralPanelConfig.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "neural/forecasting/neural_panel/forecaster.hpp"
#include "py/bindings/neural/common.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py::neural_bindings {

namespace nn = ostrel::neural;

struct NeuralPanelForecasterClass : PyClass<NeuralPanelForecasterClass, nn::NeuralPanelForecaster> {
  static constexpr const char* name = "NeuralPanelForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "NeuralPanelForecaster(n_lags=8, n_forecasts=1, quantiles=None, trend=\"piecewise_linear\", "
      "n_changepoints=10, changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, "
      "yearly_fourier_order=0, custom_seasonalities=None, seasonality_mode=\"additive\", events=None, "
      "event_mode=\"additive\", future_regressors=None, lagged_regressors=None, ar_layers=None, "
      "lagged_reg_layers=None, trend_mode=\"global\", seasonality_global_local=\"global\", "
      "event_global_local=\"global\", regressor_global_local=\"global\", local_l2=0.0, seed=0, "
      "loss=\"smooth_l1\", epochs=80, learning_rate=0.01, weight_decay=0.0, newer_sample_weight=False, "
      "backend=None)\n--\n\n"
      "A forecaster over a panel of series: piecewise-linear trend, Fourier seasonalities, events and\n"
      "regressors, with small autoregressive and lagged-regressor networks. Counts, orders, lags, layer\n"
      "widths, seed and epochs are unsigned 64-bit integers; event integers are signed 32-bit; every\n"
      "quantile level is finite and strictly between 0 and 1 (0.5 is always added).\n"
      "One scaler, fitted on the targets of all series together, standardises every series, so a\n"
      "panel whose series differ in scale by orders of magnitude forecasts poorly: divide each series\n"
      "by its own scale (e.g. its mean absolute value) before fit and multiply its forecasts back.";
  static PyResult<nn::NeuralPanelForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The constructor arguments as converted, in signature order.
using SeasonalityTuple = std::tuple<std::string, double, std::uint64_t, std::optional<std::string>>;

struct PanelArguments {
  std::uint64_t n_lags = 0, n_forecasts = 0;
  std::optional<std::vector<double>> quantiles;
  std::string trend;
  std::uint64_t n_changepoints = 0;
  double changepoints_range = 0.0;
  std::uint64_t daily_fourier_order = 0, weekly_fourier_order = 0, yearly_fourier_order = 0;
  std::optional<std::vector<SeasonalityTuple>> custom_seasonalities;
  std::string seasonality_mode;
  std::optional<std::map<std::string, std::vector<std::int32_t>>> events;
  std::string event_mode;
  std::optional<std::map<std::string, std::string>> future_regressors;
  std::optional<std::map<std::string, std::uint64_t>> lagged_regressors;
  std::optional<std::vector<std::uint64_t>> ar_layers, lagged_reg_layers;
  std::string trend_mode, seasonality_global_local, event_global_local, regressor_global_local;
  double local_l2 = 0.0;
  std::uint64_t seed = 0;
  std::string loss;
  std::uint64_t epochs = 0;
  double learning_rate = 0.0, weight_decay = 0.0;
  bool newer_sample_weight = false;
  std::optional<std::string> backend;
};

// Converts the 29 arguments in signature order; the first failure is the
// error (a TypeError names its parameter).
PyResult<PanelArguments> convert_panel_arguments(Args& a);

// Mode words, then the backend; the first failure is the error.
PyResult<nn::PanelComponentMode> parse_panel_component_mode(const std::string& text);
PyResult<nn::GlobalLocalMode> parse_global_local_mode(const std::string& text);
PyResult<nn::PanelLoss> parse_panel_loss(const std::string& text);
PyResult<std::map<std::string, nn::PanelComponentMode>> parse_future_regressor_modes(
    const std::map<std::string, std::string>& modes);
PyResult<nn::NeuralPanelConfig> build_neural_panel_config(PanelArguments&& args);

// The covariates by (series id, timestamp) of the rows of a validated frame
// that a forecast of `horizon` steps from `model` can read (every other row
// would change nothing); built with the lock held.
nn::KnownFutureCovariates known_future_window(const nn::NeuralPanelForecaster& model,
                                              const forecast::ForecastFrame& frame, std::uint64_t horizon);

}  // namespace ostrel::py::neural_bindings
