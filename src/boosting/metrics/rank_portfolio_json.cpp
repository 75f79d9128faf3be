/*
 * Writes the rank and portfolio metrics as compact JSON text. The calibration and its metadata are
 * described as records by json_record overloads and written through append_text. Scored assets,
 * decisions and the portfolio summary are built as value trees by small converters and written
 * with a compact Writer. scored_asset_record is the shared converter for asset lists: the
 * standalone asset array and the "assets" member of the summary both go through it. Keys inside
 * each object literal are listed alphabetically.
 */
#include "boosting/metrics/rank_portfolio_json.hpp"

#include <utility>
#include <vector>

#include "common/json/json.hpp"

namespace ostrel::boosting {

namespace json = common::json;

namespace {

// Serialises a finished value tree into a fresh string with the compact layout.
std::string compact_text(const json::Value& value) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::Compact);
  w.value(value);
  return out;
}

// Buckets go out as non-negative integers. Returns and probabilities go out as numbers.
json::Value scored_asset_value(const RankScoredAsset& a) {
  return json::Value::object({
      {"actual_return", json::Value::number(a.actual_return)},
      {"observed_rank_bucket", json::Value::pos_int(a.observed_rank_bucket)},
      {"predicted_rank_bucket", json::Value::pos_int(a.predicted_rank_bucket)},
      {"predicted_return", json::Value::number(a.predicted_return)},
      {"rank_probabilities", json::Value::array_of(a.rank_probabilities, &json::Value::number)},
      {"rps", json::Value::number(a.rps)},
      {"series_id", json::Value::string(a.series_id)},
  });
}

// The side is written as the text from portfolio_side_name.
json::Value decision_value(const PortfolioDecision& d) {
  return json::Value::object({
      {"actual_return", json::Value::number(d.actual_return)},
      {"predicted_return", json::Value::number(d.predicted_return)},
      {"series_id", json::Value::string(d.series_id)},
      {"side", json::Value::string(portfolio_side_name(d.side))},
      {"weight", json::Value::number(d.weight)},
  });
}

json::Value scored_assets_value(std::span<const RankScoredAsset> assets) {
  std::vector<json::Value> items;
  scored_asset_record(assets, items);
  return json::Value::array(std::move(items));
}

}  // namespace

// Appends after whatever out already holds. Capacity is reserved once for all the new items.
void scored_asset_record(std::span<const RankScoredAsset> assets, std::vector<json::Value>& out) {
  out.reserve(out.size() + assets.size());
  for (const RankScoredAsset& a : assets) out.push_back(scored_asset_value(a));
}

// The pointer parameter is unnamed and never read, so only its type selects this overload. The
// descriptor is a function-local static, built on the first call and shared afterwards. Fields
// follow the struct's declaration order.
const json::RecordDesc& json_record(const RankProbabilityCalibrationMetadata*) {
  using R = RankProbabilityCalibrationMetadata;
  static const auto d = json::record<R>("RankProbabilityCalibrationMetadata",
                                        {
                                            json::field(&R::method, "method"),
                                            json::field(&R::bucket_count, "bucket_count"),
                                            json::field(&R::validation_support, "validation_support"),
                                            json::field(&R::dirichlet_prior, "dirichlet_prior"),
                                            json::field(&R::shrinkage_to_confusion, "shrinkage_to_confusion"),
                                            json::field(&R::fallback, "fallback"),
                                        });
  return d;
}

// The nested metadata field relies on the RankProbabilityCalibrationMetadata descriptor above.
const json::RecordDesc& json_record(const RankProbabilityCalibration*) {
  using R = RankProbabilityCalibration;
  static const auto d = json::record<R>("RankProbabilityCalibration", {
                                                                          json::field(&R::probabilities, "probabilities"),
                                                                          json::field(&R::shrinkage, "shrinkage"),
                                                                          json::field(&R::metadata, "metadata"),
                                                                      });
  return d;
}

std::string rank_probability_calibration_json(const RankProbabilityCalibration& calibration) {
  std::string out;
  out.reserve(128);
  json::append_text(out, calibration, json::Layout::Compact);
  return out;
}

std::string rank_scored_assets_json(std::span<const RankScoredAsset> assets) {
  return compact_text(scored_assets_value(assets));
}

// "decision_return" repeats the portfolio's net_return at the top level, next to the full
// portfolio object.
std::string rank_portfolio_summary_json(const RankPortfolioSummary& summary) {
  const PortfolioSummary& p = summary.portfolio;
  const RankHitRates& h = summary.rank_hit_rates;
  return compact_text(json::Value::object({
      {"asset_count", json::Value::pos_int(summary.asset_count)},
      {"assets", scored_assets_value(summary.assets)},
      {"decision_return", json::Value::number(p.net_return)},
      {"decisions", json::Value::array_of(summary.decisions, &decision_value)},
      {"mean_rps", json::Value::number(summary.mean_rps)},
      {"portfolio", json::Value::object({
                        {"gross_exposure", json::Value::number(p.gross_exposure)},
                        {"long_count", json::Value::pos_int(p.long_count)},
                        {"long_return", json::Value::number(p.long_return)},
                        {"net_exposure", json::Value::number(p.net_exposure)},
                        {"net_return", json::Value::number(p.net_return)},
                        {"short_count", json::Value::pos_int(p.short_count)},
                        {"short_return", json::Value::number(p.short_return)},
                    })},
      {"rank_hit_rates", json::Value::object({
                             {"asset_count", json::Value::pos_int(h.asset_count)},
                             {"directional_extreme_count", json::Value::pos_int(h.directional_extreme_count)},
                             {"directional_extreme_rate", json::Value::number(h.directional_extreme_rate)},
                             {"exact_bucket_rate", json::Value::number(h.exact_bucket_rate)},
                             {"within_one_bucket_rate", json::Value::number(h.within_one_bucket_rate)},
                         })},
  }));
}

}  // namespace ostrel::boosting
