// The validation scores of the automatic forecaster's candidates: one row per
// candidate and scope (overall, one horizon or one series), lower is better.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace ostrel::forecast {

struct ExpertScoreRow {
  std::string expert;                    // the candidate name
  std::optional<std::string> series_id;  // per-series score
  std::optional<std::uint64_t> horizon;  // per-horizon score (1-based)
  std::string metric;                    // "rmse", "wape" or "rmse_wape"
  double value = 0.0;                    // mean of the per-origin scores

  bool operator==(const ExpertScoreRow&) const = default;
};

ExpertScoreRow expert_score_overall(std::string_view expert, std::string_view metric, double value);
ExpertScoreRow expert_score_for_horizon(std::string_view expert, std::uint64_t horizon, std::string_view metric,
                                        double value);
ExpertScoreRow expert_score_for_series(std::string_view expert, std::string_view series_id, std::string_view metric,
                                       double value);

// The five members (absent scope and non-finite value as null), keys ascending.
common::json::Value expert_score_row_to_json(const ExpertScoreRow& row);

}  // namespace ostrel::forecast
