// The classical expert bank (construction, holdout scoring, ranking, refit
// fallback, prediction and metadata), AutoStatsBank, and the per-series
// training histories the bank fits on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "data_test_util.hpp"
#include "forecast/bank/expert_bank.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {

// Lets a test replace the function the bank uses to turn each ClassicalExpertSpec into a
// CandidateForecasterBox, so built experts can be wrapped, for example in RefitFails below.
struct ClassicalExpertBankTestAccess {
  static void set_builder(ClassicalExpertBank& bank,
                          std::function<CoreResult<CandidateForecasterBox>(const ClassicalExpertSpec&)> builder) {
    bank.builder_ = std::move(builder);
  }
};

namespace {

// A built expert whose fit fails on frames of more than `max_rows` rows (the
// complete frame), so that only the refit fails.
class RefitFails final : public CandidateForecaster {
 public:
  RefitFails(CandidateForecasterBox inner, std::size_t max_rows) : inner_(std::move(inner)), max_rows_(max_rows) {}
  CoreResult<void> fit(const ForecastFrame& frame) override {
    // Only the row count decides: with max_rows 11 and a 12-row series, the 11-row training frame
    // fits and the 12-row complete frame is refused.
    if (frame.rows.size() > max_rows_) return boosting::invalid_input("refit refused");
    return inner_->fit(frame);
  }
  // predict, name and metadata forward unchanged, so apart from refusing large fits the wrapper
  // looks to the bank like the expert it wraps.
  CoreResult<ForecastResult> predict(std::uint64_t h) const override { return inner_->predict(h); }
  std::string_view name() const override { return inner_->name(); }
  common::json::Value metadata_json() const override { return inner_->metadata_json(); }

