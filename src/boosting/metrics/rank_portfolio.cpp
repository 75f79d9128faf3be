/*
 * Turns per-asset actual and predicted returns into rank buckets, calibrated bucket probabilities
 * scored by a ranked probability score, bucket hit rates and an extreme-fifth long-short
 * portfolio, then folds these into one decision loss. rank_portfolio_summary drives the path.
 * rank_scored_assets buckets both return columns and scores each asset against a calibration
 * matrix. extreme_portfolio_decisions picks the lowest and highest predicted fifth, and
 * portfolio_summary totals their weights and returns. compute_rank_hit_rates then compares the two
 * bucket lists. rank_probability_calibration builds a matrix of the shape passed in as
 * CalibrationRows, and every function checks its whole input before computing anything.
 */
#include "boosting/metrics/rank_portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "boosting/booster/fit_guards.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

namespace {

// Code points taken as white space: 0x09–0x0D (tab through carriage return), space, next line,
// no-break space and the Unicode space, separator and ideographic-space points.
bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Decodes one UTF-8 sequence at a time and stops at the first byte that is not a lead byte, a
// truncated or malformed continuation, or a decoded point that is not white space. Example: the
// bytes E3 80 80 decode as 3, then 0xC0, then 0x3000, which counts as white space.
bool is_blank_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0;
    std::size_t len = 0;
    // The lead byte gives the sequence length and its payload bits: one byte below 0x80, two for
    // 110xxxxx, three for 1110xxxx, four for 11110xxx.
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    else return false;  // not UTF-8: certainly not white space
    // A sequence that would run past the end of the text makes the text count as not blank.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      // Each continuation byte must be 10xxxxxx and adds six more bits below those already
      // decoded.
      c = (c << 6) | (cb & 0x3F);
    }
    if (!is_unicode_white_space(c)) return false;
    i += len;
  }
  return true;
}

const char* portfolio_side_name(PortfolioSide side) { return side == PortfolioSide::Long ? "long" : "short"; }

// The match is exact, so "Long" or " long" is refused.
CoreResult<PortfolioSide> parse_portfolio_side(std::string_view text) {
  if (text == "long") return PortfolioSide::Long;
  if (text == "short") return PortfolioSide::Short;
  return invalid_argument("side must be 'long' or 'short'");
}

// Assigns each value a bucket by its rank in ascending order, so that bucket sizes differ by at
// most one. Example: five values and three buckets give ranks 0..4 the buckets 0, 0, 1, 1, 2. With
// more buckets than values, some buckets stay empty: two values in five buckets land in 0 and 2.
// An empty list yields an empty result, but only after bucket_count is checked.
CoreResult<std::vector<std::uint64_t>> rank_buckets(std::span<const double> values, std::uint64_t bucket_count) {
  if (bucket_count == 0) return invalid_input("bucket_count must be positive");
  for (double v : values)
    if (!std::isfinite(v)) return invalid_input("rank bucket values must be finite");
  const std::size_t n = values.size();
  std::vector<std::uint64_t> buckets(n);
  if (n == 0) return buckets;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Values are compared through total_order_key. stable_sort keeps equal values in input order, so
  // ties get buckets by position.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(values[a]) < total_order_key(values[b]);
  });
  for (std::size_t k = 0; k < n; ++k) {
    // The product k * bucket_count is taken in 128 bits so that it cannot wrap before the division
    // by n.
    const auto b = static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * bucket_count / n);
    buckets[order[k]] = std::min<std::uint64_t>(bucket_count - 1, b);
  }
  return buckets;
}

// Each pair is (observed, predicted). Rates are fractions of all pairs, except the extreme rate,
// which is a fraction of the pairs whose prediction is the lowest or highest bucket. An empty list
// returns all zeros after bucket_count is checked.
CoreResult<RankHitRates> compute_rank_hit_rates(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                std::uint64_t bucket_count) {
  if (bucket_count == 0) return invalid_input("bucket_count must be positive");
  RankHitRates out;
  if (pairs.empty()) return out;
  std::uint64_t exact = 0, within = 0, extreme = 0, extreme_hits = 0;
  for (auto [o, p] : pairs) {
    if (o >= bucket_count || p >= bucket_count)
      return invalid_input("observed and predicted buckets must be inside bucket_count");
    if (o == p) ++exact;
    // Absolute distance 0 or 1 counts as within one bucket, computed without unsigned wrap-around.
    if ((o > p ? o - p : p - o) < 2) ++within;
    // With a single bucket, bucket 0 is also the top bucket. The OR counts such a pair once.
    if (p == 0 || p == bucket_count - 1) {
      ++extreme;
      if (o == p) ++extreme_hits;
    }
  }
  const double n = static_cast<double>(pairs.size());
  out.asset_count = pairs.size();
  out.exact_bucket_rate = static_cast<double>(exact) / n;
  out.within_one_bucket_rate = static_cast<double>(within) / n;
  out.directional_extreme_count = extreme;
  // With no extreme predictions the rate is 0 rather than a division by zero.
  out.directional_extreme_rate = extreme == 0 ? 0.0 : static_cast<double>(extreme_hits) / static_cast<double>(extreme);
  return out;
}

