// Return forecasts judged as rankings and as a long-short portfolio: rank
// buckets, hit rates, calibrated bucket probabilities with their ranked
// probability score, the extreme-quintile portfolio and the decision loss.
// Pure sequential functions; failures are the fixed message texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/metrics/ranking_metrics.hpp"

namespace ostrel::boosting {

// One asset's input. The functions that take rows refuse a blank series_id or a non-finite return.
struct RankAssetRow {
  std::string series_id;
  double actual_return = 0.0;
  double predicted_return = 0.0;
};

// rank_probabilities is the calibrated distribution over rank buckets for the predicted bucket.
// rps scores it against observed_rank_bucket, where 0 is best.
struct RankScoredAsset {
  std::string series_id;
  std::vector<double> rank_probabilities;
  double actual_return = 0.0;
  double predicted_return = 0.0;
  std::uint64_t observed_rank_bucket = 0;
  std::uint64_t predicted_rank_bucket = 0;
  double rps = 0.0;
  bool operator==(const RankScoredAsset&) const = default;
};

// The underlying values 0 and 1 are fixed, so the order of declarations does not set them.
enum class PortfolioSide : std::uint8_t { Long = 0, Short = 1 };

// "long" / "short".
const char* portfolio_side_name(PortfolioSide side);
// The inverse, exact and case-sensitive; anything else is refused with the
// bare message "side must be 'long' or 'short'".
CoreResult<PortfolioSide> parse_portfolio_side(std::string_view text);

// weight is negative for Short and positive for Long. extreme_portfolio_decisions gives ±0.5/k.
struct PortfolioDecision {
  std::string series_id;
  double weight = 0.0;
  double actual_return = 0.0;
  double predicted_return = 0.0;
  PortfolioSide side = PortfolioSide::Long;
  bool operator==(const PortfolioDecision&) const = default;
};

// net_return is long_return plus short_return, each a sum of weight times actual return.
struct PortfolioSummary {
  std::uint64_t long_count = 0;
  std::uint64_t short_count = 0;
  double gross_exposure = 0.0;
  double net_exposure = 0.0;
  double long_return = 0.0;
  double short_return = 0.0;
  double net_return = 0.0;
  bool operator==(const PortfolioSummary&) const = default;
};

// directional_extreme_rate is measured only over predictions in the lowest or highest bucket, and
// is 0 when there are none.
struct RankHitRates {
  std::uint64_t asset_count = 0;
  double exact_bucket_rate = 0.0;
  double within_one_bucket_rate = 0.0;
  std::uint64_t directional_extreme_count = 0;
  double directional_extreme_rate = 0.0;
  bool operator==(const RankHitRates&) const = default;
};

// mean_rps is NaN when there were no rows. asset_count is the number of input rows.
struct RankPortfolioSummary {
  std::vector<RankScoredAsset> assets;
  std::vector<PortfolioDecision> decisions;
  double mean_rps = 0.0;
  std::uint64_t asset_count = 0;
  PortfolioSummary portfolio;
  RankHitRates rank_hit_rates;
};

// dirichlet_prior records the 1.0 that each matrix cell starts from. fallback names the uniform
// case when validation support is zero.
struct RankProbabilityCalibrationMetadata {
  std::string method;
  std::uint64_t bucket_count = 0;
  std::uint64_t validation_support = 0;
  double dirichlet_prior = 1.0;
  double shrinkage_to_confusion = 0.0;
  std::string fallback;
  bool operator==(const RankProbabilityCalibrationMetadata&) const = default;
};

// probabilities is indexed [predicted bucket][actual bucket], with every row summing to 1.
// shrinkage is repeated in metadata.shrinkage_to_confusion.
struct RankProbabilityCalibration {
  std::vector<std::vector<double>> probabilities;
  RankProbabilityCalibrationMetadata metadata;
  double shrinkage = 0.0;
  bool operator==(const RankProbabilityCalibration&) const = default;
};

using CalibrationRows = std::span<const std::vector<double>>;

// Equal values keep input order. Bucket sizes differ by at most one.
CoreResult<std::vector<std::uint64_t>> rank_buckets(std::span<const double> values, std::uint64_t bucket_count);
CoreResult<RankHitRates> compute_rank_hit_rates(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                std::uint64_t bucket_count);
CoreResult<PortfolioSummary> portfolio_summary(std::span<const PortfolioDecision> decisions);
CoreResult<std::vector<RankScoredAsset>> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                            std::uint64_t bucket_count, CalibrationRows calibration,
                                                            double shrinkage);
// Results are sorted longs first, then by id. The assets chosen are the ones with the lowest and
// highest predicted returns.
CoreResult<std::vector<PortfolioDecision>> extreme_portfolio_decisions(std::span<const RankAssetRow> rows);
CoreResult<RankPortfolioSummary> rank_portfolio_summary(std::span<const RankAssetRow> rows,
                                                        std::uint64_t bucket_count, CalibrationRows calibration,
                                                        double shrinkage);
// Refuses a negative or non-finite tie-break weight, an empty row set, and any failure of
// rank_portfolio_summary.
CoreResult<double> rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                                CalibrationRows calibration, double shrinkage,
                                                double rps_tie_break_weight);
CoreResult<RankProbabilityCalibration> rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                                    std::span<const std::uint64_t> predicted_buckets,
                                                                    std::uint64_t bucket_count,
                                                                    std::uint64_t validation_support);
CoreResult<std::vector<double>> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                                     std::uint64_t bucket_count,
                                                                     CalibrationRows calibration, double shrinkage);
// observed_bucket must index into probabilities, and probabilities must sum to 1 within 1e-9.
CoreResult<double> rank_probability_score(std::span<const double> probabilities, std::uint64_t observed_bucket);

// True when the UTF-8 text holds only Unicode white space (or nothing).
bool is_blank_unicode(std::string_view text);

}  // namespace ostrel::boosting
