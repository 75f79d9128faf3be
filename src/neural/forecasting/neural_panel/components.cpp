#include "neural/forecasting/neural_panel/components.hpp"

#include <utility>
#include <vector>

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

common::Result<std::string, std::string> neural_panel_quantiles_json(const NeuralPanelForecaster& forecaster,
                                                                     std::uint64_t horizon) {
  OSTREL_TRY(const auto paths, forecast_quantile_paths(forecaster, horizon, nullptr));
  std::vector<json::Value::Member> series;
  series.reserve(paths.size());
  for (const auto& [id, rows] : paths) series.emplace_back(id, json::to_value(rows));
  return json::Value::object({
                                 {"quantile_levels", json::to_value(forecaster.config.quantiles)},
                                 {"series", json::Value::object(std::move(series))},
                             })
      .to_pretty();
}

}  // namespace ostrel::neural
