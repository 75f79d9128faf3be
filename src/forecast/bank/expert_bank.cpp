/*
 * Picks one classical expert per frame by holdout scoring. Every series loses its last h rows,
 * each expert is fitted on the shortened frame and predicts h steps, and those predictions are
 * scored against the held-out targets. The scores are ranked, and the first expert in the ranking
 * that refits on the complete frame is kept for predict. AutoStatsBank wraps one such bank,
 * repeats the frame checks under its own name and relabels its rows. Interrupts stop fitting at
 * once, while any other failure of an expert only drops that expert.
 */
#include "forecast/bank/expert_bank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <unordered_map>

#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/metrics/competition_metrics.hpp"

namespace ostrel::forecast {

namespace json = common::json;

std::string_view validation_objective_text(const ValidationObjective& objective) {
  // With two kinds, anything other than MeanSquaredError is the sMAPE + MASE objective.
  return objective.kind == ValidationObjective::Kind::MeanSquaredError ? "mean_squared_error" : "smape_mase_average";
}

json::Value expert_validation_score_json(const ExpertValidationScore& score) {
  return json::Value::object({{"expert", classical_expert_json(score.expert)},
                              {"mse", json::Value::number(score.mse)},
                              {"validation_loss", json::Value::number(score.validation_loss)},
                              {"validation_rows", json::Value::pos_int(score.validation_rows)}});
}

// One target list per series, in the iteration order of the grouping, so the MASE scale sees the
// same series order as the training frame.
std::vector<std::vector<double>> classical_bank_training_histories(const GroupedSeriesRows& training) {
  std::vector<std::vector<double>> out;
  out.reserve(training.size());
  for (const auto& [id, rows] : training) {
    std::vector<double>& h = out.emplace_back();
    h.reserve(rows.size());
    for (const ForecastRow& r : rows) h.push_back(r.target);
  }
  return out;
}

// ---- construction -----------------------------------------------------------

CoreResult<ClassicalExpertBank> new_classical_expert_bank(std::vector<ClassicalExpertSpec> experts,
                                                          std::optional<std::uint64_t> validation_window,
                                                          ValidationObjective objective) {
  if (experts.empty()) return boosting::invalid_input("classical expert bank requires at least one expert");
  if (validation_window && *validation_window == 0)
    return boosting::invalid_input("validation_window must be positive when provided");
  if (objective.kind == ValidationObjective::Kind::SmapeMaseAverage && objective.seasonality == 0)
    return boosting::invalid_input("smape_mase_average seasonality must be positive");
  // Each expert is built once only to prove it is valid, then dropped. Each expert is compared
  // with all earlier ones, so a duplicate pair is reported at its later index.
  for (std::size_t i = 0; i < experts.size(); ++i) {
    auto built = build_local_candidate(experts[i]);
    if (!built)
      return boosting::invalid_input(fmt::format("classical expert {} at index {} is invalid: {}",
                                                 classical_expert_kind_text(experts[i]), i, built.error().display()));
    for (std::size_t j = 0; j < i; ++j)
      if (experts[j] == experts[i])
        return boosting::invalid_input(fmt::format("classical expert bank contains duplicate expert {} at index {}",
                                                   classical_expert_kind_text(experts[i]), i));
  }
  return ClassicalExpertBank(std::move(experts), validation_window, objective);
}

std::vector<ClassicalExpertSpec> standard_classical_experts(std::uint64_t s) {
  std::vector<ClassicalExpertSpec> list{
      NaiveExpert{},
      WindowAverageExpert{3},
      WindowAverageExpert{7},
      ThetaExpert{2.0, 0.3},
      ThetaExpert{2.0, 0.5},
      OptimizedThetaExpert{std::nullopt},
      EtsExpert{0.3, 0.1},
      EtsExpert{0.5, 0.1},
      AutoArimaExpert{2, 1},
      LocalLevelKalmanExpert{},
      KalmanExpert{},
      AutoLocalLevelKalmanExpert{},
      AutoKalmanExpert{},
  };
  // Seasonal experts need a period of at least 2; a season length of 0 or 1 leaves the 13
  // non-seasonal experts.
  if (s >= 2) {
    list.push_back(SeasonalNaiveExpert{s});
    list.push_back(SeasonalWindowAverageExpert{s, 3});
    list.push_back(OptimizedThetaExpert{s});
    list.push_back(SeasonalEtsExpert{0.3, 0.1, 0.1, s});
    list.push_back(SeasonalEtsExpert{0.5, 0.1, 0.1, s});
    list.push_back(SeasonalEtsExpert{0.5, 0.1, 0.3, s});
    list.push_back(AutoEtsExpert{s});
  }
  return list;
}

CoreResult<ClassicalExpertBank> new_standard_classical_expert_bank(std::uint64_t season_length) {
  return new_classical_expert_bank(standard_classical_experts(season_length), std::nullopt,
                                   ValidationObjective::mean_squared_error());
}

// ---- fit ----------------------------------------------------------------------

namespace {

// The holdout of one fit. The vectors held, steps and series_of run in parallel, one entry per
// held-out row.
struct HoldoutSplit {
  GroupedSeriesRows training;  // ascending id, time order
  // Held-out rows in series order, then time order, with their step k and
  // the position of their series in the grouping.
  std::vector<const ForecastRow*> held;
  std::vector<std::uint64_t> steps;
  std::vector<std::size_t> series_of;
  // The holdout length, the same for every series.
  std::uint64_t h = 0;
  // The shortest series' row count minus h. Experts that need more training rows than this are
  // skipped.
  std::uint64_t shortest_training = 0;
};

// The window must be smaller than the shortest series so that every series keeps at least one
// training row.
CoreResult<std::uint64_t> bank_holdout_length(std::uint64_t shortest, std::optional<std::uint64_t> window) {
  if (window) {
    if (*window >= shortest)
      return boosting::invalid_input(fmt::format(
          "classical expert validation_window must be smaller than every series history; minimum history is {}, got "
          "{}",
          shortest, *window));
    return *window;
  }
  if (shortest < 2)
    return boosting::invalid_input("classical expert bank requires at least two rows per series for a real holdout");
  // Without a window, 4 rows give 1, 12 give min(2, 8) = 2, and 50 give min(10, 8) = 8. A single
  // row is refused above.
  return shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

// The score of one expert's holdout forecast, or nothing when a held-out row
// has no prediction (the expert is skipped).
struct HoldoutSums {
  double squared = 0.0;
  double absolute = 0.0;
  double smape = 0.0;
  std::uint64_t smape_pairs = 0;
};

// Builds a (series, step) grid from the result, then reads one cell for each held-out row.
// Predictions with a horizon outside 1..h or an unknown series id are ignored.
std::optional<HoldoutSums> score_holdout(const HoldoutSplit& split, std::span<const std::string* const> series_ids,
                                         const ForecastResult& result) {
  // The first prediction of each (series, horizon) in the result's order;
  // timestamps are not compared.
  const std::size_t h = static_cast<std::size_t>(split.h);
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(series_ids.size());
  for (std::size_t s = 0; s < series_ids.size(); ++s) position.emplace(*series_ids[s], s);
  std::vector<double> means(series_ids.size() * h, 0.0);
  std::vector<char> found(series_ids.size() * h, 0);
  for (const ForecastPrediction& p : result.predictions) {
    if (p.horizon < 1 || p.horizon > split.h) continue;
    auto it = position.find(p.series_id);
    if (it == position.end()) continue;
    // Cells are laid out per series: with h = 3, series 2 at horizon 2 is cell 2 * 3 + 1 = 7.
    const std::size_t cell = it->second * h + static_cast<std::size_t>(p.horizon - 1);
    if (found[cell]) continue;
    found[cell] = 1;
    means[cell] = p.mean;
  }
  HoldoutSums sums;
  for (std::size_t i = 0; i < split.held.size(); ++i) {
    const std::size_t cell = split.series_of[i] * h + static_cast<std::size_t>(split.steps[i] - 1);
    // An expert that leaves any held-out cell empty gets no score at all.
    if (!found[cell]) return std::nullopt;
    const double f = means[cell];
    const double a = split.held[i]->target;
    const double d = f - a;
    sums.squared += d * d;
    sums.absolute += std::fabs(d);
    // A pair whose forecast and actual are both zero is left out of sMAPE, and only counted pairs
    // enter its average.
    const double denom = std::fabs(f) + std::fabs(a);
    if (denom > 0.0) {
      sums.smape += 2.0 * std::fabs(d) / denom;
      ++sums.smape_pairs;
    }
  }
  return sums;
}

// IEEE 754 total order of the losses, then the complexity rank.
bool ranks_before(const ExpertValidationScore& a, const ExpertValidationScore& b) {
  // Under strong_order, a positive NaN loss ranks after +inf, so NaN losses never win while a
  // finite loss exists.
  const auto order = std::strong_order(a.validation_loss, b.validation_loss);
  if (order != 0) return order < 0;
  // Equal losses prefer the lower complexity rank. Where both are equal, the stable sort keeps
  // list order.
  return classical_expert_complexity_rank(a.expert) < classical_expert_complexity_rank(b.expert);
}

}  // namespace

CoreResult<void> ClassicalExpertBank::fit(const ForecastFrame& frame) {
  // The frame is checked under the bank's name, so its errors name the bank rather than an expert.
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, name()));
  const GroupedSeriesRows grouped = group_rows_by_series(frame.rows);
  if (grouped.empty()) return boosting::invalid_input("classical expert bank requires at least one series");
  std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [id, rows] : grouped) shortest = std::min<std::uint64_t>(shortest, rows.size());
  OSTREL_TRY(const std::uint64_t h, bank_holdout_length(shortest, validation_window_));

  HoldoutSplit split;
  split.h = h;
  split.shortest_training = shortest - h;
  std::vector<ForecastRow> training_rows;
  training_rows.reserve(frame.rows.size());
  std::vector<const std::string*> series_ids;
  series_ids.reserve(grouped.size());
  for (const auto& [id, rows] : grouped) {
    // Since h < shortest, keep is at least 1 for every series.
    const std::size_t keep = rows.size() - static_cast<std::size_t>(h);
    std::vector<ForecastRow>& train = split.training[id];
    train.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep));
    training_rows.insert(training_rows.end(), train.begin(), train.end());
    for (std::size_t j = keep; j < rows.size(); ++j) {
      // Step k: the held-out rows of the series not later than this one (its
      // position in a frame held in time order).
      std::uint64_t k = 0;
      // For rows in time order, k is j - keep + 1: with keep 10, the row at j = 11 is step 2.
      for (std::size_t i = keep; i < rows.size(); ++i) k += rows[i].timestamp <= rows[j].timestamp ? 1 : 0;
      // These pointers refer to grouped, which lives until fit returns, so scoring can read them.
      split.held.push_back(&rows[j]);
      split.steps.push_back(k);
      // The series index is the position the id takes at the push_back below.
      split.series_of.push_back(series_ids.size());
    }
    series_ids.push_back(&id);
  }
  // The training rows go through new_forecast_frame again, keeping the frequency and metadata of
  // the input frame.
  OSTREL_TRY(const ForecastFrame training_frame,
             new_forecast_frame(std::move(training_rows), frame.frequency, frame.metadata));
  // n is h times the number of series, and it is the divisor of both MSE and MAE.
  const std::uint64_t n = split.held.size();

  // The MASE scale does not depend on the expert: computed once, on first use.
  std::optional<CoreResult<double>> scale;
  std::vector<ExpertValidationScore> scores;
  for (const ClassicalExpertSpec& expert : experts_) {
    const auto required = classical_expert_min_training_rows(expert);
    // An expert whose minimum history is unknown, or longer than the shortest training series,
    // would fit on too little data and is skipped.
    if (!required || split.shortest_training < *required) continue;
    auto built = build(expert);
    if (!built) continue;
    CandidateForecaster& candidate = **built;
    // An expert that cannot fit is skipped; a user's interrupt stops the bank.
    OSTREL_TRY_VOID(boosting::check_interrupt());
    if (auto fitted = candidate.fit(training_frame); !fitted) {
      if (boosting::is_interrupted(fitted.error())) return fitted;
      continue;
    }
    auto result = candidate.predict(h);
    // Only an interrupt from predict stops the bank; any other predict error drops this expert.
    if (!result && boosting::is_interrupted(result.error())) return std::unexpected(result.error());
    if (!result) continue;
    const auto sums = score_holdout(split, series_ids, *result);
    if (!sums) continue;
    ExpertValidationScore score{expert, sums->squared / static_cast<double>(n), 0.0, n};
    if (objective_.kind == ValidationObjective::Kind::MeanSquaredError) {
      score.validation_loss = score.mse;
    } else {
      if (!scale) {
        const auto histories = classical_bank_training_histories(split.training);
        scale = competition_mase_scale(histories, objective_.seasonality);
      }
      if (!*scale) continue;
      const double smape = sums->smape_pairs == 0 ? 0.0 : sums->smape / static_cast<double>(sums->smape_pairs);
      // The MAE is divided by the seasonal-naive scale, floored at 1e-12 so that a flat history
      // does not divide by zero. For example, sMAPE 0.2 and MASE 1.0 give a loss of 0.6.
      const double mase = (sums->absolute / static_cast<double>(n)) / std::max(**scale, 1e-12);
      score.validation_loss = 0.5 * (smape + mase);
    }
    scores.push_back(std::move(score));
  }
  if (scores.empty())
    return boosting::invalid_input("no classical expert has enough training history for an honest validation score");
  // The sort is stable, so equal losses with equal complexity keep the expert list order.
  std::stable_sort(scores.begin(), scores.end(), ranks_before);

  // The refit follows the ranking. An expert that scored best but fails on the full frame gives
  // way to the next, so the selected expert need not be the first score.
  for (const ExpertValidationScore& score : scores) {
    auto built = build(score.expert);
    if (!built) continue;
    if (auto fitted = (*built)->fit(frame); !fitted) {
      if (boosting::is_interrupted(fitted.error())) return fitted;
      continue;
    }
    // Braced initialisation runs left to right, so score.expert is copied before scores is moved
    // from. The return then leaves the loop before the moved vector is touched again.
    fitted_ = FittedExpertSelection{score.expert, std::move(scores), std::move(*built)};
    return {};
  }
  return boosting::invalid_input("no classical expert could be refit on the complete frame");
}

