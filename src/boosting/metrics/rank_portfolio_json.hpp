// The JSON texts of the rank and portfolio metrics, all compact. The
// calibration is a record (members in declaration order, the prior written
// 1.0); the scored assets and the portfolio summary are value trees, so every
// object lists its keys in ascending order and a non-finite number is null.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "boosting/metrics/rank_portfolio.hpp"
#include "common/json/fwd.hpp"
#include "common/json/value.hpp"

namespace ostrel::boosting {

const common::json::RecordDesc& json_record(const RankProbabilityCalibration*);
const common::json::RecordDesc& json_record(const RankProbabilityCalibrationMetadata*);

std::string rank_probability_calibration_json(const RankProbabilityCalibration& calibration);
// An array of scored-asset objects in the given order.
std::string rank_scored_assets_json(std::span<const RankScoredAsset> assets);
std::string rank_portfolio_summary_json(const RankPortfolioSummary& summary);

// Appends one object per asset, in order, with the keys "actual_return",
// "observed_rank_bucket", "predicted_rank_bucket", "predicted_return",
// "rank_probabilities", "rps", "series_id" (buckets as integers).
void scored_asset_record(std::span<const RankScoredAsset> assets, std::vector<common::json::Value>& out);

}  // namespace ostrel::boosting
