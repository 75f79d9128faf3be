// The saved form of a piecewise-linear seasonal forecaster: one compact JSON
// text {"kind": "ostrel_piecewise_linear_seasonal", "schema_version": 1,
// "model": {"config": ..., "fitted": ... or null}}. Loading reads it with the
// strict record readers, then checks kind, version, the configuration and the
// fitted state, in that order; writing runs the same checks first, so every
// text written loads again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "boosting/error.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/forecaster.hpp"

namespace ostrel::forecast {

inline constexpr std::string_view kPiecewiseLinearSeasonalArtifactKind = "ostrel_piecewise_linear_seasonal";
inline constexpr std::uint32_t kPiecewiseLinearSeasonalSchemaVersion = 1;

// The envelope as read; the readers accept any kind and version.
struct PiecewiseLinearSeasonalArtifact {
  std::string kind;
  std::uint32_t schema_version = 0;
  PiecewiseLinearSeasonalForecaster model;
};

// The configuration alone as a compact JSON object (49 keys in declaration
// order, absent optional members as null).
std::string serialize_piecewise_linear_seasonal_config(const PiecewiseLinearSeasonalConfig& config);

boosting::CoreResult<std::string> piecewise_linear_seasonal_artifact_to_json(
    const PiecewiseLinearSeasonalForecaster& forecaster);

// A reading failure is InvalidInput "failed to parse piecewise linear
// seasonal artifact: <message> at line L column C".
boosting::CoreResult<PiecewiseLinearSeasonalForecaster> load_piecewise_linear_seasonal_artifact(std::string_view text);

}  // namespace ostrel::forecast
