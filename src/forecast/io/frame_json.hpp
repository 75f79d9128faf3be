// The JSON text of a forecast frame and the metadata description.
//
// The stored form is the frame record of forecast/io/records.hpp: rows (each
// with series_id, timestamp as key text, target and covariates, a missing
// value written null), frequency and metadata. Any document that holds a
// frame or rows (a fitted state, a seasonal artifact) declares the member as
// ForecastFrame / ForecastRow and so reads and writes it the same way: null
// targets and covariates read back as NaN, timestamps only in the key-text
// form, and nothing is sorted or validated on reading (a frame read back is
// as valid as the frame that was written).
#pragma once

#include <string>
#include <string_view>

#include "common/json/error.hpp"
#include "common/json/fwd.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"
#include "forecast/data/frame.hpp"

namespace ostrel::forecast {

common::Result<ForecastFrame, common::json::JsonError> read_forecast_frame_json(std::string_view text);
std::string write_forecast_frame_json(const ForecastFrame& frame,
                                      common::json::Layout layout = common::json::Layout::Compact);

// The thirteen-member description (members in ascending name order):
// the flags, frequency, the role lists, is_panel, n_rows, the column names
// and the series ids.
common::json::Value frame_metadata_value(const ForecastFrame& frame);
// Its two-space pretty text.
std::string frame_metadata_json(const ForecastFrame& frame);

}  // namespace ostrel::forecast
