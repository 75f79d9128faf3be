// The neural panel forecaster's hyper-parameters, their validation and the
// quantile normal form, the option texts of the Python constructor, and the
// two records that describe an engineered future feature column.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

enum class PanelTrend : std::uint8_t { Off, PiecewiseLinear };
enum class PanelComponentMode : std::uint8_t { Additive, Multiplicative };
enum class GlobalLocalMode : std::uint8_t { Global, Local, Glocal };
enum class PanelLoss : std::uint8_t { SmoothL1, Mse, Mae, Pinball };

struct CustomSeasonality {
  double period = 0.0;  // hours
  std::uint64_t order = 0;
  bool operator==(const CustomSeasonality&) const = default;
};

// Fields in declaration order (the order of the stored form).
struct NeuralPanelConfig {
  std::uint64_t n_lags = 8;
  std::uint64_t n_forecasts = 1;
  std::vector<double> quantiles{0.5};
  PanelTrend trend = PanelTrend::PiecewiseLinear;
  std::uint64_t n_changepoints = 10;
  double changepoints_range = 0.8;
  std::uint64_t daily_fourier_order = 0;
  std::uint64_t weekly_fourier_order = 0;
  std::uint64_t yearly_fourier_order = 0;
  std::map<std::string, CustomSeasonality> custom_seasonalities;
  std::map<std::string, std::optional<std::string>> custom_seasonality_conditions;
  PanelComponentMode seasonality_mode = PanelComponentMode::Additive;
  std::map<std::string, std::vector<std::int32_t>> events;
  PanelComponentMode event_mode = PanelComponentMode::Additive;
  std::map<std::string, PanelComponentMode> future_regressors;
  std::map<std::string, std::uint64_t> lagged_regressors;
  std::vector<std::uint64_t> ar_layers;
  std::vector<std::uint64_t> lagged_reg_layers;
  GlobalLocalMode trend_mode = GlobalLocalMode::Global;
  GlobalLocalMode seasonality_global_local = GlobalLocalMode::Global;
  GlobalLocalMode event_global_local = GlobalLocalMode::Global;
  GlobalLocalMode regressor_global_local = GlobalLocalMode::Global;
  double local_l2 = 0.0;
  std::uint64_t seed = 0;
  PanelLoss loss = PanelLoss::SmoothL1;
  std::uint64_t epochs = 80;
  double learning_rate = 0.01;
  double weight_decay = 0.0;
  bool newer_sample_weight = false;
  accelerator::BackendSelection backend = accelerator::auto_backend_selection();

  bool operator==(const NeuralPanelConfig&) const = default;
};

// Refuses bad values in the documented order (the first failure is the
// error) and, on success, replaces `quantiles` by its normal form.
NeuralResult<void> validate_neural_panel_config(NeuralPanelConfig& config);

// Ascending, unique at 12 decimals, always holding 0.5; each level is the
// given one rounded to 12 decimals.
NeuralResult<std::vector<double>> normalize_panel_quantiles(const std::vector<double>& quantiles);

// The option texts of the Python constructor, matched byte for byte. A
// refusal is an InvalidArgument whose message ("unknown NeuralPanel ... " and
// the quoted text) the binding raises alone, as ValueError.
NeuralResult<PanelTrend> parse_panel_trend(std::string_view text);
NeuralResult<PanelComponentMode> parse_panel_component_mode(std::string_view text);
NeuralResult<GlobalLocalMode> parse_global_local_mode(std::string_view text);
NeuralResult<PanelLoss> parse_panel_loss(std::string_view text);

// The variant names of the stored form.
std::string_view panel_trend_name(PanelTrend v);
std::string_view panel_component_mode_name(PanelComponentMode v);
std::string_view global_local_mode_name(GlobalLocalMode v);
std::string_view panel_loss_name(PanelLoss v);

// The period a seasonal column repeats over: Daily (24 h), Weekly (168 h),
// Yearly (8766 h) or a custom period in hours.
struct SeasonalityBasis {
  enum class Kind : std::uint8_t { Daily, Weekly, Yearly, Custom };
  Kind kind = Kind::Daily;
  double period = 0.0;  // Custom only
  bool operator==(const SeasonalityBasis&) const = default;
};

// One engineered future feature column.
struct FutureFeatureSpec {
  enum class Kind : std::uint8_t { Seasonality, Event, Regressor };
  Kind kind = Kind::Seasonality;
  std::string name;
  // Seasonality only.
  SeasonalityBasis basis;
  std::uint64_t harmonic = 0;
  bool is_cosine = false;
  std::optional<std::string> condition_name;
  // Every kind.
  PanelComponentMode component_mode = PanelComponentMode::Additive;
  GlobalLocalMode global_local_mode = GlobalLocalMode::Global;

  bool operator==(const FutureFeatureSpec&) const = default;
};

}  // namespace ostrel::neural