 private:
  CandidateForecasterBox inner_;
  std::size_t max_rows_;
};

using testing::daily_frame;
using testing::refusal_of;

// Defaults to no validation window and the MSE objective, which most tests below use; a
// construction failure is recorded as a non-fatal test failure with its message.
ClassicalExpertBank bank_of(std::vector<ClassicalExpertSpec> experts, std::optional<std::uint64_t> window = std::nullopt,
                            ValidationObjective objective = ValidationObjective::mean_squared_error()) {
  auto bank = new_classical_expert_bank(std::move(experts), window, objective);
  EXPECT_TRUE(bank) << (bank ? "" : bank.error().message);
  return std::move(*bank);
}

// Returns the kind text of each validation score in stored order, which the tests read as the
// ranking; the bank must already be fitted, since fitted() is dereferenced.
std::vector<std::string> scored_kinds(const ClassicalExpertBank& bank) {
  std::vector<std::string> out;
  for (const auto& s : bank.fitted()->validation_scores) out.emplace_back(classical_expert_kind_text(s.expert));
  return out;
}

// A seeded panel of trending, seasonal, noisy series (period 7).
ForecastFrame seasonal_panel(std::size_t series, std::size_t length) {
  // The fixed seed makes every call with the same sizes produce the same panel, which the
  // thread-count test relies on.
  std::map<std::string, std::vector<double>> data;
  std::uint64_t state = 12345;
  auto uniform = [&] {
    // A 64-bit linear congruential step; unsigned overflow wraps modulo 2^64.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Shifting right by 11 keeps the top 53 bits, and dividing by 2^53 maps them into [0, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::size_t s = 0; s < series; ++s) {
    std::vector<double> y(length);
    // Level is drawn from [20, 70) and slope from [-0.1, 0.1), so each series gets its own level
    // and a mild trend under the period-7 sine.
    const double level = 20 + 50 * uniform();
    const double slope = 0.2 * (uniform() - 0.5);
    for (std::size_t t = 0; t < length; ++t)
      y[t] = level + slope * static_cast<double>(t) + 5 * std::sin(2 * M_PI * static_cast<double>(t) / 7.0) +
             2 * (uniform() - 0.5);
    // Zero-padded ids (s000, s001, ...) keep byte order equal to numeric order when the frame
    // sorts series.
    data[fmt::format("s{:03}", s)] = std::move(y);
  }
  return daily_frame(data);
}

// Checks run in a fixed order: an empty expert list, then a zero window, then the objective, then
// each expert in turn; window 0 is reported even though the objective's seasonality is also 0.
TEST(ClassicalExpertBank, ConstructionRefusals) {
  EXPECT_EQ(refusal_of(new_classical_expert_bank({}, 0, ValidationObjective::smape_mase_average(0))),
            "classical expert bank requires at least one expert");
  EXPECT_EQ(refusal_of(new_classical_expert_bank({NaiveExpert{}}, 0, ValidationObjective::smape_mase_average(0))),
            "validation_window must be positive when provided");
  EXPECT_EQ(refusal_of(new_classical_expert_bank({NaiveExpert{}}, 1, ValidationObjective::smape_mase_average(0))),
            "smape_mase_average seasonality must be positive");
  // Only the second occurrence of an identical spec is named, here index 2.
  EXPECT_EQ(refusal_of(new_classical_expert_bank({NaiveExpert{}, SeasonalNaiveExpert{7}, SeasonalNaiveExpert{7}},
                                                 std::nullopt, ValidationObjective::mean_squared_error())),
            "classical expert bank contains duplicate expert seasonal_naive at index 2");
  // Same kind with different parameters is not a duplicate: season 7 versus 12, and default theta
  // versus theta 7.
  EXPECT_TRUE(new_classical_expert_bank({SeasonalNaiveExpert{7}, SeasonalNaiveExpert{12}, OptimizedThetaExpert{},
                                         OptimizedThetaExpert{7}},
                                        std::nullopt, ValidationObjective::mean_squared_error()));
  // The invalid expert is reported before the duplicate test at its index.
  EXPECT_EQ(refusal_of(new_classical_expert_bank({SeasonalNaiveExpert{0}, SeasonalNaiveExpert{0}}, std::nullopt,
                                                 ValidationObjective::mean_squared_error())),
            "classical expert seasonal_naive at index 0 is invalid: invalid input: season_length must be positive");
  // Each expert's own parameter limits are checked too: max_p 9 exceeds the auto_arima limit of 8.
  EXPECT_EQ(refusal_of(new_classical_expert_bank({NaiveExpert{}, AutoArimaExpert{9, 1}}, std::nullopt,
                                                 ValidationObjective::mean_squared_error())),
            "classical expert auto_arima at index 1 is invalid: invalid input: max_p must be <= 8 for auto_arima");
}

// Season lengths 0 and 1 give the 13 non-seasonal experts; 2 and above add 7 seasonal ones for 20;
// the standard list uses theta alpha 0.3 at index 3, the auto-stats list 0.2.
TEST(ClassicalExpertBank, StandardAndAutoStatsLists) {
  EXPECT_EQ(standard_classical_experts(0).size(), 13u);
  EXPECT_EQ(standard_classical_experts(1).size(), 13u);
  const auto standard = standard_classical_experts(7);
  ASSERT_EQ(standard.size(), 20u);
  EXPECT_EQ(std::get<ThetaExpert>(standard[3]).alpha, 0.3);
  EXPECT_EQ(std::get<AutoEtsExpert>(standard[19]).season_length, 7u);
  auto bank = new_standard_classical_expert_bank(7);
  ASSERT_TRUE(bank);
  EXPECT_FALSE(bank->validation_window());
  for (std::uint64_t s : {0, 1, 7}) {
    auto a = new_auto_stats_bank(s, std::nullopt, ValidationObjective::mean_squared_error());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bank().experts().size(), s >= 2 ? 20u : 13u);
    EXPECT_EQ(std::get<ThetaExpert>(a->bank().experts()[3]).alpha, 0.2);
    EXPECT_EQ(a->season_length(), s);
  }
  // The third argument may also be an optional seasonality; a present zero gives the
  // smape_mase_average refusal below.
  auto seven = new_auto_stats_bank(7, std::nullopt, std::optional<std::uint64_t>{});
  // Index 13 is the first expert after the 13 non-seasonal ones: a seasonal naive with the bank's
  // season length.
  EXPECT_EQ(std::get<SeasonalNaiveExpert>(seven->bank().experts()[13]).season_length, 7u);
  EXPECT_EQ(refusal_of(new_auto_stats_bank(7, 0, ValidationObjective::mean_squared_error())),
            "validation_window must be positive when provided");
  EXPECT_EQ(refusal_of(new_auto_stats_bank(7, 2, std::optional<std::uint64_t>{0})),
            "smape_mase_average seasonality must be positive");
}

