// How a forecast frame becomes what the neural panel fit learns from: the
// engineered future feature columns (seasonal terms, events, future
// regressors) with their value rules at training rows and at future steps,
// and the fixed-length training windows of every series.
//
// The design values each row's columns once, the first time a window
// covers it, and keeps one row-major matrix per series; a window is a
// (series, start) pair into it. Rows are valued in the order the windows
// reach them, so the first failure is the one a window-by-window walk meets.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/neural_panel/config.hpp"

namespace ostrel::neural {

// The column list: built-in seasonalities (daily, weekly, yearly; sine then
// cosine per harmonic), custom seasonalities by name, events by name (one
// column per offset, in list order), then future regressors by name.
std::vector<FutureFeatureSpec> build_feature_specs(const NeuralPanelConfig& config);
std::vector<std::string> feature_spec_names(std::span<const FutureFeatureSpec> specs);

// (phase in hours, period in hours) of a timestamp for a basis.
std::pair<double, double> seasonality_phase_hours(const SeasonalityBasis& basis, const common::DateTime& t);

// The term times its condition covariate (looked up in `first`, then in
// `second`), or the term unchanged when the column has no condition.
NeuralResult<double> apply_seasonality_condition(
    const FutureFeatureSpec& spec, double term, const forecast::Covariates* first, const forecast::Covariates* second,
    const std::map<std::string, std::optional<std::string>>& conditions);

// A column's value at a training row.
NeuralResult<double> evaluate_spec_at_row(const FutureFeatureSpec& spec, const forecast::ForecastRow& row,
                                          const NeuralPanelConfig& config);

// A column's value at a future step, from the step's known-future
// covariates and the series' static covariates.
NeuralResult<double> evaluate_spec_at_step(
    const FutureFeatureSpec& spec, const common::DateTime& timestamp, const forecast::Covariates* known,
    const forecast::Covariates* statics, const std::map<std::string, std::optional<std::string>>& conditions);

// One training window: n_lags + n_forecasts consecutive rows of a series.
struct PanelWindow {
  std::size_t series = 0;  // position in PanelDesign::series
  std::size_t start = 0;   // row position of the window's first row
};

struct PanelSeriesDesign {
  std::string series_id;
  std::vector<const forecast::ForecastRow*> rows;  // frame order
  std::vector<double> targets;                     // raw, one per row
  // Row-major rows x columns; rows no window covers stay 0.
  std::vector<double> features;
  // Per lagged regressor (ascending name) its raw value at every row; rows
  // no lag run covers stay 0.
  std::vector<std::vector<double>> lagged;
  std::size_t first_window = 0;  // start of the first window
  std::size_t window_count = 0;
  std::vector<double> target_tail;  // raw targets of the last max(n_lags, 1) rows
};

struct PanelDesign {
  std::vector<PanelWindow> windows;  // series by series, starts ascending
  std::vector<std::string> feature_names;
  std::vector<FutureFeatureSpec> specs;
  std::vector<std::string> series_ids;
  std::vector<PanelSeriesDesign> series;  // in series_ids order
  std::size_t n_lags = 0;
  std::size_t n_forecasts = 0;
  std::vector<std::pair<std::string, std::size_t>> lagged_regressors;  // name, lag count

  std::size_t columns() const { return specs.size(); }
  // The feature row of window row r (0 .. L - 1).
  std::span<const double> feature_row(const PanelWindow& w, std::size_t r) const {
    const auto& s = series[w.series];
    return {s.features.data() + (w.start + r) * specs.size(), specs.size()};
  }
};

// Covariates constant within each series, held once per series instead of
// in every row: each row reads them as if they stood among its own
// covariates. `values` is series x names, the series in frame order.
struct SeriesConstantCovariates {
  std::vector<std::string> names;  // ascending
  std::vector<double> values;

  // Position of a name in `names`, or nullopt.
  std::optional<std::size_t> find(std::string_view name) const;
  double at(std::size_t series, std::size_t k) const { return values[series * names.size() + k]; }
};

// Validates a copy of the configuration, builds the columns and cuts every
// series into windows (one task per block of series on the pool; the first
// failing series in series order is the error). A lagged regressor with more
// lags than n_lags skips the windows whose run would start before the
// series' first row. Future regressors among `constants` take their values
// from there; they must be finite, no row may hold a covariate of the same
// name, and no lagged regressor or seasonality condition may read them.
NeuralResult<PanelDesign> build_panel_design(const forecast::ForecastFrame& frame, const NeuralPanelConfig& config,
                                             const SeriesConstantCovariates* constants = nullptr);

// The concatenation, over the lagged regressors in ascending name order, of
// the last c values of that regressor's list (c its lag count; the whole
// list when shorter; nothing when the map lacks it).
std::vector<double> lagged_regressor_input_row(const NeuralPanelConfig& config,
                                               const std::map<std::string, std::vector<double>>& runs);

// "missing required covariate '{}' for series {} at {}".
std::string missing_covariate_message(std::string_view name, const forecast::ForecastRow& row);
// "covariate '{}' has a missing (NaN) value for series {} at {}": a missing
// value of a covariate the model uses is refused at fit time rather than
// carried into NaN weights or forecasts.
std::string nan_covariate_message(std::string_view name, const forecast::ForecastRow& row);

}  // namespace ostrel::neural
