/*
 * Combines forecasts from several named candidate forecasters into one weighted average.
 * create_weighted_ensemble validates the members and rescales their weights so the weights sum to
 * one. fit_weighted_ensemble and predict_weighted_ensemble run each member with a positive weight
 * as its own pool task and collect any errors by member position. combine_member_forecasts checks
 * that every member produced the same index of (series, timestamp, horizon) keys. It then sums
 * each member's means and interval bounds times its weight, and keeps each member's contribution
 * in the details. The backend picked at creation decides whether the weighted sums are recomputed
 * on the accelerator.
 */
#include "forecast/ensemble/weighted_ensemble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/text/white_space.hpp"
#include "forecast/io/records.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

constexpr std::string_view kEnsembleModel = "weighted_ensemble";

using ForecastKey = std::tuple<std::string_view, common::DateTime, std::uint64_t>;

// Keys compare as tuples: by series id text, then timestamp, then horizon. This is the order the
// combined predictions are sorted into.
ForecastKey key_of(const ForecastPrediction& p) { return {p.series_id, p.timestamp, p.horizon}; }
ForecastKey key_of(const ForecastPredictionDetail& d) { return {d.series_id, d.timestamp, d.horizon}; }

// Members with weight 0 stay in the ensemble and in its metadata, but are never fitted or asked to
// predict.
std::vector<std::size_t> active_members(const WeightedEnsemble& e) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < e.members.size(); ++i)
    if (e.members[i].weight > 0.0) out.push_back(i);
  return out;
}

// The first failure in member order (not in finishing order), so the
// reported error does not depend on scheduling.
CoreResult<void> first_member_error(std::vector<std::optional<boosting::CoreError>>& errors) {
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace

CoreResult<WeightedEnsemble> create_weighted_ensemble(std::vector<EnsembleMember> members,
                                                      std::optional<std::string_view> backend) {
  // An empty backend string is treated as no backend given, so selection falls back to automatic.
  // The backend is checked before any member.
  if (backend && backend->empty()) backend.reset();
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());
  if (members.empty()) return invalid_input("weighted ensemble requires at least one member");
  std::set<std::string_view> names;
  for (const auto& m : members) {
    if (common::is_blank(m.name)) return invalid_input("weighted ensemble member names must be non-empty");
    if (!names.insert(m.name).second)
      return invalid_input(fmt::format("duplicate weighted ensemble member name '{}'", m.name));
    // NaN and infinities fail isfinite, so a weight that is neither finite nor at least zero is
    // rejected here before the rescaling below.
    if (!std::isfinite(m.weight) || m.weight < 0.0)
      return invalid_input("weighted ensemble weights must be finite and non-negative");
  }
  // Divide by the largest weight first, so that huge weights cannot overflow the sum.
  double largest = 0.0;
  for (const auto& m : members) largest = std::max(largest, m.weight);
  // An all-zero weight list ends here, since the largest weight stays 0.
  if (largest <= 0.0) return invalid_input("weighted ensemble requires at least one positive weight");
  double total = -0.0;
  for (const auto& m : members) total += m.weight / largest;
  if (!std::isfinite(total) || !(total > 0.0))
    return invalid_input("weighted ensemble weights could not be normalized");
  // For example, raw weights {2, 6}: largest is 6, the scaled weights are 1/3 and 1, total is 4/3,
  // and the stored weights become 0.25 and 0.75.
  for (auto& m : members) m.weight = (m.weight / largest) / total;
  return WeightedEnsemble{std::move(members), std::move(*selection)};
}

CoreResult<void> fit_weighted_ensemble(WeightedEnsemble& e, const ForecastFrame& frame) {
  const auto active = active_members(e);
  // A slot stays null when clone returns nothing. That member is then fitted in place on the
  // ensemble itself.
  std::vector<CandidateForecasterBox> fresh(active.size());
  for (std::size_t k = 0; k < active.size(); ++k) fresh[k] = e.members[active[k]].forecaster->clone();
  std::vector<std::optional<boosting::CoreError>> errors(active.size());
  common::for_each_index(
      active.size(),
      [&](std::size_t k) {
        CandidateForecaster& target = fresh[k] ? *fresh[k] : *e.members[active[k]].forecaster;
        auto r = target.fit(frame);
        // Each task writes only its own slot k, so the tasks share no written state.
        if (!r) errors[k] = std::move(r.error());
      },
      1);
  OSTREL_TRY_VOID(first_member_error(errors));
  // Copies are installed only after every fit succeeded. Until then the ensemble keeps its
  // previously fitted members.
  for (std::size_t k = 0; k < active.size(); ++k)
    if (fresh[k]) e.members[active[k]].forecaster = std::move(fresh[k]);
  return {};
}

