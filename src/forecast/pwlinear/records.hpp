// JSON declarations of the piecewise-linear seasonal records, each declared
// once for the record engine (common/json/describe.hpp): every record reads
// as an object or as an array in declaration order, optional members may be
// absent or null, enumerations are a variant name or {"Name": null}.
//
// The configuration keeps the strict kinds (a null real is a type error);
// the fitted records read null back as NaN wherever the writer may have
// written a non-finite number (series numbers, lists, covariance, regressor
// statistics; frame targets and covariates through the frame record).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json/fwd.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/config.hpp"
#include "forecast/pwlinear/fitted.hpp"
#include "forecast/pwlinear/forecaster.hpp"

namespace ostrel::common::json {
class Reader;
}

namespace ostrel::forecast {

namespace json = common::json;

// Step maps: an object whose keys are the steps in decimal, in numeric order.
const json::TypeOps& json_codec(const PiecewiseStepMap*);

const json::EnumDesc& json_enum(const PiecewiseLinearGrowth*);
const json::EnumDesc& json_enum(const ComponentMode*);
const json::EnumDesc& json_enum(const PiecewiseLinearFitLoss*);
const json::EnumDesc& json_enum(const PiecewiseLinearAutoToggle*);
const json::EnumDesc& json_enum(const PiecewiseLinearNoise*);

const json::RecordDesc& json_record(const PiecewiseLinearSeasonality*);
const json::RecordDesc& json_record(const PiecewiseLinearEvent*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalConfig*);
const json::RecordDesc& json_record(const PiecewiseLinearRegressorStats*);
const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalSeries*);
const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalState*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalForecaster*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalArtifact*);

// The configuration member at the key, by exact bytes: its position 0..48
// in declaration order, or none for a key the reader skips.
std::optional<std::size_t> identify_piecewise_linear_seasonal_config_key(std::string_view key);

// Readers at a JSON reader's position, for hand-written codecs of records
// that embed these values; they throw the reader's failure like every
// engine reader.
PiecewiseLinearSeasonalConfig read_piecewise_linear_seasonal_config(json::Reader& r);
PiecewiseLinearGrowth deserialize_growth(json::Reader& r);
ComponentMode deserialize_component_mode(json::Reader& r);
PiecewiseLinearFitLoss deserialize_fit_loss(json::Reader& r);
PiecewiseLinearAutoToggle deserialize_regressor_standardization(json::Reader& r);
PiecewiseLinearNoise deserialize_trend_uncertainty_policy(json::Reader& r);

}  // namespace ostrel::forecast

OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearSeasonalConfig);
OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearSeasonality);
OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearEvent);
OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearRegressorStats);
OSTREL_JSON_EXTERN(ostrel::forecast::FittedPiecewiseLinearSeasonalSeries);
OSTREL_JSON_EXTERN(ostrel::forecast::FittedPiecewiseLinearSeasonalState);
OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearSeasonalForecaster);
OSTREL_JSON_EXTERN(ostrel::forecast::PiecewiseLinearSeasonalArtifact);
