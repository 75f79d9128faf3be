// The kriging forecaster: every series is forecast, flat over the horizon,
// by the ordinary-kriging estimate at its coordinate from the cutoff values
// of all other series (leave one series out). It is a cross-sectional
// interpolator of the panel's cutoff level, not a time-series model, and is
// called directly by its Python class rather than through CandidateForecaster.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "spatial/kriging/config.hpp"

namespace ostrel::forecast {

inline constexpr std::string_view kKrigingModelName = "kriging";

using SeriesCoordinates = std::map<std::string, std::pair<double, double>>;

struct KrigingFit {
  ForecastFrame frame;
  std::map<std::string, double> last_value_by_series;
};

struct KrigingForecaster {
  SeriesCoordinates coordinates;
  spatial::kriging::KrigingConfig config;
  accelerator::BackendSelection backend;
  std::optional<KrigingFit> fitted;

  // On failure the previous fitted state stays.
  CoreResult<void> fit(const ForecastFrame& frame);
  // Point predictions only: each series' leave-one-out estimate at steps
  // 1..horizon after the common cutoff.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const;
  // Configuration only; the same before and after a fit.
  common::json::Value metadata_json() const;
};

// Checks in order: the configuration, the backend (its display text), an
// empty map, then the first series (ascending id) with a non-finite x or y.
// Every failure is an argument error carrying the message alone.
CoreResult<KrigingForecaster> new_kriging_forecaster(SeriesCoordinates coordinates,
                                                     const spatial::kriging::KrigingConfig& config,
                                                     std::optional<std::string_view> backend_name);

// Every series of `frame` must end at the first series' cutoff; a frame
// without rows passes. `model` names the caller in the message.
CoreResult<void> check_common_cutoff(const ForecastFrame& frame, std::string_view model);

// A kriging failure as this layer's error (same text).
boosting::CoreError kriging_core_error(const spatial::SpatialError& error);

// The member "variogram" style object of a kriging configuration, shared by
// both kriging forecasters' metadata.
std::vector<common::json::Value::Member> kriging_config_members(const spatial::kriging::KrigingConfig& config);

}  // namespace ostrel::forecast