CoreResult<ForecastResult> predict_weighted_ensemble(const WeightedEnsemble& e, std::uint64_t horizon) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  const auto active = active_members(e);
  std::vector<std::optional<ForecastResult>> results(active.size());
  std::vector<std::optional<boosting::CoreError>> errors(active.size());
  common::for_each_index(
      active.size(),
      [&](std::size_t k) {
        auto r = e.members[active[k]].forecaster->predict(horizon);
        if (r)
          results[k] = std::move(*r);
        else
          errors[k] = std::move(r.error());
      },
      1);
  // After this check every slot without an error holds a result. The pointers taken below stay
  // valid because results outlives the combine call.
  OSTREL_TRY_VOID(first_member_error(errors));
  std::vector<MemberForecast> forecasts;
  forecasts.reserve(active.size());
  for (std::size_t k = 0; k < active.size(); ++k)
    forecasts.push_back(MemberForecast{e.members[active[k]].name, e.members[active[k]].weight, &*results[k]});
  return combine_member_forecasts(forecasts, e.backend);
}

CoreResult<ForecastResult> combine_member_forecasts(std::span<const MemberForecast> members,
                                                    const accelerator::BackendSelection& backend) {
  namespace json = common::json;
  // With no members the result is empty. Otherwise the first member's predictions fix the key list
  // and order that every other member must match position by position.
  if (members.empty()) return forecast_result_from_predictions({});
  const auto& reference = members.front().result->predictions;
  const std::size_t keys = reference.size();
  std::vector<double> sums(keys, 0.0);
  std::vector<std::vector<json::Value>> contributions(keys);
  std::vector<ForecastIntervalPrediction> intervals;
  bool with_details = false;
  // Decided at the first member: a product that overflows counts as large.
  const std::size_t member_count = members.size();
  std::uint64_t member_keys = 0;
  // If member_count times keys overflows, the product is clamped to the maximum value so it still
  // counts as a large workload.
  if (__builtin_mul_overflow(std::uint64_t{member_count}, std::uint64_t{keys}, &member_keys)) member_keys = UINT64_MAX;
  const bool accelerated = accelerator::is_accelerated(backend.selected, member_keys);
  // keys x members, row-major, filled only when the sums run on the service.
  std::vector<float> means32(accelerated ? keys * member_count : 0);

  for (std::size_t m = 0; m < member_count; ++m) {
    const auto& [name, w, result] = members[m];
    const auto& preds = result->predictions;
    // Only neighbouring rows are compared. Two adjacent predictions with equal (series, timestamp,
    // horizon) are rejected.
    for (std::size_t i = 1; i < preds.size(); ++i)
      if (key_of(preds[i]) == key_of(preds[i - 1]))
        return invalid_input(fmt::format("ensemble member '{}' produced duplicate forecast index values", name));
    if (m > 0) {
      bool same = preds.size() == keys;
      for (std::size_t i = 0; same && i < keys; ++i) same = key_of(preds[i]) == key_of(reference[i]);
      if (!same) return invalid_input(fmt::format("ensemble member '{}' produced a mismatched forecast index", name));
    }
    std::map<ForecastKey, json::Value> details;
    // If a member has several details for one key, the last one wins. Predictions with no detail
    // get a null entry below.
    for (const auto& d : result->details) details.insert_or_assign(key_of(d), json::to_value(d));
    with_details = with_details || !result->details.empty();
    for (std::size_t i = 0; i < keys; ++i) {
      const double mean = preds[i].mean;
      // The double-precision sum is always built. On the accelerated path it is then replaced by
      // the dense-layer result.
      sums[i] += mean * w;
      if (accelerated) means32[i * member_count + m] = static_cast<float>(mean);
      auto it = details.find(key_of(preds[i]));
      contributions[i].push_back(json::Value::object({
          {"detail", it == details.end() ? json::Value::null() : std::move(it->second)},
          {"mean", json::Value::number(mean)},
          {"member", json::Value::string(std::string(name))},
          {"weight", json::Value::number(w)},
          {"weighted_mean", json::Value::number(mean * w)},
      }));
    }
    const auto& own = result->intervals;
    if (m == 0) {
      // The first member's interval list, scaled by its weight, fixes the interval order. Later
      // members must match it entry by entry on series, timestamp, horizon and level.
      intervals = own;
      for (auto& iv : intervals) {
        iv.lower *= w;
        iv.upper *= w;
        iv.model = std::string(kEnsembleModel);
      }
    } else {
      bool same = own.size() == intervals.size();
      for (std::size_t i = 0; same && i < own.size(); ++i)
        same = own[i].series_id == intervals[i].series_id && own[i].timestamp == intervals[i].timestamp &&
               own[i].horizon == intervals[i].horizon && own[i].level == intervals[i].level;
      if (!same)
        return invalid_input(fmt::format("ensemble member '{}' produced mismatched interval levels or indices", name));
      for (std::size_t i = 0; i < own.size(); ++i) {
        intervals[i].lower += own[i].lower * w;
        intervals[i].upper += own[i].upper * w;
      }
    }
  }
  if (accelerated) {
    std::vector<float> weights;
    weights.reserve(member_count);
    for (const auto& m : members) weights.push_back(static_cast<float>(m.weight));
    const std::vector<float> bias = {0.0f};
    // The means matrix has one row per key and one column per member. A dense layer with the
    // weights and a zero bias gives each key's weighted mean. For example, weights 0.25 and 0.75
    // with means 10 and 20 give 17.5.
    auto out = accelerator::dense_layer(
        backend, accelerator::MatrixView<const float>(means32.data(), keys, member_count), weights, bias);
    if (!out) return invalid_input(out.error().display());
    for (std::size_t i = 0; i < keys; ++i) sums[i] = static_cast<double>((*out)[i][0]);
  }

  std::vector<std::size_t> order(keys);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Predictions and details are emitted in ascending key order. Intervals keep the first member's
  // order.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key_of(reference[a]) < key_of(reference[b]); });
  std::vector<ForecastPrediction> predictions;
  predictions.reserve(keys);
  std::vector<ForecastPredictionDetail> details;
  if (with_details) details.reserve(keys);
  for (std::size_t i : order) {
    const auto& p = reference[i];
    predictions.push_back(
        ForecastPrediction{p.series_id, p.timestamp, p.horizon, std::string(kEnsembleModel), sums[i]});
    if (with_details) {
      ForecastPredictionDetail d;
      d.series_id = p.series_id;
      d.timestamp = p.timestamp;
      d.horizon = p.horizon;
      d.model = std::string(kEnsembleModel);
      d.component_decomposition = json::Value::object({
          {"aggregation", json::Value::string("weighted_member_contributions")},
          {"members", json::Value::array(std::move(contributions[i]))},
      });
      // The detail list is built only when at least one member supplied details. It then covers
      // every key.
      d.metadata = json::Value::object({{"interval_aggregation", json::Value::string("weighted_quantile_average")}});
      details.push_back(std::move(d));
    }
  }
  return forecast_result_with_details(std::move(predictions), std::move(intervals), std::move(details));
}

common::json::Value weighted_ensemble_metadata(const WeightedEnsemble& e) {
  namespace json = common::json;
  std::vector<json::Value::Member> weights;
  // Weights are listed in member order, including zero-weight members, with their normalised
  // values.
  for (const auto& m : e.members) weights.emplace_back(m.name, json::Value::number(m.weight));
  return json::Value::object({
      {"backend", json::to_value(e.backend)},
      {"model", json::Value::string(std::string(kEnsembleModel))},
      {"weights", json::Value::object(std::move(weights))},
  });
}

}  // namespace ostrel::forecast
