// JSON documents the forecasting functions write by hand rather than from
// declared records: the Kalman filter reports (as text) and the hierarchy
// reconciliation result and the WRMSSE breakdowns (as value trees). Every
// object lists its keys in ascending byte order and a NaN or infinite number
// is written as null.
#pragma once

#include <string>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "forecast/kalman/report.hpp"
#include "forecast/metrics/competition_metrics.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

// The compact text of {"diagnostics", "estimates", "final_state",
// "forecast", "forecast_distribution", "smoothed_states"}, states with level
// and trend; the local level document has the level and its variance only.
// Written without a value tree; an Interrupted error on a pending interrupt.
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
