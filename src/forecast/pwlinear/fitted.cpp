// A fitted state that comes from a file is checked before anything indexes
// it: prediction walks the coefficients and the covariance by the feature
// layout of the configuration and looks up every regressor's statistics, so
// a record that disagrees with its configuration is refused here instead of
// being read out of bounds later.
#include "forecast/pwlinear/fitted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "forecast/pwlinear/design.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

// Checks one series against the configuration in a fixed order and returns the first mismatch. The
// expected feature count p comes from the configuration and this series' own changepoint count, so
// series with different changepoint counts expect different p.
CoreResult<void> validate_fitted_series(const PiecewiseLinearSeasonalConfig& config, const std::string& id,
                                        const FittedPiecewiseLinearSeasonalSeries& s) {
  // Equal timestamps pass. Only a start that is later than the last timestamp is refused.
  if (s.start_timestamp > s.last_timestamp)
    return invalid_input(
        fmt::format("fitted piecewise linear seasonal series {} start_timestamp must not be after last_timestamp", id));
  for (std::size_t i = 0; i < s.changepoints.size(); ++i) {
    const double c = s.changepoints[i];
    // Neighbours may be equal, so the order is non-strict. For example {1, 1, 3} passes while {1,
    // 0.5} fails, and a NaN or infinity fails the isfinite test.
    if (!std::isfinite(c) || (i > 0 && c < s.changepoints[i - 1]))
      return invalid_input(
          fmt::format("fitted piecewise linear seasonal series {} changepoints must be finite and ascending", id));
  }
  const std::uint64_t p = piecewise_seasonal_feature_count(config, s.changepoints.size());
  if (s.feature_count != p)
    return invalid_input(fmt::format(
        "fitted piecewise linear seasonal series {} feature_count {} does not match the {} features of its configuration",
        id, s.feature_count, p));
  if (s.coefficients.size() != p)
    return invalid_input(fmt::format(
        "fitted piecewise linear seasonal series {} has {} coefficients but its configuration has {} features", id,
        s.coefficients.size(), p));
  // An empty covariance passes, meaning it was not computed. Otherwise it must have p rows, each
  // of length p; prediction reads it as a p by p matrix.
  if (!s.coefficient_covariance.empty()) {
    const bool square = s.coefficient_covariance.size() == p &&
                        std::all_of(s.coefficient_covariance.begin(), s.coefficient_covariance.end(),
                                    [p](const std::vector<double>& row) { return row.size() == p; });
    if (!square)
      return invalid_input(fmt::format(
          "fitted piecewise linear seasonal series {} coefficient_covariance must be empty or {} by {}", id, p, p));
  }
  // Only regressors named by the configuration are required. Statistics for other names in the
  // record are neither checked nor refused.
  for (const std::string& name : config.extra_regressors)
    if (!s.regressor_stats.contains(name))
      return invalid_input(fmt::format(
          "fitted piecewise linear seasonal series {} has no regressor statistics for extra regressor {}", id, name));
  return {};
}

}  // namespace

// Series are checked in ascending id order, so the same bad record always yields the same error.
// Anchors are checked only after every series passes, and an anchor whose id has no fitted series
// fails.
CoreResult<void> validate_fitted_piecewise_linear_seasonal_state(const PiecewiseLinearSeasonalConfig& config,
                                                                const FittedPiecewiseLinearSeasonalState& state) {
  for (const auto& [id, series] : state.series) OSTREL_TRY_VOID(validate_fitted_series(config, id, series));
  for (const auto& [id, anchor] : state.anchor_timestamp_by_series)
    if (!state.series.contains(id))
      return invalid_input(fmt::format("piecewise linear seasonal anchor timestamp names unfitted series {}", id));
  return {};
}

}  // namespace ostrel::forecast
