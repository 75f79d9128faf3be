// JSON documents the forecasting functions assemble as value trees rather
// than from declared records: the Kalman filter reports and the hierarchy
// reconciliation result, and the WRMSSE breakdowns. Every object lists its keys in ascending byte order
// and a NaN or infinite number is written as null.
#pragma once

#include <string>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "forecast/kalman/report.hpp"
#include "forecast/metrics/competition_metrics.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

// {"diagnostics", "estimates", "final_state", "forecast",
//  "forecast_distribution", "smoothed_states"}, states with level and trend.
common::json::Value kalman_report_json(const kalman::KalmanReport& report);
// The same document for the local level model (level and its variance only).
common::json::Value local_level_kalman_report_json(const kalman::LocalLevelKalmanReport& report);
// The compact texts of the two documents, written without the value tree;
// an Interrupted error on a pending interrupt.
boosting::CoreResult<std::string> kalman_report_text(const kalman::KalmanReport& report);
boosting::CoreResult<std::string> local_level_kalman_report_text(const kalman::LocalLevelKalmanReport& report);

// {"backend_requested", "backend_selected", "values": one array per node}.
common::json::Value hierarchy_reconciliation_json(const accelerator::BackendSelection& backend,
                                                  const NodeRows& values);

// {"series": [{"contribution", "normalized_weight", "rmsse", "scale",
//  "series_id", "weight"} in input order], "wrmsse"}.
common::json::Value wrmsse_json(const WrmsseResult& result);
// {"levels": [{"contribution", "level", "level_weight", "wrmsse"} in input
//  order], "wrmsse"}.
common::json::Value aggregate_wrmsse_json(const AggregateWrmsseResult& result);

}  // namespace ostrel::forecast