TEST(ClassicalExpertBank, ObjectiveTexts) {
  // Matching ignores case and treats hyphens as underscores, and "mse" is accepted as a short
  // form.
  for (const char* text : {"MSE", "Mean-Squared-Error", "mean_squared_error", "mse"})
    EXPECT_EQ(*parse_auto_stats_validation_objective(text, 7), ValidationObjective::mean_squared_error()) << text;
  EXPECT_EQ(*parse_auto_stats_validation_objective("OWA-PROXY", 7), ValidationObjective::smape_mase_average(7));
  // A seasonality of 0 is raised to 1 rather than refused.
  EXPECT_EQ(*parse_auto_stats_validation_objective("smape_mase_average", 0),
            ValidationObjective::smape_mase_average(1));
  auto bad = parse_auto_stats_validation_objective("MAE", 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, boosting::CoreError::Kind::InvalidArgument);
  // The rejected text appears lower-cased in the message, so "MAE" is shown as mae.
  EXPECT_EQ(bad.error().display(), "unsupported validation_objective mae; expected mean_squared_error or smape_mase_average");
}

TEST(ClassicalExpertBank, HoldoutLengthsAndSkipping) {
  // Series of 3 and 12 rows: h = 1, V = 2; auto_kalman (3 rows) and
  // seasonal_naive 7 are skipped without error.
  auto bank = bank_of({NaiveExpert{}, AutoKalmanExpert{}, SeasonalNaiveExpert{7}, WindowAverageExpert{2}});
  const auto frame = daily_frame({{"a", {1, 2, 3}}, {"b", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}});
  ASSERT_TRUE(bank.fit(frame));
  const auto kinds = scored_kinds(bank);
  EXPECT_EQ(kinds, (std::vector<std::string>{"naive", "window_average"}));
  // validation_rows sums over series: h = 1 held-out row in each of the two series gives 2.
  EXPECT_EQ(bank.fitted()->validation_scores[0].validation_rows, 2u);
  // Naive misses both held-out rows by 1.
  EXPECT_EQ(bank.fitted()->validation_scores[0].mse, 1.0);

  // 40 rows and more: h = 8.
  auto long_bank = bank_of({NaiveExpert{}});
  ASSERT_TRUE(long_bank.fit(daily_frame({{"a", std::vector<double>(45, 1.0)}})));
  EXPECT_EQ(long_bank.fitted()->validation_scores[0].validation_rows, 8u);

  // The window must be strictly smaller than every series, so a 5-row series with window 5 is
  // refused.
  auto windowed = bank_of({NaiveExpert{}}, 5);
  EXPECT_EQ(refusal_of(windowed.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}, {"b", std::vector<double>(9, 1.0)}}))),
            "classical expert validation_window must be smaller than every series history; minimum history is 5, got 5");
  EXPECT_EQ(refusal_of(long_bank.fit(daily_frame({{"a", {1.0}}}))),
            "classical expert bank requires at least two rows per series for a real holdout");
  EXPECT_EQ(refusal_of(long_bank.fit(ForecastFrame{})), "classical expert bank requires at least one series");
  // Both experts are skipped for lack of history, leaving nothing to score, which is an error
  // rather than an empty ranking.
  auto hungry = bank_of({AutoKalmanExpert{}, SeasonalNaiveExpert{7}});
  EXPECT_EQ(refusal_of(hungry.fit(frame)),
            "no classical expert has enough training history for an honest validation score");
  // The failed fits kept the earlier selection.
  EXPECT_EQ(long_bank.fitted()->validation_scores[0].validation_rows, 8u);
  // The refusal names classical_expert_bank; AutoStatsBank's own check below names autostats_bank.
  EXPECT_EQ(refusal_of(long_bank.fit(daily_frame({{"a", {1, testing::kNaN, 3}}}))),
            "classical_expert_bank requires observed finite targets; drop missing target rows or use a model that "
            "supports allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(long_bank.fit(daily_frame({{"a", {1, 2, 3}}}, irregular))),
            "classical_expert_bank requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
}