CoreResult<ForecastResult> ClassicalExpertBank::predict(std::uint64_t horizon) const {
  // The horizon is checked before fitting, so a zero horizon is refused the same way on an
  // unfitted bank.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  OSTREL_TRY(ForecastResult inner, fitted_->model->predict(horizon));
  // Rows are relabelled and rebuilt without the inner result's intervals or details.
  for (ForecastPrediction& p : inner.predictions) p.model = "classical_expert_bank";
  return forecast_result_from_predictions(std::move(inner.predictions));
}

json::Value ClassicalExpertBank::metadata_json() const {
  std::vector<json::Value> experts;
  experts.reserve(experts_.size());
  for (const ClassicalExpertSpec& e : experts_) experts.push_back(classical_expert_json(e));
  std::vector<json::Value> scores;
  // Before fit the scores are an empty array and the selection is null.
  if (fitted_) {
    scores.reserve(fitted_->validation_scores.size());
    for (const ExpertValidationScore& s : fitted_->validation_scores) scores.push_back(expert_validation_score_json(s));
  }
  return json::Value::object(
      {{"experts", json::Value::array(std::move(experts))},
       {"model", json::Value::string("classical_expert_bank")},
       {"selected_expert", fitted_ ? classical_expert_json(fitted_->selected) : json::Value::null()},
       {"validation_objective", json::Value::string(std::string(validation_objective_text(objective_)))},
       {"validation_scores", json::Value::array(std::move(scores))},
       {"validation_window", validation_window_ ? json::Value::pos_int(*validation_window_) : json::Value::null()}});
}

