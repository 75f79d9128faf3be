"""Forecasting module functions: Kalman reports, candidate policy, candidate
builders, hierarchy reconciliation and the sequence tools."""

import json
import math

import numpy as np
import pytest

import ostrel._native as native

NAN = float("nan")
INF = float("inf")


def ordered(text):
    """The JSON text parsed with its key order kept."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def assert_keys_ascending(node):
    if isinstance(node, list) and node and isinstance(node[0], tuple):
        keys = [k for k, _ in node]
        assert keys == sorted(keys, key=lambda k: k.encode()), keys
        for _, value in node:
            assert_keys_ascending(value)
    elif isinstance(node, list):
        for item in node:
            assert_keys_ascending(item)


def invalid(message):
    """pytest.raises for a ValueError with exactly "invalid input: " + message."""
    return pytest.raises(ValueError, match="^" + _re_escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + _re_escape(message) + "$")


def _re_escape(text):
    import re
    return re.escape(text)


# ---- Kalman reports ----------------------------------------------------------------

SERIES = [10.0, 11.5, 11.0, 12.8, 13.1, 12.7, 14.2]


def test_kalman_report_layout_and_key_order():
    text = native.utility_kalman_filter(SERIES, horizon=3)
    assert " " not in text and "\n" not in text
    assert_keys_ascending(ordered(text))
    report = json.loads(text)
    assert list(ordered(text)[i][0] for i in range(6)) == [
        "diagnostics", "estimates", "final_state", "forecast", "forecast_distribution", "smoothed_states"]
    assert [e["step"] for e in report["estimates"]] == list(range(1, len(SERIES)))
    assert [s["step"] for s in report["smoothed_states"]] == list(range(len(SERIES)))
    est = report["estimates"][0]
    assert len(est) == 20
    assert est["fitted"] == est["prior_level"] and est["residual"] == est["innovation"]
    assert est["observed"] == SERIES[1]
    assert est["standardized_innovation"] == pytest.approx(est["innovation"] / math.sqrt(est["innovation_variance"]))
    assert np.shape(est["covariance"]) == (2, 2) and np.shape(est["prior_covariance"]) == (2, 2)
    assert set(report["final_state"]) == {"covariance", "level", "trend"}
    assert set(report["smoothed_states"][0]) == {"covariance", "level", "step", "trend"}
    final = report["final_state"]
    dist = report["forecast_distribution"]
    assert [d["step"] for d in dist] == [1, 2, 3]
    for h, d in enumerate(dist, start=1):
        assert report["forecast"][h - 1] == d["mean"]
        assert d["mean"] == pytest.approx(final["level"] + h * final["trend"], rel=1e-15)
        assert d["mean"] - d["lower"] == pytest.approx(d["upper"] - d["mean"], rel=1e-12)
        assert d["upper"] - d["mean"] == pytest.approx(1.959963984540054 * math.sqrt(d["variance"]), rel=1e-12)
    diag = report["diagnostics"]
    assert len(diag) == 11
    assert diag["observation_count"] == 7 and diag["fitted_count"] == 6
    assert diag["log_likelihood"] == pytest.approx(sum(e["log_likelihood"] for e in report["estimates"]))
    assert diag["aic"] == pytest.approx(6 - 2 * diag["log_likelihood"])
    assert diag["bic"] == pytest.approx(3 * math.log(6) - 2 * diag["log_likelihood"])
    residuals = np.array([e["residual"] for e in report["estimates"]])
    assert diag["mse"] == pytest.approx(np.mean(residuals ** 2))
    assert diag["mae"] == pytest.approx(np.mean(np.abs(residuals)))
    assert diag["rmse"] == pytest.approx(math.sqrt(diag["mse"]))


def test_local_level_report_layout():
    report = json.loads(native.utility_local_level_kalman_filter(SERIES, horizon=2))
    assert set(report["estimates"][0]) == {
        "fitted", "gain", "innovation", "innovation_variance", "level", "log_likelihood", "observed",
        "prior_level", "prior_variance", "residual", "standardized_innovation", "step", "variance"}
    assert set(report["smoothed_states"][0]) == {"level", "step", "variance"}
    assert set(report["final_state"]) == {"level", "variance"}
    assert report["forecast"] == [report["final_state"]["level"]] * 2
    assert report["diagnostics"]["aic"] == pytest.approx(4 - 2 * report["diagnostics"]["log_likelihood"])


def test_local_level_filter_matches_numpy_recursion():
    q, r = 0.3, 0.7
    report = json.loads(native.utility_local_level_kalman_filter(SERIES, q, r))
    # The first value starts the state with variance r; then predict and update.
    level, p = SERIES[0], r
    for est, y in zip(report["estimates"], SERIES[1:]):
        prior = p + q
        s = prior + r
        k = prior / s
        level, p = level + k * (y - level), (1 - k) * prior
        assert est["innovation_variance"] == pytest.approx(s, rel=1e-13)
        assert est["level"] == pytest.approx(level, rel=1e-13)
        assert est["log_likelihood"] == pytest.approx(
            -0.5 * ((y - est["prior_level"]) ** 2 / s + math.log(s) + math.log(2 * math.pi)), rel=1e-13)


def test_kalman_defaults_and_argument_forms():
    explicit = native.utility_kalman_filter(SERIES, 0.05, 0.005, 1.0, 0, 1.959963984540054)
    assert native.utility_kalman_filter(SERIES) == explicit
    assert native.utility_kalman_filter(values=tuple(SERIES)) == explicit
    assert native.utility_kalman_filter(np.array(SERIES)) == explicit
    assert native.utility_kalman_filter([int(v) if v.is_integer() else v for v in SERIES], 1, 1, 1) == \
        native.utility_kalman_filter(SERIES, 1.0, 1.0, 1.0)
    assert native.utility_local_level_kalman_filter(SERIES) == \
        native.utility_local_level_kalman_filter(SERIES, 0.05, 1.0, 0, 1.959963984540054)


def test_kalman_edge_cases():
    two = json.loads(native.utility_kalman_filter([1.0, 2.0]))
    assert [e["step"] for e in two["estimates"]] == [1]
    assert [s["step"] for s in two["smoothed_states"]] == [0, 1]
    one = json.loads(native.utility_local_level_kalman_filter([5.0]))
    assert one["estimates"] == [] and [s["step"] for s in one["smoothed_states"]] == [0]
    diag = one["diagnostics"]
    assert diag["fitted_count"] == 0 and diag["log_likelihood"] == 0 and diag["aic"] == 4
    for key in ("bic", "mse", "rmse", "mae", "mean_standardized_innovation", "max_abs_standardized_innovation"):
        assert diag[key] is None, key
    # Horizon 0: no forecast, and interval_z is not examined but echoed.
    for fn in (native.utility_kalman_filter, native.utility_local_level_kalman_filter):
        report = json.loads(fn(SERIES, interval_z=-2.5))
        assert report["forecast"] == [] and report["forecast_distribution"] == []
        assert report["diagnostics"]["interval_z"] == -2.5
        assert json.loads(fn(SERIES, interval_z=NAN))["diagnostics"]["interval_z"] is None


@pytest.mark.parametrize("call,message", [
    (lambda: native.utility_kalman_filter([1.0]), "local linear kalman filter requires at least two observations"),
    (lambda: native.utility_local_level_kalman_filter([]), "local level kalman filter requires at least one observation"),
    (lambda: native.utility_kalman_filter(SERIES, observation_variance=0.0),
     "observation_variance must be positive and finite"),
    (lambda: native.utility_kalman_filter(SERIES, level_process_variance=NAN, trend_process_variance=-1.0),
     "level_process_variance must be positive and finite"),
    (lambda: native.utility_kalman_filter(SERIES, trend_process_variance=INF),
     "trend_process_variance must be positive and finite"),
    (lambda: native.utility_local_level_kalman_filter(SERIES, observation_variance=-1.0),
     "observation_variance must be positive and finite"),
    (lambda: native.utility_kalman_filter([1.0, NAN, 2.0]), "kalman observation at index 1 must be finite"),
    (lambda: native.utility_local_level_kalman_filter([1.0, 2.0, INF]), "kalman observation at index 2 must be finite"),
    (lambda: native.utility_kalman_filter(SERIES, horizon=1, interval_z=-1.0),
     "kalman forecast interval_z must be finite and non-negative"),
    (lambda: native.utility_local_level_kalman_filter(SERIES, horizon=1, interval_z=NAN),
     "kalman forecast interval_z must be finite and non-negative"),
])
def test_kalman_refusals(call, message):
    with invalid(message):
        call()


@pytest.mark.parametrize("fn", [native.utility_kalman_filter, native.utility_local_level_kalman_filter])
def test_kalman_horizon_beyond_memory_is_refused_up_front(fn):
    # 2**45 forecast steps need more memory than any machine holds.
    for horizon in (2 ** 45, 2 ** 63):
        with invalid(f"forecast horizon is too large: {horizon} steps do not fit in memory"):
            fn(SERIES, horizon=horizon)


def test_kalman_conversion_refusals():
    with pytest.raises(OverflowError):
        native.utility_kalman_filter(SERIES, observation_variance=0.0, horizon=-1)
    with pytest.raises(TypeError, match="^argument 'values': "):
        native.utility_kalman_filter("123")
    with pytest.raises(TypeError, match="^argument 'level_process_variance': "):
        native.utility_local_level_kalman_filter(SERIES, "0.1")
    with pytest.raises(TypeError, match="^argument 'horizon': "):
        native.utility_kalman_filter(SERIES, horizon=1.5)
    with pytest.raises(TypeError):
        native.utility_local_level_kalman_filter(SERIES, trend_process_variance=0.1)


# ---- candidate selection -----------------------------------------------------------

DEFAULT_SCORES = {"ostrel_lag": 1.04, "shared_drift": 1.0, "shared_seasonal_base": 1.03}


@pytest.mark.parametrize("source,scores,inner,expected", [
    ("anything", DEFAULT_SCORES, None, "ostrel_lag"),
    ("anything", {**DEFAULT_SCORES, "ostrel_lag": 1.06}, None, "shared_seasonal_base"),
    ("Rank_Portfolio", DEFAULT_SCORES, None, "ostrel_lag"),  # other case: the default rule
    ("classical_competition", DEFAULT_SCORES, None, "shared_drift"),
    ("rank_portfolio", DEFAULT_SCORES, None, "shared_drift"),
    ("classical_competition_full", {"b": 1.0, "a": 1.0}, None, "a"),
    ("x", {"b": INF, "a": NAN, "c": INF}, None, "b"),
    ("x", {"b": NAN, "a": NAN}, None, "a"),
    ("x", {"b": -INF, "a": INF}, None, "b"),
    ("hierarchical_reconciliation", {"ostrel_lag": 1.0, "shared_drift": 0.98}, None, "ostrel_lag"),
    ("hierarchical_reconciliation", {"ostrel_lag": 1.0, "shared_drift": 0.96}, None, "shared_drift"),
    ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, None,
     "shared_reconciled_autostats_blend"),
    ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, 1,
     "shared_reconciled_autostats_blend"),
    ("hierarchical_reconciliation", {"shared_reconciled_autostats_blend": 1.0005, "shared_drift": 1.0}, 3,
     "shared_drift"),
    ("hierarchical_reconciliation", {"shared_point_autostats_elapsed_phase_blend": 1.01, "shared_drift": 1.0},
     None, "shared_point_autostats_elapsed_phase_blend"),
    ("hierarchical_reconciliation", {"shared_elapsed_phase_total_reconciled_050": 1.01,
                                     "shared_elapsed_phase_total_reconciled_020": 1.0}, 5,
     "shared_elapsed_phase_total_reconciled_050"),
    ("hierarchical_reconciliation", {"shared_elapsed_phase_total_reconciled_050": 1.01,
                                     "shared_elapsed_phase_total_reconciled_020": 1.0, "ostrel_lag": 1.02}, None,
     "ostrel_lag"),
    ("hierarchical_reconciliation", {"a": NAN, "ostrel_lag": INF}, None, "ostrel_lag"),
])
def test_candidate_choice_rules(source, scores, inner, expected):
    assert native.forecast_candidate_choice_value(source, scores, inner) == expected


@pytest.mark.parametrize("scores,expected", [
    # Negative losses: the near-best band is best + 5 % of |best|, so it still
    # holds the best and the ranks decide among its neighbours.
    ({"shared_drift": -1.0, "ostrel_lag": -0.96, "shared_seasonal_base": -0.94}, "ostrel_lag"),
    ({"shared_drift": -1.0, "ostrel_lag": -0.94}, "shared_drift"),
    ({"shared_drift": -2.0}, "shared_drift"),
])
def test_candidate_choice_with_negative_best_score(scores, expected):
    assert native.forecast_candidate_choice_value("default", scores) == expected


def test_candidate_choice_refusals_and_forms():
    with invalid("candidate selection source must be non-empty"):
        native.forecast_candidate_choice_value(" \t", {})
    with invalid("candidate selection requires at least one score"):
        native.forecast_candidate_choice_value("x", {})
    with pytest.raises(TypeError, match="^argument 'candidate_scores': "):
        native.forecast_candidate_choice_value("x", [("a", 1.0)])
    with pytest.raises(TypeError, match="^argument 'candidate_scores': "):
        native.forecast_candidate_choice_value("x", {"a": "1"})
    with pytest.raises(OverflowError):
        native.forecast_candidate_choice_value("x", {"a": 1.0}, -1)
    assert native.forecast_candidate_choice_value(candidate_scores={"a": 1}, source="x", inner_origin_count=2) == "a"


@pytest.mark.parametrize("forecast,training,allowed", [
    (1000.0, 0.5, True), (1000.0001, 0.5, False), (5000.0, 50.0, True), (5000.01, 50.0, False),
    (0.0, 0.0, True), (1e5, 1000.0, True),
])
def test_magnitude_guard(forecast, training, allowed):
    assert native.forecast_magnitude_guard_allows_value(forecast, training) is allowed


def test_magnitude_guard_refusals():
    with invalid("forecast magnitude must be finite and non-negative"):
        native.forecast_magnitude_guard_allows_value(-1.0, 1.0)
    with invalid("training magnitude must be finite and non-negative"):
        native.forecast_magnitude_guard_allows_value(1.0, NAN)


def test_stable_magnitude_choice():
    f = native.forecast_stable_magnitude_candidate_choice_value
    scores = {"ostrel_lag": 1.0, "shared_drift": 0.5}
    assert f("ostrel_lag", scores, {"ostrel_lag": 10.0, "shared_drift": 10.0}, 1.0) == "ostrel_lag"
    # The selected candidate's forecast blows up: the hierarchical choice among the stable ones.
    assert f("shared_drift", scores, {"ostrel_lag": 10.0, "shared_drift": 1e6}, 1.0) == "ostrel_lag"
    assert f("x", scores, {"ostrel_lag": 10.0, "shared_drift": 10.0}, 1.0) == "shared_drift"
    # No candidate has both a score and a magnitude: the training magnitude is never read.
    assert f("x", {"a": NAN, "b": 1.0}, {"a": 1.0}, -5.0) == "ostrel_lag"
    with invalid("forecast magnitude must be finite and non-negative"):
        f("x", {"a": 1.0}, {"a": -1.0}, 1.0)
    with invalid("training magnitude must be finite and non-negative"):
        f("x", {"a": 1.0}, {"a": 1.0}, INF)


def test_validation_unavailable_choice():
    f = native.forecast_validation_unavailable_candidate_choice_value
    assert f("ostrel_auto_forecast", "classical_competition", ["shared_drift", "ostrel_lag"]) == "ostrel_lag"
    assert f("ostrel_auto_forecast", "rank_portfolio", ["shared_drift", "shared_seasonal_base"]) == \
        "shared_seasonal_base"
    assert f("shared_drift", "rank_portfolio", ("shared_seasonal_base", "shared_drift")) == "shared_drift"
    assert f("m", "p", ["zz", "yy"]) == "zz"  # equal ranks: the first listed
    with invalid("model name must not be empty"):
        f(" ", "", [])
    with invalid("validation profile must not be empty"):
        f("m", "\u3000", [])
    with invalid("validation fallback requires at least one available candidate"):
        f("m", "p", [])
    with pytest.raises(TypeError, match="^argument 'available_candidates': "):
        f("m", "p", "ostrel_lag")


@pytest.mark.parametrize("name,rank", [
    ("ostrel_lag", 0), ("shared_drift", 4), ("SHARED_DRIFT", 20), (" shared_drift", 20),
    ("shared_reconciled_autostats_blend", 19), ("ostrel_point_auto", 24), ("shared_total_reconciled_auto", 20),
    ("shared_point_autostats_elapsed_phase_blend", 20), ("", 20),
])
def test_complexity_rank(name, rank):
    assert native.forecast_candidate_complexity_rank_value(name) == rank


@pytest.mark.parametrize("scores,expected", [
    ({"a": 1.0, "b": 2.0}, {"a": 0.8, "b": 0.2}),
    ({"c": 1.0, "b": 0.0, "a": 0.0}, {"a": 0.5, "b": 0.5}),
    ({"a": 3.0}, {"a": 1.0}),
])
def test_validation_ensemble_weights(scores, expected):
    weights = native.forecast_validation_ensemble_weights_value(scores)
    assert list(weights) == sorted(expected)
    assert weights == pytest.approx(expected, rel=1e-15)


def test_validation_ensemble_weights_keep_four_best():
    weights = native.forecast_validation_ensemble_weights_value({"e": 5.0, "d": 4.0, "c": 3.0, "b": 2.0, "a": 1.0})
    assert list(weights) == ["a", "b", "c", "d"]
    assert sum(weights.values()) == pytest.approx(1.0)
    with invalid("validation ensemble score for 'b ' must be finite and non-negative"):
        native.forecast_validation_ensemble_weights_value({"a": 1.0, "b ": -1.0})
    with invalid("validation ensemble candidate names must be non-empty"):
        native.forecast_validation_ensemble_weights_value({" ": 1.0})
    with invalid("validation ensemble requires at least one candidate score"):
        native.forecast_validation_ensemble_weights_value({})


# ---- candidate lists, plans and guards -----------------------------------------------------

SHARED = ["shared_seasonal_base", "shared_calendar_dom", "shared_calendar_elapsed_phase", "shared_drift",
          "shared_half_drift", "shared_seasonal_drift", "shared_seasonal_cycle_drift_050",
          "shared_seasonal_cycle_drift_075"]


def test_candidate_lists():
    assert native.forecast_shared_candidate_names_value() == SHARED
    f = native.forecast_selectable_candidate_names_value
    assert f("ostrel_auto_forecast", "rank_portfolio") == ["ostrel_lag", *SHARED, "shared_market_neutral_zero",
                                                           "shared_elapsed_phase_rank_blend", "ostrel_point_auto"]
    assert len(f("ostrel_auto_forecast", "hierarchical_reconciliation")) == 17
    assert f("ostrel_auto_forecast", "classical_competition") == ["ostrel_lag", *SHARED, "ostrel_autostats_bank"]
    assert f("ostrel_auto_forecast", "other") == ["ostrel_lag", *SHARED]
    assert f("ostrel_lag", "hierarchical_reconciliation") == SHARED
    with pytest.raises(TypeError):
        native.forecast_shared_candidate_names_value(1)


@pytest.mark.parametrize("source,season,horizon,spine,autostats", [
    ("low_frequency_competition", 12, 1, True, False),
    ("low_frequency_competition", 1, 6, False, False),
    ("low_frequency_competition", 1, 7, True, False),
    ("low_frequency_competition", 7, 50, False, False),
    ("classical_competition", 4, 24, False, True),
    ("classical_competition", 4, 25, False, False),
    ("classical_competition", 7, 1, False, False),
    ("classical_competition_full", 7, 99, False, True),
    ("hierarchical_reconciliation", 0, 0, False, True),
    ("rank_portfolio", 12, 1, False, False),
])
def test_source_rules(source, season, horizon, spine, autostats):
    assert native.forecast_requires_lag_spine_value(source, season, horizon) is spine
    assert native.forecast_include_autostats_candidate_value(source, season, horizon) is autostats


def test_source_rules_refuse_negative_integers():
    with pytest.raises(OverflowError):
        native.forecast_requires_lag_spine_value("x", -1, 1)
    with pytest.raises(OverflowError):
        native.forecast_include_autostats_candidate_value("x", 1, -1)


@pytest.mark.parametrize("count,horizon,profile,expected", [
    (100, 7, None, [79, 86, 93]),
    (100, 7, "hierarchical_reconciliation", [86, 93]),
    (100, 7, "rank_portfolio", [79, 86, 93]),
    (100, 7, "anything", [86, 93]),
    (30, 7, None, [16, 23]),
    (9, 7, None, []),
    (10, 8, None, []),
    (30, 20, None, []),
])
def test_validation_cutoffs(count, horizon, profile, expected):
    assert native.forecast_candidate_validation_cutoff_indices_value(count, horizon, profile) == expected


def test_validation_cutoff_refusals():
    with invalid("candidate validation horizon must be positive"):
        native.forecast_candidate_validation_cutoff_indices_value(100, 0)
    with pytest.raises(OverflowError):
        native.forecast_candidate_validation_cutoff_indices_value(-1, 1)


def test_lag_origin_consistency_guard():
    f = native.forecast_lag_origin_consistency_guard_value
    text = f("shared_drift", "default", [1.0, 1.0], [1.1, 0.9])
    assert [k for k, _ in ordered(text)] == ["candidate", "losing_origin_count", "mean_relative_gain_vs_lag",
                                             "min_relative_gain_vs_lag", "origin_count", "reason"]
    report = json.loads(text)
    assert report["candidate"] == "shared_drift"
    assert report["origin_count"] == 2 and report["losing_origin_count"] == 1
    assert report["min_relative_gain_vs_lag"] == pytest.approx(-0.1)
    assert report["mean_relative_gain_vs_lag"] == pytest.approx(0.0, abs=1e-15)
    assert report["reason"] == "candidate_lost_at_least_one_inner_origin_to_lag"
    assert f("shared_drift", "default", np.array([1.0, 0.0]), [1.1, 0.9]) is None
    assert f("shared_drift", "classical_competition", [1.0, 1.0], [1.1, 0.9]) is None
    assert f("ostrel_lag", "default", [1.0, 1.0], [1.1, 0.9]) is None
    assert f("c", "default", [1.0, 1.0, 1.0], [0.9, 0.8]) is None  # never loses
    with pytest.raises(TypeError, match="^argument 'lag_scores': "):
        f("c", "s", "1.0", [1.0])


@pytest.mark.parametrize("baseline,candidate,gain,allowed", [
    (1.0, 0.96, 0.03, True), (1.0, 0.98, 0.03, False), (0.0, -1e-12, 1.0, True), (-2.0, -3.0, 0.5, True),
])
def test_relative_loss_displacement(baseline, candidate, gain, allowed):
    assert native.forecast_relative_loss_displacement_allowed_value(baseline, candidate, gain) is allowed


@pytest.mark.parametrize("args,message", [
    ((INF, 1.0, 0.1), "baseline loss must be finite"),
    ((1.0, NAN, 0.1), "candidate loss must be finite"),
    ((1.0, 1.0, 1.5), "displacement relative gain must be finite and between 0 and 1"),
    ((1.0, 1.0, -0.1), "displacement relative gain must be finite and between 0 and 1"),
])
def test_relative_loss_displacement_refusals(args, message):
    with invalid(message):
        native.forecast_relative_loss_displacement_allowed_value(*args)


@pytest.mark.parametrize("args,expected", [
    (("ostrel_raw", 0.5), True), (("ostrel_raw", NAN), False), (("ostrel_raw", None), False),
    ((None, 0.9), False), (("ostrel_lag", 0.9), False), ((), False), (("ostrel_raw", 0.49), False),
])
def test_raw_candidate_confidence(args, expected):
    assert native.forecast_native_auto_raw_candidate_is_confident_value(*args) is expected


# ---- candidate builders --------------------------------------------------------------------


@pytest.mark.parametrize("values,step,season,mode,expected", [
    ([1, 2, 3, 4], 2, 1, "drift", 6.0),
    ([1, 2, 3, 4], 2, 1, "half_drift", 5.0),
    ([1, 2, 3, 4], 2, 2, "seasonal_drift", 5.0),
    ([1, 2, 3, 4], 2, 1, "seasonal_drift", 6.0),
    ([1, 2, 3, 4], 2, 5, "seasonal_drift", 6.0),
    ([1, 2, 3, 4], 1, 2, "seasonal_cycle_drift_050", 3.5),
    ([1, 2, 3, 4], 1, 3, "seasonal_cycle_drift_050", 4.0),
    ([1, 2, 3, 4], 1, 1, "seasonal_cycle_drift_abc", 4.0),
    ([1, 2, 3, 4], 1, 2, "seasonal_cycle_drift_1e2", 4.0),
    ([7.5], 3, 1, "no such mode", 7.5),
])
def test_trend_candidate(values, step, season, mode, expected):
    assert native.forecast_trend_candidate_value(values, step, season, mode) == expected


@pytest.mark.parametrize("values,step,season,mode,message", [
    ([], 1, 1, "drift", "trend candidate requires non-empty history"),
    ([1.0], 0, 1, "drift", "trend candidate step must be positive"),
    ([1.0], 1, 0, "drift", "trend candidate season_length must be positive"),
    ([1.0, NAN], 1, 1, "drift", "trend candidate history values must be finite"),
    ([1, 2, 3, 4], 1, 2, "seasonal_cycle_drift_abc", "unsupported trend candidate mode 'seasonal_cycle_drift_abc'"),
    ([1, 2, 3, 4], 1, 2, "Drift", "unsupported trend candidate mode 'Drift'"),
    ([1, 2, 3, 4], 1, 2, "seasonal_cycle_drift_inf", "trend candidate forecast must be finite"),
    ([-1e308, 1e308], 10, 1, "drift", "trend candidate forecast must be finite"),
])
def test_trend_candidate_refusals(values, step, season, mode, message):
    with invalid(message):
        native.forecast_trend_candidate_value(values, step, season, mode)


@pytest.mark.parametrize("values,season,expected", [
    ([1, 2, 3], 2, 2.0), ([1, 2, 3], 3, 1.0), ([1, 2, 3], 5, 3.0), ([NAN, 2, 3], 2, 2.0),
])
def test_seasonal_naive_candidate(values, season, expected):
    assert native.forecast_seasonal_naive_candidate_value(values, season) == expected


def test_seasonal_naive_candidate_refusals():
    with invalid("seasonal naive candidate requires non-empty history"):
        native.forecast_seasonal_naive_candidate_value([], 1)
    with invalid("seasonal naive candidate season_length must be positive"):
        native.forecast_seasonal_naive_candidate_value([1.0], 0)
    with invalid("seasonal naive candidate forecast must be finite"):
        native.forecast_seasonal_naive_candidate_value([1.0, INF], 1)


@pytest.mark.parametrize("values,days,target,mode,period,expected", [
    ([10, 20, 30, 40], [1, 2, 1, 2], 1, "day_of_month", None, 20.0),
    ([10, 20, 30, 40], [1, 2, 1, 2], 5, "day_of_month", 99, 40.0),
    ([10, 20, 30, 40], [1, 2, 1, 2], 1, "elapsed_phase", 2, 20.0),
    ([10, 20, 30, 40], [1, 2, 1, 2], 1, "elapsed_phase", 5, 40.0),
    ([1, 2, 3, 4, 5, 6, 7, 8], [1] * 8, 9, "day_of_month", None, 2.0),
])
def test_calendar_profile_candidate(values, days, target, mode, period, expected):
    assert native.forecast_calendar_profile_candidate_value(values, days, target, mode, period) == expected


@pytest.mark.parametrize("values,days,mode,period,message", [
    ([], [], "day_of_month", None, "calendar profile candidate requires non-empty history"),
    ([1.0], [1, 2], "day_of_month", None, "calendar profile candidate history values and day indexes must align"),
    ([NAN], [1], "day_of_month", None, "calendar profile candidate history values must be finite"),
    ([1.0], [1], "elapsed_phase", None, "elapsed phase calendar profile requires a phase period"),
    ([1.0], [1], "elapsed_phase", 1, "elapsed phase calendar profile period must be at least 2"),
    ([1.0], [1], "weekday", None, "unsupported calendar profile candidate mode 'weekday'"),
    ([1e308, 1e308], [1, 1], "day_of_month", None, "calendar profile candidate forecast must be finite"),
])
def test_calendar_profile_candidate_refusals(values, days, mode, period, message):
    with invalid(message):
        native.forecast_calendar_profile_candidate_value(values, days, 1, mode, period)


def test_calendar_profile_day_conversion():
    with pytest.raises(OverflowError):
        native.forecast_calendar_profile_candidate_value([1.0], [2 ** 32], 1, "day_of_month")
    with pytest.raises(OverflowError):
        native.forecast_calendar_profile_candidate_value([1.0], [1], -1, "day_of_month")


@pytest.mark.parametrize("primary,secondary,weight,expected", [
    ([1, 2], [3, 4], 0.25, [2.5, 3.5]), ([1, 2], [3, 4], 0.0, [3.0, 4.0]), ([1, 2], [3, 4], 1.0, [1.0, 2.0]),
    ([], [], 0.5, []),
])
def test_weighted_blend_candidate(primary, secondary, weight, expected):
    assert native.forecast_weighted_blend_candidate_value(primary, secondary, weight) == expected


@pytest.mark.parametrize("primary,secondary,weight,message", [
    ([1.0], [], 0.5, "weighted blend forecast inputs must have equal length"),
    ([1.0], [2.0], 1.5, "weighted blend forecast weight must be finite and between 0 and 1"),
    ([1.0], [2.0], NAN, "weighted blend forecast weight must be finite and between 0 and 1"),
    ([1.0, NAN], [2.0, 3.0], 0.5, "weighted blend forecast values must be finite"),
])
def test_weighted_blend_candidate_refusals(primary, secondary, weight, message):
    with invalid(message):
        native.forecast_weighted_blend_candidate_value(primary, secondary, weight)


# ---- hierarchy reconciliation -----------------------------------------------------------

TREE = [("total", None), ("a", "total"), ("b", "total")]
BASE = [[10.0], [4.0], [5.0]]


def reconcile(*args, **kwargs):
    return json.loads(native.forecast_hierarchy_reconcile_value(*args, **kwargs))


def test_reconcile_default_method():
    text = native.forecast_hierarchy_reconcile_value(TREE, BASE)
    assert [k for k, _ in ordered(text)] == ["backend_requested", "backend_selected", "values"]
    result = json.loads(text)
    assert result == {"backend_requested": "auto", "backend_selected": "cpu", "values": [[9.0], [4.0], [5.0]]}
    assert reconcile(TREE, BASE, backend="cpu")["backend_requested"] == "cpu"


def summing_matrix():
    return np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 1.0]])


def closed_form(w_inv, base):
    s = summing_matrix()
    return s @ np.linalg.solve(s.T @ w_inv @ s, s.T @ w_inv @ np.asarray(base))


def test_reconcile_least_squares_methods_match_closed_form():
    base = [[10.0, 12.0], [4.0, 5.5], [5.0, 7.25]]
    ols = reconcile(TREE, base, "ols", variances=[1.0, 2.0, 3.0])["values"]  # variances ignored
    np.testing.assert_allclose(ols, closed_form(np.eye(3), base), rtol=1e-12)
    variances = [2.0, 0.5, 1.5]
    wls = reconcile(TREE, base, "wls", variances=variances)["values"]
    np.testing.assert_allclose(wls, closed_form(np.diag(1 / np.array(variances)), base), rtol=1e-12)
    for row in (ols, wls):
        np.testing.assert_allclose(np.asarray(row)[0], np.asarray(row)[1] + np.asarray(row)[2], rtol=1e-12)


def test_reconcile_method_selection():
    base = [[10.0], [4.0], [5.0]]
    assert reconcile(TREE, base, "top_down")["values"][0] == [10.0]
    assert reconcile(TREE, base, "middle_out", level=0) == reconcile(TREE, base, "top_down")
    assert reconcile(TREE, base, "ols", level=7) == reconcile(TREE, base, "ols")
    residuals = [[0.5, -0.5, 1.0, 0.2, -0.4], [0.2, -0.1, 0.3, 0.4, -0.2], [0.1, -0.3, 0.4, -0.2, 0.1]]
    assert reconcile(TREE, base, "mint", residuals=residuals) == \
        reconcile(TREE, base, "min_trace", residuals=residuals, shrinkage=0.5)
    assert reconcile(TREE, base, "mint", residuals=residuals, shrinkage=1.0) != \
        reconcile(TREE, base, "mint", residuals=residuals, shrinkage=0.0)


@pytest.mark.parametrize("kwargs,message", [
    ({"method": "MinT"}, 'unsupported reconciliation method "MinT"'),
    ({"method": "bottom-up\n"}, 'unsupported reconciliation method "bottom-up\\n"'),
    ({"method": 'a"b'}, 'unsupported reconciliation method "a\\"b"'),
    ({"method": "mint"}, "min_trace reconciliation requires residuals"),
    ({"method": "wls", "residuals": [[1.0, 2.0]] * 3}, "wls reconciliation requires variances"),
    ({"method": "middle_out"}, "middle_out reconciliation requires level"),
])
def test_reconcile_method_refusals(kwargs, message):
    with bare(message):
        native.forecast_hierarchy_reconcile_value(TREE, BASE, **kwargs)


@pytest.mark.parametrize("tree,base,kwargs,message", [
    ([("t", None), ("t", None)], BASE, {"method": "nope"}, "duplicate hierarchy node id 't'"),
    ([], [], {}, "hierarchy must contain at least one node"),
    ([("a", "zz")], BASE, {}, "hierarchy parent 'zz' for node 'a' is missing"),
    (TREE, [[10.0], [4.0]], {}, "expected 3 forecast rows, got 2"),
    (TREE, [[10.0], [4.0], [NAN]], {}, "forecasts must contain only finite values"),
    (TREE, [[], [], []], {}, "forecasts must contain at least one horizon"),
    (TREE, [[1.0], [2.0, 3.0], [4.0]], {}, "all forecast rows must have the same horizon length"),
    (TREE, BASE, {"method": "wls", "variances": [1.0, 1.0]}, "expected 3 reconciliation variances, got 2"),
    (TREE, BASE, {"method": "wls", "variances": [1.0, 0.0, 1.0]}, "reconciliation variances must be finite and positive"),
    (TREE, BASE, {"method": "mint", "residuals": [[1.0]] * 3}, "MinT residuals require at least two observations"),
    (TREE, BASE, {"method": "mint", "residuals": [[1.0, 2.0]] * 3, "shrinkage": 1.5},
     "MinT shrinkage must be finite and between 0 and 1"),
    (TREE, BASE, {"backend": "quantum"},
     "unknown compute backend quantum; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
])
def test_reconcile_input_refusals(tree, base, kwargs, message):
    with invalid(message):
        native.forecast_hierarchy_reconcile_value(tree, base, **kwargs)


def test_reconcile_conversion_refusals():
    with pytest.raises(TypeError, match="^argument 'shrinkage': "):
        native.forecast_hierarchy_reconcile_value(TREE, BASE, shrinkage=None)
    with pytest.raises(TypeError, match="^argument 'method': "):
        native.forecast_hierarchy_reconcile_value(TREE, BASE, method=None)
    with pytest.raises(TypeError, match="^argument 'hierarchy': "):
        native.forecast_hierarchy_reconcile_value([["total", None]], [[1.0]])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        native.forecast_hierarchy_reconcile_value([("total",)], [[1.0]])
    with pytest.raises(TypeError, match="^argument 'base_forecasts': "):
        native.forecast_hierarchy_reconcile_value(TREE, "abc")
    with pytest.raises(OverflowError):
        native.forecast_hierarchy_reconcile_value(TREE, BASE, level=-1)


@pytest.mark.parametrize("values,total,gamma,expected", [
    ([1.0, 3.0], 8.0, 1.0, [2.0, 6.0]),
    ([1.0, 3.0], 8.0, 0.0, [1.0, 3.0]),
    ([1.0, 3.0], 8.0, 0.5, [1.5, 4.5]),
    ([-1.0, 2.0], 4.0, 1.0, [0.0, 4.0]),
    ([-1.0, -2.0], -3.0, 1.0, [-1.0, -2.0]),
    ([1.0, 3.0], 8.0, -0.0, [1.0, 3.0]),
])
def test_proportional_total_reconciliation(values, total, gamma, expected):
    assert native.forecast_proportional_total_reconciliation_value(values, total, gamma) == expected


@pytest.mark.parametrize("values,total,gamma,message", [
    ([], 1.0, 0.5, "proportional reconciliation requires at least one base value"),
    ([1.0], INF, 0.5, "proportional reconciliation target total must be finite"),
    ([1.0], 1.0, 1.5, "proportional reconciliation gamma must be finite and between 0 and 1"),
    ([1.0], 1.0, NAN, "proportional reconciliation gamma must be finite and between 0 and 1"),
    ([NAN], 1.0, 0.5, "proportional reconciliation base values must be finite"),
    ([-1.0, -2.0], 5.0, 1.0,
     "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
])
def test_proportional_total_reconciliation_refusals(values, total, gamma, message):
    with invalid(message):
        native.forecast_proportional_total_reconciliation_value(values, total, gamma)


# ---- sequence tools ----------------------------------------------------------------------

SEQ_SERIES = json.dumps({"series_id": "s", "rows": [
    {"row_id": "a", "position": 0, "target": 0.1},
    {"row_id": "b", "position": 1, "target": 1.1},
    {"row_id": "c", "position": 2},
]})
SEQ_REFERENCE = json.dumps({"axis": [0, 1, 2, 3], "signal": [0, 1, 2, 3]})
CANDIDATES = json.dumps([
    {"name": "a", "predictions": [{"series_id": "s", "row_id": "r1", "value": 1.0},
                                  {"series_id": "s", "row_id": "r2", "value": 3.0}]},
    {"name": "b", "predictions": [{"series_id": "s", "row_id": "r1", "value": 2.0},
                                  {"series_id": "s", "row_id": "r2", "value": 5.0}]},
])
ACTUALS = json.dumps([{"series_id": "s", "row_id": "r1", "value": 1.5},
                      {"series_id": "s", "row_id": "r2", "value": 4.0}])


def test_sequence_validate():
    text = native.sequence_validate_value(json.dumps({"series": [json.loads(SEQ_SERIES)]}))
    assert json.loads(text) == {"series": [{"known_prefix_rows": 2, "prediction_row_ids": ["c"], "series_id": "s"}]}
    with invalid("sequence frame requires at least one series"):
        native.sequence_validate_value('{"series":[]}')
    with pytest.raises(ValueError, match="^invalid sequence frame: "):
        native.sequence_validate_value("{")
    with pytest.raises(TypeError, match="^argument 'frame_json': "):
        native.sequence_validate_value({"series": []})


def test_sequence_state_space_methods():
    default = native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE)
    assert default == native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, None, "ekf")
    assert [k for k, _ in ordered(default)] == ["points", "log_likelihood"]
    for method in ("EKF", "Forward_EKF"):
        assert native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method=method) == default
    rts = native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method="RTS_Smoother")
    assert rts == native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method="rts")
    assert json.loads(native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method="ukf"))["points"]
    cont = native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method="continuation")
    assert '"log_likelihood":0.0}' in cont
    with invalid('unknown sequence state-space method "forward-ekf"'):
        native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method="Forward-EKF")
    with pytest.raises(ValueError, match="^invalid state-space config: "):
        native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, "{}")
    with pytest.raises(ValueError, match="^invalid reference signal: "):
        native.sequence_state_space_value(SEQ_SERIES, "[", method="nope")
    with pytest.raises(TypeError, match="^argument 'method': "):
        native.sequence_state_space_value(SEQ_SERIES, SEQ_REFERENCE, method=None)


def test_sequence_reference_paths():
    for fn in (native.sequence_reference_path_viterbi_value, native.sequence_reference_path_posterior_mean_value):
        text = fn(SEQ_SERIES, SEQ_REFERENCE)
        assert text == fn(SEQ_SERIES, SEQ_REFERENCE, None)
        assert [k for k, _ in ordered(text)] == ["points", "score"]
        with pytest.raises(ValueError, match="^invalid reference path config: "):
            fn(SEQ_SERIES, SEQ_REFERENCE, "[1]")
        with pytest.raises(ValueError, match="^invalid sequence series: "):
            fn("[]", SEQ_REFERENCE)


def test_sequence_blend_modes():
    # Fixed weights are used as given, not divided by their sum.
    fixed = json.loads(native.sequence_blend_value(CANDIDATES, '{"b":1,"a":3}'))
    assert fixed["weights"] == {"a": 3.0, "b": 1.0}
    assert fixed["predictions"] == [{"row_id": "r1", "series_id": "s", "value": 5.0},
                                    {"row_id": "r2", "series_id": "s", "value": 14.0}]
    derived = native.sequence_blend_value(CANDIDATES, "not json", ACTUALS, "Validation_Derived")
    assert derived == native.sequence_blend_value(CANDIDATES, None, ACTUALS, "validation")
    assert sum(json.loads(derived)["weights"].values()) == pytest.approx(1.0)
    constrained = json.loads(native.sequence_blend_value(CANDIDATES, actuals_json=ACTUALS, mode="NonNegative"))
    assert set(constrained["weights"]) == {"a", "b"}
    with bare("fixed sequence blending requires weights_json"):
        native.sequence_blend_value(CANDIDATES, None, "not json")
    with bare("validation-derived sequence blending requires actuals_json"):
        native.sequence_blend_value(CANDIDATES, '{"a":1}', mode="constrained")
    with bare('unknown sequence blend mode "validation-derived"'):
        native.sequence_blend_value(CANDIDATES, '{"a":1}', ACTUALS, "Validation-Derived")
    with pytest.raises(ValueError, match="^invalid sequence candidates: "):
        native.sequence_blend_value("{", '{"a":1}', mode="nope")
    with invalid("sequence blend weights must be finite and non-negative"):
        native.sequence_blend_value(CANDIDATES, '{"a":-1,"b":1}')


def test_sequence_oof_and_group_summary():
    rows = [{"group_id": "g", "row_id": "r", "actual": 1.0, "candidate_predictions": {"a": 1.0},
             "train_group_ids": ["h"]}]
    assert native.sequence_validate_oof_meta_training_value(json.dumps(rows)) is None
    rows[0]["train_group_ids"] = ["h", "g"]
    with invalid("leakage check failed: validation group 'g' appears in its training groups"):
        native.sequence_validate_oof_meta_training_value(json.dumps(rows))
    with pytest.raises(ValueError, match="^invalid OOF rows: "):
        native.sequence_validate_oof_meta_training_value("{}")
    fold = {"validation_group_id": "s", "train_group_ids": ["t"], "actuals": json.loads(ACTUALS),
            "candidates": json.loads(CANDIDATES)}
    generated = json.loads(native.sequence_generate_group_oof_candidate_rows_value(json.dumps(fold)))
    assert [r["row_id"] for r in generated] == ["r1", "r2"]
    assert generated[0]["candidate_predictions"] == {"a": 1.0, "b": 2.0}
    with pytest.raises(ValueError, match="^invalid OOF fold: "):
        native.sequence_generate_group_oof_candidate_rows_value("[")
    summary = native.sequence_group_error_summary_value(json.dumps([
        {"group_id": "b", "row_id": "1", "actual": 3.0, "prediction": 1.0},
        {"group_id": "a", "row_id": "1", "actual": 1.0, "prediction": 2.0}]))
    assert [k for k, _ in ordered(summary)] == ["a", "b"]
    assert json.loads(summary)["b"] == {"count": 1, "rmse": 2.0, "mae": 2.0}
    with invalid("group predictions must be nonempty"):
        native.sequence_group_error_summary_value("[]")