TEST(ClassicalExpertBank, RankingByLossThenComplexity) {
  // A constant series: every expert forecasts it exactly (loss 0), so the
  // ranking is the complexity order, not the configured one.
  auto bank = bank_of({EtsExpert{0.3, 0.1}, ThetaExpert{2.0, 0.3}, WindowAverageExpert{3}, NaiveExpert{},
                       WindowAverageExpert{2}});
  ASSERT_TRUE(bank.fit(daily_frame({{"a", std::vector<double>(12, 4.0)}})));
  for (const auto& s : bank.fitted()->validation_scores) EXPECT_EQ(s.validation_loss, 0.0);
  EXPECT_EQ(scored_kinds(bank),
            (std::vector<std::string>{"naive", "window_average", "window_average", "theta", "ets"}));
  // Equal kinds keep their configured order.
  EXPECT_EQ(std::get<WindowAverageExpert>(bank.fitted()->validation_scores[1].expert).window_size, 3u);
  // The selection is the first entry of the ranking.
  EXPECT_EQ(bank.fitted()->selected, ClassicalExpertSpec(NaiveExpert{}));
  // A lower loss wins over complexity: a trend is followed by ETS, not by naive.
  std::vector<double> trend(20);
  for (std::size_t i = 0; i < trend.size(); ++i) trend[i] = 2.0 * static_cast<double>(i);
  auto trend_bank = bank_of({NaiveExpert{}, EtsExpert{0.5, 0.1}});
  ASSERT_TRUE(trend_bank.fit(daily_frame({{"a", trend}})));
  // ETS follows the slope of 2 per step while naive lags it, so ETS's lower loss puts it first
  // despite its higher complexity.
  EXPECT_EQ(scored_kinds(trend_bank).front(), "ets");
}

TEST(ClassicalExpertBank, RefitFallsBackAlongTheRanking) {
  // A trend: ETS ranks before naive and window_average, but its refit on the
  // complete frame (12 rows; the training frame has 11) fails, so naive, next
  // in the ranking, is selected; every score is still reported.
  std::vector<double> trend(12);
  for (std::size_t i = 0; i < trend.size(); ++i) trend[i] = 3.0 * static_cast<double>(i);
  const auto frame = daily_frame({{"a", trend}});
  auto bank = bank_of({WindowAverageExpert{3}, NaiveExpert{}, EtsExpert{0.5, 0.1}});
  ClassicalExpertBankTestAccess::set_builder(bank, [](const ClassicalExpertSpec& spec) -> CoreResult<CandidateForecasterBox> {
    // Swaps in a builder that wraps only ETS in RefitFails with a limit of 11 rows: ETS's 11-row
    // training fit is accepted, so it is scored, while its refit on the 12-row complete frame is
    // refused.
    OSTREL_TRY(CandidateForecasterBox inner, build_local_candidate(spec));
    if (!std::holds_alternative<EtsExpert>(spec)) return inner;
    return CandidateForecasterBox(std::make_unique<RefitFails>(std::move(inner), 11));
  });
  ASSERT_TRUE(bank.fit(frame));
  // The failed refit does not remove ETS from the ranking; scores are reported for all three.
  EXPECT_EQ(scored_kinds(bank), (std::vector<std::string>{"ets", "naive", "window_average"}));
  EXPECT_EQ(bank.fitted()->selected, ClassicalExpertSpec(NaiveExpert{}));
  // Metadata reports the expert that actually refit, not the top of the ranking.
  EXPECT_EQ(bank.metadata_json().find("selected_expert")->to_compact(), R"({"model":"naive"})");
  auto result = bank.predict(1);
  ASSERT_TRUE(result);
  // Naive refit on the complete frame forecasts the last value, trend[11] = 3 * 11 = 33.
  EXPECT_EQ(result->predictions[0].mean, 33.0);
  // When no expert refits, the fit fails and the earlier selection stays.
  ClassicalExpertBankTestAccess::set_builder(bank, [](const ClassicalExpertSpec& spec) -> CoreResult<CandidateForecasterBox> {
    OSTREL_TRY(CandidateForecasterBox inner, build_local_candidate(spec));
    return CandidateForecasterBox(std::make_unique<RefitFails>(std::move(inner), 11));
  });
  // With every refit refused, fit fails and the earlier selection stays.
  EXPECT_EQ(refusal_of(bank.fit(frame)), "no classical expert could be refit on the complete frame");
  EXPECT_EQ(bank.fitted()->selected, ClassicalExpertSpec(NaiveExpert{}));
}