CandidateForecasterBox ClassicalExpertBank::clone() const {
  // The builder is copied too, so a replaced builder also applies to the copy's later fits.
  auto copy = std::make_unique<ClassicalExpertBank>(experts_, validation_window_, objective_);
  copy->builder_ = builder_;
  if (fitted_) {
    CandidateForecasterBox model = fitted_->model->clone();
    // If the fitted model cannot be copied, the bank reports no copy rather than an unfitted one.
    if (!model) return nullptr;
    copy->fitted_ = FittedExpertSelection{fitted_->selected, fitted_->validation_scores, std::move(model)};
  }
  return copy;
}

// ---- AutoStatsBank ------------------------------------------------------------

std::vector<ClassicalExpertSpec> auto_stats_bank_experts(std::uint64_t season_length) {
  std::vector<ClassicalExpertSpec> list = standard_classical_experts(season_length);
  // Index 3 is ThetaExpert{2.0, 0.3} in the standard list. It always exists, because the 13
  // non-seasonal experts come first.
  list[3] = ThetaExpert{2.0, 0.2};
  return list;
}

CoreResult<AutoStatsBank> new_auto_stats_bank(std::uint64_t season_length,
                                              std::optional<std::uint64_t> validation_window,
                                              ValidationObjective objective) {
  OSTREL_TRY(ClassicalExpertBank bank,
             new_classical_expert_bank(auto_stats_bank_experts(season_length), validation_window, objective));
  return AutoStatsBank(std::move(bank), season_length);
}

