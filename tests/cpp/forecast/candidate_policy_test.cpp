/*
 * Unit checks for the forecast candidate-selection policy helpers: white-space trimming,
 * per-source candidate name lists and complexity ranks, the rules that pick or gate a candidate
 * from validation scores, validation cutoffs and ensemble weights, and the small baseline
 * forecasters. Every helper returns a result that either holds a value or carries an error.
 * Refusals are compared by their displayed text, so each test pins both the accepted values and
 * the exact wording and order of the checks. Table-driven tests stream their row inputs on failure
 * so a broken row can be found.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text/white_space.hpp"
#include "forecast/policy/candidate_policy.hpp"

namespace ostrel::forecast {
namespace {

// Non-finite inputs shared by the guards below, which must refuse them or order them consistently.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns any core result into comparable text: "<ok>" on success, otherwise the error's display
// string, so a call that unexpectedly succeeds fails the string comparison instead of being
// dereferenced.
template <class T>
std::string message_of(const boosting::CoreResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

TEST(WhiteSpace, TrimsUnicodeBlanksOnly) {
  // Multi-byte blanks at both ends are stripped along with the ASCII tab and space, while the
  // single inner space between the letters is kept.
  EXPECT_EQ(common::trim_white_space("\xE2\x80\x83 a b\t\xC2\xA0\xE3\x80\x80"), "a b");
  EXPECT_TRUE(common::is_blank("\xE2\x80\xA8 \n"));
  EXPECT_FALSE(common::is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
  // A multi-byte letter at the start survives intact; only the trailing ASCII space goes, so
  // trimming never cuts a character's bytes apart.
  EXPECT_EQ(common::trim_white_space("\xC3\xA9 "), "\xC3\xA9");
  EXPECT_EQ(common::trim_white_space("x\xA0"), "x\xA0");  // a lone continuation byte stays
}

TEST(CandidateNames, SelectableListsBySource) {
  // The portfolio list for this model and profile holds 12 names in a fixed order, starting at
  // ostrel_lag and ending at ostrel_point_auto.
  const auto portfolio = selectable_candidate_names("ostrel_auto_forecast", "rank_portfolio");
  ASSERT_EQ(portfolio.size(), 12u);
  EXPECT_EQ(portfolio.front(), "ostrel_lag");
  EXPECT_EQ(portfolio.back(), "ostrel_point_auto");
  const auto hierarchical = selectable_candidate_names("ostrel_auto_forecast", "hierarchical_reconciliation");
  ASSERT_EQ(hierarchical.size(), 17u);
  EXPECT_EQ(hierarchical.back(), "shared_total_reconciled_auto");
  // Any other model name gets the shared list whatever the profile.
  EXPECT_EQ(selectable_candidate_names("other", "rank_portfolio"), shared_candidate_names());
  // Profile matching is exact: a capitalized or space-prefixed profile does not match
  // rank_portfolio and yields a nine-name list instead of twelve.
  EXPECT_EQ(selectable_candidate_names("ostrel_auto_forecast", "Rank_portfolio").size(), 9u);
  EXPECT_EQ(selectable_candidate_names("ostrel_auto_forecast", " rank_portfolio").size(), 9u);
  EXPECT_EQ(selectable_candidate_names("ostrel_auto_forecast", "classical_competition_full").back(),
            "ostrel_autostats_bank");
}

TEST(CandidateNames, ComplexityRanks) {
  // Ranks are fixed per name and not ordered by suffix: the 050 reconciled variant ranks 17, the
  // 070 variant 20, and the autostats blend 19 sits between them.
  EXPECT_EQ(candidate_complexity_rank("ostrel_lag"), 0u);
  EXPECT_EQ(candidate_complexity_rank("shared_elapsed_phase_total_reconciled_050"), 17u);
  EXPECT_EQ(candidate_complexity_rank("shared_elapsed_phase_total_reconciled_070"), 20u);
  EXPECT_EQ(candidate_complexity_rank("shared_reconciled_autostats_blend"), 19u);
  EXPECT_EQ(candidate_complexity_rank("ostrel_point_auto"), 24u);
}

TEST(CandidateNames, SourceRules) {
  struct Case {
    const char* source;
    std::uint64_t season, horizon;
    bool spine, autostats;
  };
  // Lag spine rows for low_frequency_competition: season 12 requires it even at horizon 1, season
  // 1 needs it only from horizon 7 (6 is false), and season 7 never does, even at horizon 100.
  const Case cases[] = {
      {"low_frequency_competition", 12, 1, true, false},
      {"low_frequency_competition", 1, 6, false, false},
      {"low_frequency_competition", 1, 7, true, false},
      {"low_frequency_competition", 7, 100, false, false},
      {"classical_competition", 4, 24, false, true},
      {"classical_competition", 4, 25, false, false},
      {"classical_competition", 7, 1, false, false},
      {"classical_competition", 1, 0, false, true},
      {"classical_competition_full", 7, 99, false, true},
      {"hierarchical_reconciliation", 0, 0, false, true},
      {"Classical_competition", 12, 1, false, false},
      {" low_frequency_competition", 12, 1, false, false},
  };
  // Autostats rows: classical_competition with season 4 accepts horizon 24 but not 25, season 7 is
  // refused, and horizon 0 is accepted; the _full variant and hierarchical_reconciliation accept
  // their rows. A capitalized or space-prefixed source gets false for both flags.
  for (const auto& c : cases) {
    // Source, season and horizon are streamed without separators, only to identify the failing
    // row.
    EXPECT_EQ(requires_lag_spine(c.source, c.season, c.horizon), c.spine) << c.source << c.season << c.horizon;
    EXPECT_EQ(include_autostats_candidate(c.source, c.season, c.horizon), c.autostats)
        << c.source << c.season << c.horizon;
  }
  // The confidence threshold is inclusive at 0.5; anything just below it is refused.
  EXPECT_TRUE(native_auto_raw_candidate_is_confident("ostrel_raw", 0.5));
  EXPECT_FALSE(native_auto_raw_candidate_is_confident("ostrel_raw", 0.4999999));
  // NaN, infinity and a missing confidence all count as not confident rather than being refused as
  // errors.
  EXPECT_FALSE(native_auto_raw_candidate_is_confident("ostrel_raw", kNaN));
  EXPECT_FALSE(native_auto_raw_candidate_is_confident("ostrel_raw", kInf));
  EXPECT_FALSE(native_auto_raw_candidate_is_confident("ostrel_raw", std::nullopt));
  EXPECT_FALSE(native_auto_raw_candidate_is_confident(std::nullopt, 0.9));
  // A different candidate name is not confident even at 0.9.
  EXPECT_FALSE(native_auto_raw_candidate_is_confident("ostrel_lag", 0.9));
}

TEST(CandidateNames, ValidationUnavailableChoice) {
  using V = std::vector<std::string>;
  // A model name of spaces counts as empty, and it is reported before the empty profile.
  EXPECT_EQ(message_of(validation_unavailable_candidate_choice("  ", "", {})),
            "invalid input: model name must not be empty");
  EXPECT_EQ(message_of(validation_unavailable_candidate_choice("m", "\t", {})),
            "invalid input: validation profile must not be empty");
  // Non-blank names with an empty candidate list fail on the list itself.
  EXPECT_EQ(message_of(validation_unavailable_candidate_choice("m", "p", {})),
            "invalid input: validation fallback requires at least one available candidate");
  const V drift_lag{"shared_drift", "ostrel_lag"};
  // For ostrel_auto_forecast, both the classical_competition and rank_portfolio profiles fall back
  // to ostrel_lag when it is available.
  EXPECT_EQ(*validation_unavailable_candidate_choice("ostrel_auto_forecast", "classical_competition", drift_lag),
            "ostrel_lag");
  EXPECT_EQ(*validation_unavailable_candidate_choice("ostrel_auto_forecast", "rank_portfolio", drift_lag),
            "ostrel_lag");
  // For another model, shared_half_drift is preferred over shared_drift.
  EXPECT_EQ(*validation_unavailable_candidate_choice("m", "p", V{"shared_drift", "shared_half_drift"}),
            "shared_half_drift");
  // The pick is not the alphabetically smaller name: "zz" wins over "aa".
  EXPECT_EQ(*validation_unavailable_candidate_choice("m", "p", V{"zz", "aa"}), "zz");
  // When the model name is itself among the available candidates it is chosen over ostrel_lag.
  EXPECT_EQ(*validation_unavailable_candidate_choice("zz", "p", V{"ostrel_lag", "zz"}), "zz");
}

// Builds a policy with robust tolerance 0.05 and minimum gain 0.03 and dereferences it unchecked,
// so it is used only with sources the builder accepts.
CandidateSelectionPolicy policy(std::string source, std::optional<std::uint64_t> origins = std::nullopt) {
  return *new_candidate_selection_policy(std::move(source), origins, 0.05, 0.03);
}

TEST(CandidateChoice, PolicyChecks) {
  // The blank source is reported even though the tolerance 2.0 is also out of range, so the source
  // is checked first.
  EXPECT_EQ(message_of(new_candidate_selection_policy(" ", 1, 2.0, 0.0)),
            "invalid input: candidate selection source must be non-empty");
  // Both numeric arguments are bad here, but the tolerance (third argument) is reported before the
  // gain.
  EXPECT_EQ(message_of(new_candidate_selection_policy("s", 1, kNaN, 2.0)),
            "invalid input: gating robust_relative_tolerance must be finite and between 0 and 1");
  EXPECT_EQ(message_of(new_candidate_selection_policy("s", 1, 0.0, 1.5)),
            "invalid input: gating min_relative_gain must be finite and between 0 and 1");
  EXPECT_EQ(message_of(choose_candidate(policy("s"), {})),
            "invalid input: candidate selection requires at least one score");
}

TEST(CandidateChoice, Rules) {
  struct Case {
    const char* source;
    std::optional<std::uint64_t> origins;
    ScoreMap scores;
    const char* expected;
  };
  // Rows for the default source: the lowest score 1.0 gives a band up to 1.0 + 0.05 × 1.0 = 1.05.
  // ostrel_lag at 1.04 is inside the band and wins as the simpler candidate; at 1.06 it is outside
  // and shared_drift wins. With best −1.0 the band reaches −0.95, so −0.98 stays in and −0.9 drops
  // out. In rank_portfolio, equal scores fall to the smaller name.
  const Case cases[] = {
      {"rank_portfolio", {}, {{"a", 1.0}, {"b", 1.0}}, "a"},
      {"rank_portfolio", {}, {{"a", kNaN}, {"b", kInf}}, "b"},       // +inf before +NaN
      {"rank_portfolio", {}, {{"a", -kNaN}, {"b", -kInf}}, "a"},     // -NaN before -inf
      {"default", {}, {{"ostrel_lag", 1.04}, {"shared_drift", 1.0}}, "ostrel_lag"},
      {"default", {}, {{"ostrel_lag", 1.06}, {"shared_drift", 1.0}}, "shared_drift"},
      {"default", {}, {{"x", 1.01}, {"y", 1.0}}, "y"},                 // same rank: lower score
      {"default", {}, {{"y", 1.0}, {"x", 1.0}}, "x"},                  // then the smaller name
      // A negative best: the band best + 0.05 |best| still holds the simpler candidate.
      {"default", {}, {{"ostrel_lag", -0.98}, {"shared_drift", -1.0}}, "ostrel_lag"},
      {"default", {}, {{"ostrel_lag", -0.9}, {"shared_drift", -1.0}}, "shared_drift"},
      {"hierarchical_reconciliation", {},
       {{"a", 1.0}, {"shared_reconciled_autostats_blend", 1.0008}, {"ostrel_lag", 1.2}},
       "shared_reconciled_autostats_blend"},
      {"hierarchical_reconciliation", 2,
       {{"a", 1.0}, {"shared_reconciled_autostats_blend", 1.0008}, {"ostrel_lag", 1.2}}, "a"},
      {"hierarchical_reconciliation", {},
       {{"a", 1.0}, {"shared_point_autostats_elapsed_phase_blend", 1.01}, {"ostrel_lag", 1.2}},
       "shared_point_autostats_elapsed_phase_blend"},
      {"hierarchical_reconciliation", {},
       {{"shared_elapsed_phase_total_reconciled_020", 1.0}, {"shared_elapsed_phase_total_reconciled_050", 1.01}},
       "shared_elapsed_phase_total_reconciled_050"},
      {"hierarchical_reconciliation", {}, {{"shared_drift", 0.99}, {"ostrel_lag", 1.0}}, "ostrel_lag"},
      {"hierarchical_reconciliation", {}, {{"shared_drift", 0.9}, {"ostrel_lag", 1.0}}, "shared_drift"},
  };
  // Hierarchical rows: the reconciled autostats blend at 1.0008 beats "a" at 1.0 only when no
  // origin count is given; with two origins "a" wins. The elapsed-phase blend at 1.01 and the 050
  // reconciled variant at 1.01 are both preferred over a 1.0 rival. A 1% edge over ostrel_lag does
  // not displace it, while a 10% edge does.
  for (const auto& c : cases) {
    // Each row is dereferenced directly, so every row must produce a choice.
    EXPECT_EQ(*choose_candidate(policy(c.source, c.origins), c.scores), c.expected) << c.source << " " << c.expected;
  }
}

TEST(CandidateChoice, MagnitudeGuard) {
  // A forecast magnitude of 1000 passes with zero training magnitude, while the next double above
  // 1000 is refused at training 5. 2000 passes at training 20, so the limit grows with training
  // magnitude.
  EXPECT_TRUE(*magnitude_guard_allows(1000.0, 0.0));
  EXPECT_FALSE(*magnitude_guard_allows(std::nextafter(1000.0, 2000.0), 5.0));
  EXPECT_TRUE(*magnitude_guard_allows(2000.0, 20.0));
  // Negative zero counts as non-negative for both arguments.
  EXPECT_TRUE(*magnitude_guard_allows(-0.0, -0.0));
  // The forecast magnitude is checked before the training magnitude.
  EXPECT_EQ(message_of(magnitude_guard_allows(kNaN, -1.0)),
            "invalid input: forecast magnitude must be finite and non-negative");
  EXPECT_EQ(message_of(magnitude_guard_allows(1.0, -1.0)),
            "invalid input: training magnitude must be finite and non-negative");
  // The selected candidate is refused by the guard and nothing else has a magnitude.
  EXPECT_EQ(*stable_magnitude_candidate_choice("a", {{"a", 1.0}, {"b", 0.5}}, {{"a", 5000.0}}, 1.0, {}),
            "ostrel_lag");
  // When every candidate has an acceptable magnitude, the selected one is kept.
  EXPECT_EQ(*stable_magnitude_candidate_choice("a", {{"a", 1.0}, {"b", 0.5}}, {{"a", 5.0}, {"b", 5.0}}, 1.0, {}),
            "a");
  // The selected name "c" is absent from the scores, so the choice goes to "b", the better-scoring
  // candidate whose magnitude passes.
  EXPECT_EQ(*stable_magnitude_candidate_choice("c", {{"a", 1.0}, {"b", 0.5}}, {{"a", 5.0}, {"b", 5.0}}, 1.0, {}),
            "b");
  // A non-finite training magnitude is refused before any candidate is considered.
  EXPECT_EQ(message_of(stable_magnitude_candidate_choice("a", {{"a", 1.0}}, {{"a", 5.0}}, kNaN, {})),
            "invalid input: training magnitude must be finite and non-negative");
}

TEST(ValidationGuards, Cutoffs) {
  using V = std::vector<std::uint64_t>;
  // Cutoffs step back from the end by the horizon: 30 − 7 = 23 and 23 − 7 = 16, giving two origins
  // for the default source.
  EXPECT_EQ(*candidate_validation_cutoff_indices(30, 7, std::nullopt), (V{16, 23}));
  EXPECT_EQ(*candidate_validation_cutoff_indices(30, 7, "other"), (V{16, 23}));
  // rank_portfolio takes three origins (100 − 20 = 80, 60, 40), while hierarchical_reconciliation
  // takes two.
  EXPECT_EQ(*candidate_validation_cutoff_indices(100, 20, "rank_portfolio"), (V{40, 60, 80}));
  EXPECT_EQ(*candidate_validation_cutoff_indices(100, 20, "hierarchical_reconciliation"), (V{60, 80}));
  // A history too short for any origin gives an empty list rather than an error.
  EXPECT_EQ(*candidate_validation_cutoff_indices(9, 7, std::nullopt), V{});
  // A horizon at the maximum value also gives an empty list instead of wrapping around.
  EXPECT_EQ(*candidate_validation_cutoff_indices(5, ~std::uint64_t{0}, std::nullopt), V{});
  EXPECT_EQ(message_of(candidate_validation_cutoff_indices(100, 0, std::nullopt)),
            "invalid input: candidate validation horizon must be positive");
}

TEST(ValidationGuards, EnsembleWeights) {
  // Zero scores (including −0.0) take all the weight, split equally, and the positive score gets
  // none.
  EXPECT_EQ(*validation_ensemble_weights({{"a", 0.0}, {"b", -0.0}, {"c", 1.0}}), (WeightMap{{"a", 0.5}, {"b", 0.5}}));
  // The expected split equals weights proportional to 1/score²: 1 and 0.25 normalized by 1.25 give
  // 0.8 and 0.2.
  const auto w = *validation_ensemble_weights({{"a", 1.0}, {"b", 2.0}});
  EXPECT_DOUBLE_EQ(w.at("a"), 0.8);
  EXPECT_DOUBLE_EQ(w.at("b"), 0.2);
  // At most four candidates are kept; the worst score, "e" at 5, is dropped.
  const auto five = *validation_ensemble_weights({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
  EXPECT_EQ(five.size(), 4u);
  EXPECT_FALSE(five.contains("e"));
  EXPECT_EQ(message_of(validation_ensemble_weights({})),
            "invalid input: validation ensemble requires at least one candidate score");
  // The blank name is reported before the NaN score or the negative one.
  EXPECT_EQ(message_of(validation_ensemble_weights({{" ", kNaN}, {"a", -1.0}})),
            "invalid input: validation ensemble candidate names must be non-empty");
  // The name is quoted exactly as given, trailing space included.
  EXPECT_EQ(message_of(validation_ensemble_weights({{"a ", -1.0}})),
            "invalid input: validation ensemble score for 'a ' must be finite and non-negative");
}

TEST(ValidationGuards, LagOriginGuard) {
  // Relative gains against the lag are (1 − 0.9)/1 = 0.1, −0.1 and 0.2, so one origin loses, the
  // minimum is −0.1 and the mean is 0.2/3.
  const std::vector<double> lag{1.0, 1.0, 1.0}, cand{0.9, 1.1, 0.8};
  const auto report = lag_origin_consistency_guard("x", "other", lag, cand);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->find("origin_count")->as_u64(), 3u);
  EXPECT_EQ(report->find("losing_origin_count")->as_u64(), 1u);
  EXPECT_NEAR(report->find("min_relative_gain_vs_lag")->as_f64(), -0.1, 1e-12);
  EXPECT_NEAR(report->find("mean_relative_gain_vs_lag")->as_f64(), 0.2 / 3.0, 1e-12);
  // Keys are written in sorted order, so the first 40 characters cover candidate and
  // losing_origin_count.
  EXPECT_EQ(report->to_compact().substr(0, 40), R"({"candidate":"x","losing_origin_count":1)");
  // A zero lag loss at any origin yields no report.
  EXPECT_FALSE(lag_origin_consistency_guard("x", "other", std::vector<double>{1.0, 0.0, 1.0}, cand));
  // No report for the lag candidate itself or for the rank_portfolio source.
  EXPECT_FALSE(lag_origin_consistency_guard("ostrel_lag", "other", lag, cand));
  EXPECT_FALSE(lag_origin_consistency_guard("x", "rank_portfolio", lag, cand));
  // A gain that overflows is written as null.
  const auto huge = lag_origin_consistency_guard("x", "o", std::vector<double>{5e-324, 1.0}, std::vector<double>{1e300, 2.0});
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->find("min_relative_gain_vs_lag")->is_null());
}

TEST(ValidationGuards, Displacement) {
  // With a zero baseline, a slightly negative candidate loss is allowed.
  EXPECT_TRUE(*relative_loss_displacement_allowed(0.0, -0.01, 0.5));
  // A 1% improvement falls short of the required 3%.
  EXPECT_FALSE(*relative_loss_displacement_allowed(1.0, 0.99, 0.03));
  // The baseline loss is checked before the candidate loss, and both before the gain argument.
  EXPECT_EQ(message_of(relative_loss_displacement_allowed(kInf, kNaN, 2.0)), "invalid input: baseline loss must be finite");
  EXPECT_EQ(message_of(relative_loss_displacement_allowed(1.0, kNaN, 2.0)), "invalid input: candidate loss must be finite");
  EXPECT_EQ(message_of(relative_loss_displacement_allowed(1.0, 1.0, 2.0)),
            "invalid input: displacement relative gain must be finite and between 0 and 1");
}

TEST(GatingWeights, Normalize) {
  // Weights divide by their sum (3/4 = 0.75); zero entries stay in the map at 0.
  const auto w = *normalize_gating_weights({{"a", 3.0}, {"b", 1.0}, {"c", 0.0}});
  EXPECT_DOUBLE_EQ(w.at("a"), 0.75);
  EXPECT_DOUBLE_EQ(w.at("c"), 0.0);
  // The sum of two 1e308 weights overflows a double, yet each still comes out as 0.5.
  EXPECT_DOUBLE_EQ((*normalize_gating_weights({{"a", 1e308}, {"b", 1e308}})).at("a"), 0.5);
  EXPECT_EQ(message_of(normalize_gating_weights({})), "invalid input: gating produced no positive expert weights");
  // All-zero weights, including −0.0, count as no positive weight, just like an empty map.
  EXPECT_EQ(message_of(normalize_gating_weights({{"a", 0.0}, {"b", -0.0}})),
            "invalid input: gating produced no positive expert weights");
  EXPECT_EQ(message_of(normalize_gating_weights({{"", 1.0}})),
            "invalid input: gating weights must have non-empty expert names and finite non-negative values");
}

TEST(BaselineCandidates, SeasonalNaiveAndTrend) {
  const std::vector<double> h3{1, 2, 3}, h4{1, 2, 3, 4}, h6{1, 2, 3, 4, 5, 6};
  // With season 7 longer than the three-value history, the last value 3 is returned; with season 3
  // it is the value one season back, v[0] = 1.
  EXPECT_EQ(*seasonal_naive_candidate(h3, 7), 3.0);
  EXPECT_EQ(*seasonal_naive_candidate(h3, 3), 1.0);
  // Only the chosen value must be finite; the NaN in the middle is never read.
  EXPECT_EQ(*seasonal_naive_candidate(std::vector<double>{1, kNaN, 3}, 3), 1.0);
  // Empty history is reported before the zero season.
  EXPECT_EQ(message_of(seasonal_naive_candidate({}, 0)), "invalid input: seasonal naive candidate requires non-empty history");
  EXPECT_EQ(message_of(seasonal_naive_candidate(h3, 0)),
            "invalid input: seasonal naive candidate season_length must be positive");
  EXPECT_EQ(message_of(seasonal_naive_candidate(std::vector<double>{kInf}, 1)),
            "invalid input: seasonal naive candidate forecast must be finite");
  // The expected values match a slope of (4 − 1)/3 = 1 per step: 4 + 2 × 1 = 6 for drift and 4 + 2
  // × 0.5 = 5 for half_drift.
  EXPECT_EQ(*trend_candidate(h4, 2, 1, "drift"), 6.0);
  EXPECT_EQ(*trend_candidate(h4, 2, 1, "half_drift"), 5.0);
  EXPECT_EQ(*trend_candidate(h4, 2, 2, "seasonal_drift"), 5.0);
  EXPECT_EQ(*trend_candidate(h6, 1, 2, "seasonal_cycle_drift_050"), 5.5);
  EXPECT_EQ(*trend_candidate(h6, 1, 4, "seasonal_cycle_drift_050"), 6.0);
  // With one value the result is that value, even under an unknown mode.
  EXPECT_EQ(*trend_candidate(std::vector<double>{7}, 1, 1, "nonsense"), 7.0);
  EXPECT_EQ(message_of(trend_candidate(h6, 1, 2, "seasonal_cycle_drift_abc")),
            "invalid input: unsupported trend candidate mode 'seasonal_cycle_drift_abc'");
  EXPECT_EQ(*trend_candidate(h6, 1, 4, "seasonal_cycle_drift_abc"), 6.0);
  EXPECT_EQ(message_of(trend_candidate(h6, 1, 1, "other")), "invalid input: unsupported trend candidate mode 'other'");
  // The second argument is the step and must be positive.
  EXPECT_EQ(message_of(trend_candidate(h6, 0, 1, "drift")), "invalid input: trend candidate step must be positive");
  EXPECT_EQ(message_of(trend_candidate(std::vector<double>{1, kNaN}, 1, 1, "drift")),
            "invalid input: trend candidate history values must be finite");
  // The drift from 0 to 1e308 carried two steps ahead leaves the double range, so the forecast is
  // refused.
  EXPECT_EQ(message_of(trend_candidate(std::vector<double>{0, 1e308}, 2, 1, "drift")),
            "invalid input: trend candidate forecast must be finite");
}

TEST(BaselineCandidates, CalendarAndBlend) {
  std::vector<double> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::uint32_t> days{1, 2, 3, 1, 2, 3, 1, 2, 3, 1};
  // Day 31 never occurs in the history, so the result comes from seven rows back: v[3] = 3.
  EXPECT_EQ(*calendar_profile_candidate(ten, days, 31, "day_of_month", {}), 3.0);  // fallback v[n-7]
  // Day 2 appears at positions 1, 4 and 7, whose values average to 4.
  EXPECT_EQ(*calendar_profile_candidate(ten, days, 2, "day_of_month", {}), 4.0);
  EXPECT_EQ(*calendar_profile_candidate(ten, days, 0, "elapsed_phase", 3), 4.0);  // v[1], v[4], v[7]
  EXPECT_EQ(*calendar_profile_candidate(std::vector<double>{0, 1, 2, 3, 4}, std::vector<std::uint32_t>(5, 1), 9,
                                        "elapsed_phase", 7),
            4.0);  // n < period: fallback v[n-1]
  // elapsed_phase needs a period, and it must be at least 2.
  EXPECT_EQ(message_of(calendar_profile_candidate(ten, days, 1, "elapsed_phase", {})),
            "invalid input: elapsed phase calendar profile requires a phase period");
  EXPECT_EQ(message_of(calendar_profile_candidate(ten, days, 1, "elapsed_phase", 1)),
            "invalid input: elapsed phase calendar profile period must be at least 2");
  EXPECT_EQ(message_of(calendar_profile_candidate(ten, days, 1, "weekly", 1)),
            "invalid input: unsupported calendar profile candidate mode 'weekly'");
  // Misaligned lengths are reported before the unknown mode "x" is considered.
  EXPECT_EQ(message_of(calendar_profile_candidate(ten, std::vector<std::uint32_t>{1}, 1, "x", {})),
            "invalid input: calendar profile candidate history values and day indexes must align");
  const std::vector<double> p{1, 2}, s{3, 4};
  // The weight applies to the first input: 0.25 × 1 + 0.75 × 3 = 2.5 and 0.25 × 2 + 0.75 × 4 =
  // 3.5.
  EXPECT_EQ(*weighted_blend_candidate(p, s, 0.25), (std::vector<double>{2.5, 3.5}));
  // Weight 1 returns the first input unchanged.
  EXPECT_EQ(*weighted_blend_candidate(p, s, 1.0), p);
  EXPECT_EQ(message_of(weighted_blend_candidate(p, s, kNaN)),
            "invalid input: weighted blend forecast weight must be finite and between 0 and 1");
  EXPECT_EQ(message_of(weighted_blend_candidate(p, std::vector<double>{1}, 0.5)),
            "invalid input: weighted blend forecast inputs must have equal length");
  EXPECT_EQ(message_of(weighted_blend_candidate(p, std::vector<double>{1, kInf}, 0.5)),
            "invalid input: weighted blend forecast values must be finite");
}

}  // namespace
}  // namespace ostrel::forecast