// Short decisions carry negative weights, so a short whose asset fell adds a positive term to
// short_return. Every decision is checked as finite before any sum starts.
CoreResult<PortfolioSummary> portfolio_summary(std::span<const PortfolioDecision> decisions) {
  for (const auto& d : decisions)
    if (!std::isfinite(d.weight) || !std::isfinite(d.actual_return) || !std::isfinite(d.predicted_return))
      return invalid_input("rank portfolio decision weights and returns must be finite");
  PortfolioSummary s;
  for (const auto& d : decisions) {
    // Gross exposure sums absolute weights and net exposure sums signed ones. For the portfolio
    // built below these come to 1.0 and 0.0.
    s.gross_exposure += std::abs(d.weight);
    s.net_exposure += d.weight;
    if (d.side == PortfolioSide::Long) {
      ++s.long_count;
      s.long_return += d.weight * d.actual_return;
    } else {
      ++s.short_count;
      s.short_return += d.weight * d.actual_return;
    }
  }
  s.net_return = s.short_return + s.long_return;
  return s;
}

CoreResult<RankProbabilityCalibration> rank_probability_calibration(std::span<const std::uint64_t> actual_buckets,
                                                                    std::span<const std::uint64_t> predicted_buckets,
                                                                    std::uint64_t bucket_count,
                                                                    std::uint64_t validation_support) {
  // The buckets are row (predicted) and column (actual) indices of a bucket_count by bucket_count
  // matrix, so each is range-checked before it is used to index.
  if (bucket_count == 0) return invalid_input("bucket_count must be positive");
  if (actual_buckets.size() != predicted_buckets.size())
    return invalid_input("actual and predicted bucket lists must have the same length");
  for (std::size_t i = 0; i < actual_buckets.size(); ++i)
    if (actual_buckets[i] >= bucket_count || predicted_buckets[i] >= bucket_count)
      return invalid_input("actual and predicted buckets must be inside bucket_count");
  // The matrix is bucket_count squared doubles: a count it could never hold
  // is refused here, before rows are allocated one by one until the machine
  // runs out.
  if (const auto bytes = common::checked_product({bucket_count, bucket_count, sizeof(double)});
      !bytes || *bytes > physical_memory_bytes())
    return invalid_input(fmt::format("bucket_count {} needs more memory than this machine has", bucket_count));
  const auto b = static_cast<std::size_t>(bucket_count);
  // Every cell starts at 1.0, a uniform prior. A row that no prediction falls into therefore
  // normalises to 1/bucket_count in each column.
  std::vector<std::vector<double>> counts(b, std::vector<double>(b, 1.0));
  // Counts are indexed [predicted][actual], so each row becomes the distribution of actual buckets
  // given one predicted bucket.
  for (std::size_t i = 0; i < actual_buckets.size(); ++i) counts[predicted_buckets[i]][actual_buckets[i]] += 1.0;
  for (auto& row : counts) {
    double sum = 0.0;
    for (double v : row) sum += v;
    // Example with two buckets: two pairs predicted 0 and actual 0 make row 0 equal to [3, 1],
    // which normalises to [0.75, 0.25].
    for (double& v : row) v /= sum;
  }
  RankProbabilityCalibration out;
  out.probabilities = std::move(counts);
  const double s = static_cast<double>(validation_support);
  // Trust in the matrix grows with validation support against twenty times the bucket count.
  // Example: support 40 and two buckets give 40 / (40 + 40) = 0.5. Zero support gives 0, which
  // leaves the mix fully uniform.
  out.shrinkage = validation_support > 0 ? s / (20.0 * static_cast<double>(bucket_count) + s) : 0.0;
  out.metadata = RankProbabilityCalibrationMetadata{
      "dirichlet_confusion_with_uniform_shrinkage", bucket_count, validation_support, 1.0, out.shrinkage,
      validation_support > 0 ? "none" : "uniform_when_no_validation_support"};
  return out;
}

