/*
 * Builds score rows for the three scopes and writes a row as a JSON object. An overall row has
 * neither a series nor a horizon, and the other two factories each set just one of these fields.
 */
#include "forecast/auto/score_rows.hpp"

namespace ostrel::forecast {

ExpertScoreRow expert_score_overall(std::string_view expert, std::string_view metric, double value) {
  return ExpertScoreRow{std::string(expert), std::nullopt, std::nullopt, std::string(metric), value};
}

ExpertScoreRow expert_score_for_horizon(std::string_view expert, std::uint64_t horizon, std::string_view metric,
                                        double value) {
  return ExpertScoreRow{std::string(expert), std::nullopt, horizon, std::string(metric), value};
}

ExpertScoreRow expert_score_for_series(std::string_view expert, std::string_view series_id, std::string_view metric,
                                       double value) {
  return ExpertScoreRow{std::string(expert), std::string(series_id), std::nullopt, std::string(metric), value};
}

common::json::Value expert_score_row_to_json(const ExpertScoreRow& row) {
  namespace json = common::json;
  // Keys appear in ascending order, and an absent horizon or series id becomes null rather than
  // being left out, so every object carries all five members.
  return json::Value::object({
      {"expert", json::Value::string(row.expert)},
      {"horizon", row.horizon ? json::Value::pos_int(*row.horizon) : json::Value::null()},
      {"metric", json::Value::string(row.metric)},
      {"series_id", row.series_id ? json::Value::string(*row.series_id) : json::Value::null()},
      {"value", json::Value::number(row.value)},
  });
}

}  // namespace ostrel::forecast