CoreResult<AutoStatsBank> new_auto_stats_bank(std::uint64_t season_length,
                                              std::optional<std::uint64_t> validation_window,
                                              std::optional<std::uint64_t> smape_mase_seasonality) {
  // A seasonality of 0 is passed through for the bank to refuse.
  return new_auto_stats_bank(season_length, validation_window,
                             smape_mase_seasonality ? ValidationObjective::smape_mase_average(*smape_mase_seasonality)
                                                    : ValidationObjective::mean_squared_error());
}

CoreResult<ValidationObjective> parse_auto_stats_validation_objective(std::string_view text,
                                                                     std::uint64_t season_length) {
  // Only ASCII letters are lower-cased: "OWA-Proxy" becomes "owa_proxy".
  std::string normal(text);
  for (char& c : normal) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  if (normal == "mean_squared_error" || normal == "mse") return ValidationObjective::mean_squared_error();
  if (normal == "smape_mase_average" || normal == "owa_proxy")
    return ValidationObjective::smape_mase_average(std::max<std::uint64_t>(season_length, 1));
  return boosting::invalid_argument(fmt::format(
      "unsupported validation_objective {}; expected mean_squared_error or smape_mase_average", normal));
}

CoreResult<void> AutoStatsBank::fit(const ForecastFrame& frame) {
  // The first check reports errors as "autostats_bank". The bank's own check then passes on the
  // same frame.
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, name()));
  return bank_.fit(frame);
}

CoreResult<ForecastResult> AutoStatsBank::predict(std::uint64_t horizon) const {
  OSTREL_TRY(ForecastResult inner, bank_.predict(horizon));
  for (ForecastPrediction& p : inner.predictions) p.model = "autostats_bank";
  return forecast_result_from_predictions(std::move(inner.predictions));
}

json::Value AutoStatsBank::metadata_json() const {
  const auto& fitted = bank_.fitted();
  return json::Value::object({{"classical_bank", bank_.metadata_json()},
                              {"model", json::Value::string("autostats_bank")},
                              {"season_length", json::Value::pos_int(season_length_)},
                              {"selected_expert", fitted ? classical_expert_json(fitted->selected) : json::Value::null()}});
}

CandidateForecasterBox AutoStatsBank::clone() const {
  CandidateForecasterBox bank = bank_.clone();
  if (!bank) return nullptr;
  // ClassicalExpertBank::clone only ever boxes a ClassicalExpertBank, so the cast holds. The bank
  // is moved out, and the box frees the emptied object.
  return std::make_unique<AutoStatsBank>(std::move(static_cast<ClassicalExpertBank&>(*bank)), season_length_);
}

}  // namespace ostrel::forecast
