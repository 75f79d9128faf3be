/*
 * Validates a panel configuration in a fixed order and replaces its quantiles with their normal
 * form. It also converts the Python option texts to enum values and names each enum value for the
 * stored form. Validation changes only `quantiles`, and only after every earlier check has passed.
 * The Fourier-order memory checks come last.
 */
#include "neural/forecasting/neural_panel/config.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "common/memory.hpp"

namespace ostrel::neural {

// For example, {0.9, 0.1, 0.1} gives the texts "0.100000000000", "0.500000000000" and
// "0.900000000000", and so returns [0.1, 0.5, 0.9]. An empty input returns [0.5].
NeuralResult<std::vector<double>> normalize_panel_quantiles(const std::vector<double>& quantiles) {
  for (double q : quantiles)
    if (!std::isfinite(q) || !(q > 0.0 && q < 1.0)) return neural_invalid("quantiles must be finite values in (0, 1)");
  // Levels are compared at 12 decimals: the texts order and unify them (for
  // values in [0, 1] text order is numeric order).
  std::set<std::string> texts;
  for (double q : quantiles) texts.insert(fmt::format("{:.12f}", q));
  texts.insert(fmt::format("{:.12f}", 0.5));
  std::vector<double> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    double v = 0.0;
    // The text comes from the fmt call above, so it always has the fixed-point form being parsed.
    std::from_chars(t.data(), t.data() + t.size(), v);
    out.push_back(v);
  }
  return out;
}

NeuralResult<void> validate_neural_panel_config(NeuralPanelConfig& c) {
  if (c.n_forecasts == 0) return neural_invalid("n_forecasts must be positive");
  if (!(c.changepoints_range > 0.0 && c.changepoints_range <= 1.0))
    return neural_invalid("changepoints_range must be in (0, 1]");
  if (!std::isfinite(c.local_l2) || c.local_l2 < 0.0) return neural_invalid("local_l2 must be finite and non-negative");
  if (c.epochs == 0) return neural_invalid("epochs must be positive");
  if (!std::isfinite(c.learning_rate) || !(c.learning_rate > 0.0))
    return neural_invalid("learning_rate must be finite and positive");
  if (!std::isfinite(c.weight_decay) || c.weight_decay < 0.0)
    return neural_invalid("weight_decay must be finite and non-negative");
  // Only zero widths are refused; an empty layer list passes.
  for (const auto* layers : {&c.ar_layers, &c.lagged_reg_layers})
    for (std::uint64_t w : *layers)
      if (w == 0) return neural_invalid("network layer sizes must be positive");
  for (const auto& [name, s] : c.custom_seasonalities) {
    if (name.empty()) return neural_invalid("custom seasonality names must not be empty");
    if (!std::isfinite(s.period) || !(s.period > 0.0) || s.order == 0)
      return neural_invalid(fmt::format("custom seasonality '{}' must have positive period and order", name));
  }
  for (const auto& [name, condition] : c.custom_seasonality_conditions) {
    if (name.empty()) return neural_invalid("custom seasonality condition names must not be empty");
    // A condition left unset is allowed; only a present but empty name is refused.
    if (condition && condition->empty())
      return neural_invalid(fmt::format("custom seasonality '{}' condition name must not be empty", name));
  }
  for (const auto& [name, lags] : c.lagged_regressors)
    if (name.empty() || lags == 0) return neural_invalid("lagged regressors require non-empty names and positive lags");
  // If any earlier check fails, c.quantiles is left as it was given.
  OSTREL_TRY(auto normal, normalize_panel_quantiles(c.quantiles));
  c.quantiles = std::move(normal);
  // Each Fourier order adds a sine and a cosine feature column (its spec,
  // name and weights): refuse orders whose columns cannot be held.
  constexpr std::uint64_t kFeatureBytes = 512;
  const std::pair<std::string_view, std::uint64_t> orders[] = {{"daily_fourier_order", c.daily_fourier_order},
                                                               {"weekly_fourier_order", c.weekly_fourier_order},
                                                               {"yearly_fourier_order", c.yearly_fourier_order}};
  for (const auto& [name, order] : orders)
    if (order > (std::uint64_t{1} << 60) || !common::fits_in_memory(2 * order, kFeatureBytes))
      return neural_invalid(fmt::format("{} {} needs more memory than this machine has", name, order));
  for (const auto& [name, s] : c.custom_seasonalities)
    if (s.order > (std::uint64_t{1} << 60) || !common::fits_in_memory(2 * s.order, kFeatureBytes))
      return neural_invalid(
          fmt::format("custom seasonality '{}' order {} needs more memory than this machine has", name, s.order));
  return {};
}

namespace {

std::string unknown(std::string_view what, std::string_view text) {
  return fmt::format("unknown NeuralPanel {} {}", what, boosting::quoted_text(text));
}

}  // namespace

NeuralResult<PanelTrend> parse_panel_trend(std::string_view t) {
  // Each parser accepts only the exact texts listed; some modes have two accepted spellings.
  if (t == "off" || t == "none") return PanelTrend::Off;
  if (t == "linear" || t == "piecewise_linear") return PanelTrend::PiecewiseLinear;
  return neural_invalid(unknown("trend mode", t));
}

NeuralResult<PanelComponentMode> parse_panel_component_mode(std::string_view t) {
  if (t == "additive") return PanelComponentMode::Additive;
  if (t == "multiplicative") return PanelComponentMode::Multiplicative;
  return neural_invalid(unknown("component mode", t));
}

NeuralResult<GlobalLocalMode> parse_global_local_mode(std::string_view t) {
  if (t == "global") return GlobalLocalMode::Global;
  if (t == "local") return GlobalLocalMode::Local;
  if (t == "glocal") return GlobalLocalMode::Glocal;
  return neural_invalid(unknown("global/local mode", t));
}

NeuralResult<PanelLoss> parse_panel_loss(std::string_view t) {
  if (t == "smooth_l1" || t == "huber") return PanelLoss::SmoothL1;
  if (t == "mse" || t == "l2") return PanelLoss::Mse;
  if (t == "mae" || t == "l1") return PanelLoss::Mae;
  if (t == "pinball" || t == "quantile") return PanelLoss::Pinball;
  return neural_invalid(unknown("loss", t));
}

// Any value other than Off is named PiecewiseLinear.
std::string_view panel_trend_name(PanelTrend v) { return v == PanelTrend::Off ? "Off" : "PiecewiseLinear"; }
std::string_view panel_component_mode_name(PanelComponentMode v) {
  return v == PanelComponentMode::Additive ? "Additive" : "Multiplicative";
}
std::string_view global_local_mode_name(GlobalLocalMode v) {
  switch (v) {
    case GlobalLocalMode::Global: return "Global";
    case GlobalLocalMode::Local: return "Local";
    case GlobalLocalMode::Glocal: return "Glocal";
  }
  // Reached only for a value outside the enumerators.
  return "Global";
}
std::string_view panel_loss_name(PanelLoss v) {
  switch (v) {
    case PanelLoss::SmoothL1: return "SmoothL1";
    case PanelLoss::Mse: return "Mse";
    case PanelLoss::Mae: return "Mae";
    case PanelLoss::Pinball: return "Pinball";
  }
  return "SmoothL1";
}

}  // namespace ostrel::neural
