// The two candidate runs of one automatic-forecaster fit: every candidate
// scored on the rolling validation origins, then the gated members refitted
// on the whole frame. Both run one pool task per candidate and gather the
// results in list order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forecast/auto/auto_config.hpp"
#include "forecast/auto/candidates.hpp"
#include "forecast/auto/score_rows.hpp"

namespace ostrel::forecast {

// Whether the candidate applies to the whole frame at all (zero share,
// negative targets, history length against the direct horizon, level shifts
// for recency weighting). Not applying is not an error.
bool auto_candidate_applies(std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config);

// The candidate scored on every origin (a fresh copy per origin), averaged
// over the origins: overall, per horizon ascending, per series ascending.
// Nothing when the candidate does not apply to the frame or to an origin.
CoreResult<std::optional<std::vector<ExpertScoreRow>>> evaluate_auto_forecast_candidate(
    std::string_view name, const ForecastFrame& frame, const AutoForecastConfig& config,
    std::span<const ValidationOrigin> origins, bool nonnegative_output);

// The configuration of one fit: validation window w, and the lag settings
// cut to what the earliest origin's shortest series can feed, plus season
// multiples.
AutoForecastConfig resolve_auto_forecast_config(const AutoForecastConfig& config,
                                                std::span<const ForecastRow> earliest_training_rows,
                                                std::uint64_t validation_window);

// The first c default candidates, one task each; their rows concatenated in
// list order.
CoreResult<std::vector<ExpertScoreRow>> evaluate_auto_forecast_candidates(const ForecastFrame& frame,
                                                                          const AutoForecastConfig& config,
                                                                          std::span<const ValidationOrigin> origins,
                                                                          bool nonnegative_output);

struct RefittedAutoMembers {
  std::vector<FittedAutoMember> members;  // in the order of the names given
  std::map<std::string, common::json::Value> metadata;
};

CoreResult<RefittedAutoMembers> refit_auto_forecast_members(std::span<const std::string> names,
                                                            const AutoForecastConfig& config,
                                                            const ForecastFrame& frame);

// f(i) for i in [0, n), one pool task each; after a failure, tasks not yet
// started are skipped. The error of the lowest index that failed is returned.
CoreResult<void> run_auto_tasks(std::size_t n, const std::function<CoreResult<void>(std::size_t)>& f);

}  // namespace ostrel::forecast
