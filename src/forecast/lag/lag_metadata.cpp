// Metadata of the lag forecaster: configuration always, training size and
// the booster's own metadata once fitted. Value-tree objects keep their keys
// in ascending order at every level and write non-finite numbers as null.
#include <fmt/format.h>

#include "boosting/io/records.hpp"
#include "common/json/json.hpp"
#include "forecast/lag/lag_forecaster.hpp"

namespace ostrel::forecast {

// Builds the forecaster's metadata object. The configuration keys are written whether or not the
// forecaster is fitted. training_rows, series_count and native_model_metadata are added only once
// fitted() holds a state.
common::json::Value lag_forecaster_metadata(const OstrelLagForecaster& f) {
  namespace json = common::json;
  std::vector<json::Value::Member> members;
  members.emplace_back("backend", json::to_value(f.backend()));
  members.emplace_back("booster_config", json::to_value(f.training()));
  // Feature names are written as an array of strings, in the order the builder returns them.
  members.emplace_back("feature_names", json::Value::array_of(f.builder().feature_names(), [](const std::string& s) {
                         return json::Value::string(s);
                       }));
  members.emplace_back("lag_config", lag_feature_config_json(f.builder().config()));
  members.emplace_back("model", json::Value::string("ostrel_lag"));
  // Names the sample weighting. A recency half_life of 7 gives exponential_recency_half_life_7;
  // without recency the text is uniform.
  members.emplace_back("sample_weight_mode",
                       json::Value::string(f.recency() ? fmt::format("exponential_recency_half_life_{}",
                                                                     f.recency()->half_life)
                                                       : std::string("uniform")));
  members.emplace_back("target_mode", json::Value::string(lag_target_mode_text(f.target_mode())));
  if (const auto& fitted = f.fitted()) {
    members.emplace_back("training_rows", json::Value::pos_int(f.training_rows()));
    // series_count is the number of stored series histories.
    members.emplace_back("series_count", json::Value::pos_int(fitted->histories.size()));
    members.emplace_back("native_model_metadata",
                         fitted->model.metadata ? json::to_value(*fitted->model.metadata) : json::Value::null());
  }
  return json::Value::object(std::move(members));
}

common::json::Value OstrelLagForecaster::metadata_json() const { return lag_forecaster_metadata(*this); }

}  // namespace ostrel::forecast
