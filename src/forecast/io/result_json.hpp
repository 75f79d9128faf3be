// The two JSON forms of a forecast result.
//
// Records form (written by forecast_result_to_json, read back by
// forecast_result_from_json): {"columns": [...], "records": [...]}, one flat
// record per prediction with a pair of columns per interval level, named by
// the level's label ("prediction_lower_p80", "prediction_upper_0_975"), and
// the present detail members. Pretty text with every object's members in
// ascending name order; the column list gives the logical order.
//
// Struct form (read by forecast_result_from_json): the ForecastResult record
// of forecast/io/records.hpp, read from a value tree. Only this form brings
// details back; the records form keeps six decimals of a level that is not a
// whole percentage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast {

// "series_id", "timestamp", "horizon", "model", "prediction", then per
// distinct level (ascending, levels closer than 1e-12 taken as one) the
// lower and upper columns, then the six detail columns when the result has
// a detail.
std::vector<std::string> forecast_result_columns(const ForecastResult& result);

// p followed by the whole percentage (at least two digits) when 100 * level
// is within 1e-9 of an integer, else the level with six decimals, trailing
// zeros and point dropped and the point written as an underscore.
std::string interval_level_label(double level);

// The records object as a value tree (members sorted); when two intervals of
// a prediction share a label, the later (higher) one supplies the values.
common::json::Value forecast_result_records(const ForecastResult& result);

// The records text. Refuses a result with two distinct levels whose labels
// would read back as one level (or a label that reads back outside (0, 1)),
// naming both levels: such a text would drop an interval or fail to load.
CoreResult<std::string> forecast_result_to_json(const ForecastResult& result);

// Either form, chosen by whether the top-level value is an object whose
// "records" member is an array. JSON faults and struct-form shape errors are
// Serialization errors; everything else is InvalidInput.
CoreResult<ForecastResult> forecast_result_from_json(std::string_view text);

// A member of a record that must be a finite number: "forecast JSON missing
// {}" for an absent or non-number member, "forecast JSON {} must be finite".
CoreResult<double> read_record_number(const common::json::Value& record, std::string_view name);

}  // namespace ostrel::forecast