// Mixes the calibration row of the predicted bucket with the uniform distribution in proportion to
// shrinkage. Only that row's values are checked, although the row count must equal bucket_count.
CoreResult<std::vector<double>> calibrated_rank_bucket_probabilities(std::uint64_t predicted_bucket,
                                                                     std::uint64_t bucket_count,
                                                                     CalibrationRows calibration, double shrinkage) {
  if (bucket_count == 0) return invalid_input("bucket_count must be positive");
  if (predicted_bucket >= bucket_count) return invalid_input("predicted_bucket must be inside bucket_count");
  if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0)
    return invalid_input("shrinkage must be finite and between 0 and 1");
  if (calibration.size() != bucket_count) return invalid_input("calibration probability rows must match bucket_count");
  const auto& row = calibration[predicted_bucket];
  if (row.size() != bucket_count) return invalid_input("calibration probability columns must match bucket_count");
  double sum = 0.0;
  for (double v : row) {
    if (!std::isfinite(v) || v < 0.0) return invalid_input("calibration probabilities must be finite and non-negative");
    sum += v;
  }
  // Row sums may differ from 1 only by rounding, up to 1e-9.
  if (std::abs(sum - 1.0) > 1e-9) return invalid_input("calibration probability rows must sum to 1");
  const double uniform = 1.0 / static_cast<double>(bucket_count);
  std::vector<double> out(row.size());
  // Example: row [0.75, 0.25] with shrinkage 0.5 and uniform 0.5 gives [0.625, 0.375]. The result
  // still sums to 1.
  for (std::size_t k = 0; k < row.size(); ++k) out[k] = shrinkage * row[k] + (1.0 - shrinkage) * uniform;
  return out;
}

// Averages, over the first K-1 buckets, the squared gap between the predicted cumulative
// probability and the observed step function, which is 0 below the observed bucket and 1 from it
// on. Example: [0.5, 0.5] scores 0.25 for either observed bucket, and a one-hot forecast on the
// observed bucket scores 0.
CoreResult<double> rank_probability_score(std::span<const double> probabilities, std::uint64_t observed_bucket) {
  if (probabilities.empty()) return invalid_input("probabilities must not be empty");
  double sum = 0.0;
  for (double q : probabilities) {
    if (!std::isfinite(q) || q < 0.0) return invalid_input("probabilities must be finite and non-negative");
    sum += q;
  }
  if (std::abs(sum - 1.0) > 1e-9) return invalid_input("probabilities must sum to 1");
  const std::size_t k_count = probabilities.size();
  if (observed_bucket >= k_count) return invalid_input("observed_rank must be inside probabilities");
  // With one bucket there is no cumulative step to compare, and the K-1 divisor would be zero.
  if (k_count == 1) return 0.0;
  double cumulative = 0.0, total = 0.0;
  for (std::size_t k = 0; k + 1 < k_count; ++k) {
    cumulative += probabilities[k];
    const double o = k >= observed_bucket ? 1.0 : 0.0;
    total += (cumulative - o) * (cumulative - o);
  }
  return total / static_cast<double>(k_count - 1);
}

// Both bucket lists rank across all given rows, so an asset's buckets depend on the whole set. No
// rows returns an empty list before bucket_count or the calibration is looked at.
CoreResult<std::vector<RankScoredAsset>> rank_scored_assets(std::span<const RankAssetRow> rows,
                                                            std::uint64_t bucket_count, CalibrationRows calibration,
                                                            double shrinkage) {
  std::vector<RankScoredAsset> out;
  if (rows.empty()) return out;
  for (const auto& r : rows) {
    // An empty id counts as blank as well.
    if (is_blank_unicode(r.series_id)) return invalid_input("rank portfolio rank-scored asset ids must be non-empty");
    if (!std::isfinite(r.actual_return) || !std::isfinite(r.predicted_return))
      return invalid_input("rank portfolio rank-scored asset returns must be finite");
  }
  std::vector<double> actual(rows.size()), predicted(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    actual[i] = rows[i].actual_return;
    predicted[i] = rows[i].predicted_return;
  }
  // Observed buckets come from actual returns and predicted buckets from predicted returns, each
  // with the same bucket_count.
  OSTREL_TRY(auto observed, rank_buckets(actual, bucket_count));
  OSTREL_TRY(auto predicted_buckets, rank_buckets(predicted, bucket_count));
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each asset gets the calibrated distribution for its predicted bucket and is scored against
    // its observed bucket. Any failure abandons the whole list.
    OSTREL_TRY(auto probs, calibrated_rank_bucket_probabilities(predicted_buckets[i], bucket_count, calibration,
                                                                shrinkage));
    OSTREL_TRY(double rps, rank_probability_score(probs, observed[i]));
    out.push_back(RankScoredAsset{rows[i].series_id, std::move(probs), rows[i].actual_return,
                                  rows[i].predicted_return, observed[i], predicted_buckets[i], rps});
  }
  return out;
}

