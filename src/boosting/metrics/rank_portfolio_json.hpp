// The JSON texts of the rank and portfolio metrics, all compact. The
// calibration is a record (members in declaration order, the prior written
// 1.0); the scored assets and the portfolio summary are value trees, so every
// object lists its keys in ascending order and a non-finite number is null.
#pragma once

#include <span>
#include <string>

#include "boosting/metrics/rank_portfolio.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::boosting {

const common::json::RecordDesc& json_record(const RankProbabilityCalibration*);
const common::json::RecordDesc& json_record(const RankProbabilityCalibrationMetadata*);

std::string rank_probability_calibration_json(const RankProbabilityCalibration& calibration);
// An array of scored-asset objects in the given order.
std::string rank_scored_assets_json(std::span<const RankScoredAsset> assets);
std::string rank_portfolio_summary_json(const RankPortfolioSummary& summary);

}  // namespace ostrel::boosting