// With 5 rows one row is held out: naive forecasts 4 for an actual 5, so MSE is 1, sMAPE is
// 2|5-4|/(5+4) = 2/9, and MASE is 1 / 1 = 1 against the lag-1 in-sample differences of 1.
TEST(ClassicalExpertBank, SmapeMaseObjective) {
  auto bank = bank_of({NaiveExpert{}}, std::nullopt, ValidationObjective::smape_mase_average(1));
  ASSERT_TRUE(bank.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}})));
  const auto& s = bank.fitted()->validation_scores[0];
  EXPECT_EQ(s.mse, 1.0);
  EXPECT_DOUBLE_EQ(s.validation_loss, 0.5 * (2.0 / 9.0 + 1.0));
  // No training series longer than the seasonality: the scale fails for every expert.
  auto seasonal = bank_of({NaiveExpert{}}, std::nullopt, ValidationObjective::smape_mase_average(4));
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}}))),
            "no classical expert has enough training history for an honest validation score");
}

TEST(ClassicalExpertBank, TrainingHistories) {
  // Series ids are given out of order; histories come back in sorted id order ("a" then "b"), each
  // in time order.
  const auto frame = daily_frame({{"b", {1, 2, 3}}, {"a", {4, 5}}});
  const auto histories = classical_bank_training_histories(group_rows_by_series(frame.rows));
  ASSERT_EQ(histories.size(), 2u);
  EXPECT_EQ(histories[0], (std::vector<double>{4, 5}));
  EXPECT_EQ(histories[1], (std::vector<double>{1, 2, 3}));
  // A plain per-series scan of the frame gives the same lists.
  const auto ids = frame_series_ids(frame);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::vector<double> scan;
    for (const ForecastRow& r : frame.rows)
      if (r.series_id == ids[k]) scan.push_back(r.target);
    EXPECT_EQ(scan, histories[k]);
  }
}