// Shorts the lowest k predicted returns and goes long the highest k, where k is a fifth of the
// rows but at least one. Each side carries weight 0.5 in total. Example: 12 rows give k = 2 and
// weights of ±0.25. A single row is chosen as both the short and the long.
CoreResult<std::vector<PortfolioDecision>> extreme_portfolio_decisions(std::span<const RankAssetRow> rows) {
  std::vector<PortfolioDecision> out;
  if (rows.empty()) return out;
  for (const auto& r : rows) {
    if (is_blank_unicode(r.series_id)) return invalid_input("rank portfolio portfolio asset ids must be non-empty");
    if (!std::isfinite(r.actual_return) || !std::isfinite(r.predicted_return))
      return invalid_input("rank portfolio portfolio asset returns must be finite");
  }
  const std::size_t n = rows.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ascending by predicted return, with ties broken by id so that the chosen assets do not depend
  // on input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = total_order_key(rows[a].predicted_return), kb = total_order_key(rows[b].predicted_return);
    if (ka != kb) return ka < kb;
    return rows[a].series_id < rows[b].series_id;  // byte order, a prefix first
  });
  const std::size_t k = std::max<std::size_t>(1, n / 5);
  const double w = 0.5 / static_cast<double>(k);
  for (std::size_t i = 0; i < std::min(k, n); ++i) {
    const auto& r = rows[order[i]];
    out.push_back({r.series_id, -w, r.actual_return, r.predicted_return, PortfolioSide::Short});
  }
  // Takes the last k entries of the ascending order, which are the highest predicted returns.
  for (std::size_t i = n - std::min(k, n); i < n; ++i) {
    const auto& r = rows[order[i]];
    out.push_back({r.series_id, w, r.actual_return, r.predicted_return, PortfolioSide::Long});
  }
  // The output lists longs first, then shorts, each side in id order.
  std::stable_sort(out.begin(), out.end(), [](const PortfolioDecision& a, const PortfolioDecision& b) {
    if (a.side != b.side) return a.side == PortfolioSide::Long;
    return a.series_id < b.series_id;
  });
  return out;
}

// Runs scoring, portfolio building and hit rates on the same rows. The first failure is returned
// and no partial summary is given.
CoreResult<RankPortfolioSummary> rank_portfolio_summary(std::span<const RankAssetRow> rows,
                                                        std::uint64_t bucket_count, CalibrationRows calibration,
                                                        double shrinkage) {
  RankPortfolioSummary out;
  OSTREL_TRY(out.assets, rank_scored_assets(rows, bucket_count, calibration, shrinkage));
  const std::size_t n = rows.size();
  // No rows gives a NaN mean score, which rank_portfolio_decision_loss refuses. An empty row set
  // still fails for bucket_count 0, through compute_rank_hit_rates.
  if (n == 0) {
    out.mean_rps = std::numeric_limits<double>::quiet_NaN();
  } else {
    double sum = 0.0;
    for (const auto& a : out.assets) sum += a.rps;
    out.mean_rps = sum / static_cast<double>(n);
  }
  OSTREL_TRY(out.decisions, extreme_portfolio_decisions(rows));
  OSTREL_TRY(out.portfolio, portfolio_summary(out.decisions));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(out.assets.size());
  for (const auto& a : out.assets) pairs.emplace_back(a.observed_rank_bucket, a.predicted_rank_bucket);
  // Pairs are (observed, predicted), the order compute_rank_hit_rates expects.
  OSTREL_TRY(out.rank_hit_rates, compute_rank_hit_rates(pairs, bucket_count));
  out.asset_count = n;
  return out;
}

// Lower is better: the portfolio return is subtracted, and the mean score is added scaled by the
// tie-break weight. Example: weight 0.1, mean score 0.2 and net return 0.03 give 0.02 - 0.03 =
// -0.01.
CoreResult<double> rank_portfolio_decision_loss(std::span<const RankAssetRow> rows, std::uint64_t bucket_count,
                                                CalibrationRows calibration, double shrinkage,
                                                double rps_tie_break_weight) {
  const double w = rps_tie_break_weight;
  if (!std::isfinite(w) || w < 0.0)
    return invalid_input("rank portfolio RPS tie-break weight must be finite and non-negative");
  OSTREL_TRY(auto summary, rank_portfolio_summary(rows, bucket_count, calibration, shrinkage));
  if (!std::isfinite(summary.portfolio.net_return))
    return invalid_input("rank portfolio investment decision return must be finite");
  if (!std::isfinite(summary.mean_rps)) return invalid_input("rank portfolio rank probability score must be finite");
  return w * summary.mean_rps - summary.portfolio.net_return;
}

}  // namespace ostrel::boosting