TEST(ClassicalExpertBank, PredictAndMetadata) {
  auto bank = bank_of({NaiveExpert{}, EtsExpert{0.3, 0.1}});
  // The horizon is checked before the fitted state, so 0 is refused even on an unfitted bank.
  EXPECT_EQ(refusal_of(bank.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(bank.predict(1)), "forecaster must be fitted before predict");
  // Unfitted metadata has sorted keys, a null selection and an empty score list.
  EXPECT_EQ(bank.metadata_json().to_compact(),
            R"({"experts":[{"model":"naive"},{"alpha":0.3,"beta":0.1,"model":"ets"}],"model":"classical_expert_bank",)"
            R"("selected_expert":null,"validation_objective":"mean_squared_error","validation_scores":[],)"
            R"("validation_window":null})");
  ASSERT_TRUE(bank.fit(daily_frame({{"a", {1, 2, 1, 2, 1, 2}}, {"b", {5, 5, 5, 5, 5, 6}}})));
  auto result = bank.predict(2);
  ASSERT_TRUE(result);
  // Two series times horizon 2 gives 4 predictions.
  EXPECT_EQ(result->predictions.size(), 4u);
  EXPECT_TRUE(result->intervals.empty());
  EXPECT_TRUE(result->details.empty());
  // Each prediction carries the bank's model name, not the selected expert's.
  for (const auto& p : result->predictions) EXPECT_EQ(p.model, "classical_expert_bank");
  const auto meta = bank.metadata_json();
  const auto& scores = meta.find("validation_scores")->as_array();
  ASSERT_EQ(scores.size(), 2u);
  std::string keys;
  for (const auto& [k, v] : scores[0].as_object()) keys += k + ",";
  EXPECT_EQ(keys, "expert,mse,validation_loss,validation_rows,");
  // Under the MSE objective the loss is the MSE itself.
  for (const auto& s : scores) EXPECT_EQ(s.find("mse")->as_f64(), s.find("validation_loss")->as_f64());
  EXPECT_EQ(*meta.find("selected_expert"), classical_expert_json(bank.fitted()->selected));
  // Non-finite values are written as JSON null: an infinite MSE and a NaN loss both become null.
  ExpertValidationScore inf_score{NaiveExpert{}, testing::kInf, testing::kNaN, 3};
  EXPECT_EQ(expert_validation_score_json(inf_score).to_compact(),
            R"({"expert":{"model":"naive"},"mse":null,"validation_loss":null,"validation_rows":3})");
}

// The same fit and forecast run inside pools of 1, 4 and 8 threads; the metadata text plus every
// forecast mean must match exactly, so any order-dependent reduction would show here.
TEST(ClassicalExpertBank, DeterministicAcrossThreadCounts) {
  const auto frame = seasonal_panel(40, 60);
  std::string reference;
  for (std::size_t threads : {1, 4, 8}) {
    common::ThreadPool pool(threads);
    const std::string text = pool.run([&] {
      auto bank = new_auto_stats_bank(7, std::nullopt, ValidationObjective::smape_mase_average(7));
      EXPECT_TRUE(bank);
      EXPECT_TRUE(bank->fit(frame));
      auto result = bank->predict(7);
      EXPECT_TRUE(result);
      std::string out = bank->metadata_json().to_compact();
      for (const auto& p : result->predictions) out += fmt::format(",{}", p.mean);
      return out;
    });
    // The first run, with one thread, sets the reference the later runs are compared with.
    if (reference.empty())
      reference = text;
    else
      EXPECT_EQ(text, reference) << threads;
  }
}

TEST(AutoStatsBank, FitPredictAndMetadata) {
  auto bank = *new_auto_stats_bank(7, std::nullopt, ValidationObjective::mean_squared_error());
  // Before fit, the selection is null both at the top level and inside the nested classical bank.
  const auto before = bank.metadata_json();
  EXPECT_TRUE(before.find("selected_expert")->is_null());
  EXPECT_TRUE(before.find("classical_bank")->find("selected_expert")->is_null());
  EXPECT_EQ(before.find("season_length")->as_u64(), 7u);
  EXPECT_EQ(refusal_of(bank.fit(daily_frame({{"a", {1, testing::kNaN, 3}}}))),
            "autostats_bank requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  auto irregular_fit = bank.fit(daily_frame({{"a", {1, 2, 3}}}, irregular));
  ASSERT_FALSE(irregular_fit);
  // display() prefixes the error kind, "invalid input: ", to the message.
  EXPECT_EQ(irregular_fit.error().display(),
            "invalid input: autostats_bank requires a regular ForecastFrame; use a regularized frame or a model that "
            "supports irregular history");
  const auto frame = seasonal_panel(6, 50);
  ASSERT_TRUE(bank.fit(frame));
  auto result = bank.predict(7);
  ASSERT_TRUE(result);
  // Six series times horizon 7 gives 42 predictions.
  EXPECT_EQ(result->predictions.size(), 42u);
  for (const auto& p : result->predictions) EXPECT_EQ(p.model, "autostats_bank");
  const auto meta = bank.metadata_json();
  std::string keys;
  for (const auto& [k, v] : meta.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "classical_bank,model,season_length,selected_expert,");
  EXPECT_EQ(meta.find("classical_bank")->find("model")->as_string(), "classical_expert_bank");
  EXPECT_EQ(*meta.find("selected_expert"), *meta.find("classical_bank")->find("selected_expert"));
  // 50-row series are long enough for all 20 experts of season length 7, so none is skipped.
  EXPECT_EQ(meta.find("classical_bank")->find("validation_scores")->as_array().size(), 20u);
  EXPECT_EQ(refusal_of(bank.predict(0)), "forecast horizon must be positive");
  // An unfitted copy behaves as a new bank.
  auto fresh = *new_auto_stats_bank(0, std::nullopt, ValidationObjective::mean_squared_error());
  // The clone of an unfitted bank keeps its name and is still unfitted.
  auto copy = fresh.clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name(), "autostats_bank");
  EXPECT_EQ(refusal_of(copy->predict(1)), "forecaster must be fitted before predict");
}

}  // namespace
}  // namespace ostrel::forecast
