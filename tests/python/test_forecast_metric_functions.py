"""Forecast metric functions (RMSSE scale, WRMSSE, the level aggregate,
ordered weights, sMAPE / MASE / OWA) and forecast_parse_frequency."""

import json
import math
import re

import numpy as np
import pytest

import ostrel._native as native

NAN = float("nan")
INF = float("inf")


def invalid(message):
    """pytest.raises for a ValueError with exactly "invalid input: " + message."""
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def keys(text):
    """The top-level keys of a JSON object text in written order."""
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]


def rmsse_scale_reference(train, m):
    y = np.asarray(train, dtype=float)
    return float(np.mean((y[m:] - y[:-m]) ** 2))


# ---- rmsse_scale_value ------------------------------------------------------------------


@pytest.mark.parametrize("train, kwargs, expected", [
    ([1.0, 2.0, 3.0, 4.0], {"seasonal_period": 1}, 1.0),
    ([1.0, 2.0, 4.0], {}, 2.5),                          # default period 1
    ((1, 2, 4, 7), {"seasonal_period": 2}, 17.0),         # ((4-1)^2 + (7-2)^2) / 2
    (np.array([1.0, 2.0, 4.0]), {}, 2.5),
    (np.array([0.0, 3.0, 0.0, 3.0, 9.0])[::2], {}, 40.5),  # strided: [0, 0, 9]
])
def test_rmsse_scale_values(train, kwargs, expected):
    assert native.rmsse_scale_value(train, **kwargs) == expected


def test_rmsse_scale_positional_and_keyword_forms_agree():
    train = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]
    expected = rmsse_scale_reference(train, 3)
    assert native.rmsse_scale_value(train, 3) == pytest.approx(expected, rel=1e-15)
    assert native.rmsse_scale_value(seasonal_period=3, train=train) == native.rmsse_scale_value(train, 3)


@pytest.mark.parametrize("train, period, message", [
    ([2.0, 2.0, 2.0], 1, "RMSSE scale is zero"),
    ([1.0, 2.0, 3.0, 4.0], 4, "RMSSE training history must be longer than seasonal_period"),
    ([1.0, NAN, 3.0], 0, "RMSSE seasonal_period must be positive"),   # the period is checked first
    ([1.0, INF, 3.0], 1, "RMSSE training values must be finite"),
    ([-1e200, 1e200], 1, "RMSSE scale is not finite"),              # squared difference overflows
    ([0.0, 1e154, 0.0, 1e154, 0.0], 1, "RMSSE scale is not finite"),  # the sum overflows
])
def test_rmsse_scale_refusals(train, period, message):
    with invalid(message):
        native.rmsse_scale_value(train, period)


def test_rmsse_scale_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'train': .*str"):
        native.rmsse_scale_value("1234")
    with pytest.raises(TypeError, match=r"^argument 'train': "):
        native.rmsse_scale_value([1.0, "x"])
    with pytest.raises(OverflowError) as caught:
        native.rmsse_scale_value([1.0, 2.0], -1)
    assert not str(caught.value).startswith("argument")
    with pytest.raises(TypeError, match=r"^argument 'seasonal_period': "):
        native.rmsse_scale_value([1.0, 2.0], None)
    with pytest.raises(TypeError):
        native.rmsse_scale_value()


# ---- wrmsse_value -----------------------------------------------------------------------


def wrmsse_reference(series, m):
    """M5-style WRMSSE in NumPy."""
    weights = np.array([s[4] for s in series], dtype=float)
    rows = []
    for (sid, train, actual, forecast, weight), w in zip(series, weights / weights.sum()):
        scale = rmsse_scale_reference(train, m)
        err = np.asarray(actual, dtype=float) - np.asarray(forecast, dtype=float)
        rmsse = math.sqrt(np.mean(err ** 2) / scale)
        rows.append((sid, weight, w, scale, rmsse, w * rmsse))
    return rows, sum(r[5] for r in rows)


def test_wrmsse_single_series_and_key_order():
    text = native.wrmsse_value([("a", [1.0, 2.0, 4.0], [5.0, 6.0], [4.0, 8.0], 2.0)])
    assert " " not in text
    assert keys(text) == ["series", "wrmsse"]
    doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    row = doc[0][1][0]
    assert [k for k, _ in row] == ["contribution", "normalized_weight", "rmsse", "scale", "series_id", "weight"]
    report = json.loads(text)
    s = report["series"][0]
    assert s["normalized_weight"] == 1.0 and s["weight"] == 2.0 and s["series_id"] == "a"
    assert s["scale"] == 2.5
    assert s["rmsse"] == pytest.approx(math.sqrt(2.5 / 2.5), rel=1e-15)
    assert report["wrmsse"] == s["rmsse"] == s["contribution"]


def test_wrmsse_matches_numpy_and_keeps_input_order():
    rng = np.random.default_rng(3)
    series = []
    for i, sid in enumerate(["z", "a", "a", "m"]):  # duplicate ids give one score each
        train = rng.normal(10, 3, 40 + i)
        actual = rng.normal(10, 3, 7)
        series.append((sid, train, actual, actual + rng.normal(0, 1, 7), float(i + 1)))
    for m in (1, 7):
        report = json.loads(native.wrmsse_value(series, seasonal_period=m))
        rows, total = wrmsse_reference(series, m)
        assert [s["series_id"] for s in report["series"]] == ["z", "a", "a", "m"]
        for got, (sid, weight, norm, scale, rmsse, contribution) in zip(report["series"], rows):
            assert got["weight"] == weight
            assert got["normalized_weight"] == pytest.approx(norm, rel=1e-15)
            assert got["scale"] == pytest.approx(scale, rel=1e-13)
            assert got["rmsse"] == pytest.approx(rmsse, rel=1e-13)
            assert got["contribution"] == pytest.approx(contribution, rel=1e-13)
        assert report["wrmsse"] == pytest.approx(total, rel=1e-13)


def test_wrmsse_accepts_negative_zero_weight_and_tuple_sequences():
    series = ((" x", (1.0, 2.0), [1.0], np.array([3.0]), -0.0), ("y", [0.0, 2.0], [1.0], [2.0], 1.0))
    report = json.loads(native.wrmsse_value(series))
    assert [s["normalized_weight"] for s in report["series"]] == [0.0, 1.0]
    assert report["wrmsse"] == pytest.approx(0.5)


def test_wrmsse_writes_null_for_an_infinite_rmsse():
    report = json.loads(native.wrmsse_value([("a", [0.0, 1.0], [1e200], [-1e200], 1.0)]))
    assert report["series"][0]["rmsse"] is None
    assert report["series"][0]["contribution"] is None
    assert report["wrmsse"] is None


GOOD = ("a", [1.0, 2.0], [1.0], [1.0], 1.0)


@pytest.mark.parametrize("series, period, message", [
    ([], 1, "WRMSSE requires at least one series"),
    ([GOOD], 0, "WRMSSE seasonal_period must be positive"),
    ([("  ", [1.0], [], [1.0, 2.0], NAN)], 1, "WRMSSE series ids must be non-empty"),  # id first
    ([("a", [1.0, 2.0], [], [], 1.0)], 1, "WRMSSE actual values must contain at least one horizon"),
    ([GOOD, (" b'", [1.0, 2.0], [1.0], [1.0, 2.0], 1.0)], 1,
     "WRMSSE actual and forecast lengths differ for series ' b''"),
    ([("a", [1.0, 2.0], [NAN], [1.0], 1.0)], 1, "WRMSSE actual and forecast values must be finite"),
    ([("a", [1.0, 2.0], [1.0], [1.0], -1.0)], 1, "WRMSSE weights must be finite and non-negative"),
    ([("a", [1.0, 2.0], [1.0], [1.0], INF)], 1, "WRMSSE weights must be finite and non-negative"),
    ([("a", [1.0, 1.0], [1.0], [1.0], 1.0)], 1, "RMSSE scale is zero"),
    ([("a", [1.0, 2.0], [1.0], [1.0], 1.0)], 2, "RMSSE training history must be longer than seasonal_period"),
    ([("a", [0.0, 1e200], [1.0], [1.0], 1.0)], 1, "RMSSE scale is not finite"),
    ([("a", [1.0, 2.0], [1.0], [1.0], 0.0), ("b", [1.0, 2.0], [1.0], [1.0], 0.0)], 1,
     "WRMSSE weights must sum to a positive value"),
])
def test_wrmsse_refusals(series, period, message):
    with invalid(message):
        native.wrmsse_value(series, period)


def test_wrmsse_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'series': .*PyTuple"):
        native.wrmsse_value([["a", [1.0, 2.0], [1.0], [1.0], 1.0]])
    with bare("expected tuple of length 5, but got tuple of length 4"):
        native.wrmsse_value([("a", [1.0, 2.0], [1.0], [1.0])])
    with pytest.raises(TypeError, match=r"^argument 'series': "):
        native.wrmsse_value([("a", "12", [1.0], [1.0], 1.0)])
    with pytest.raises(OverflowError):
        native.wrmsse_value([GOOD], -1)


# ---- aggregate_equal_level_wrmsse_value ---------------------------------------------------


def test_level_aggregate_worked_case_and_key_order():
    text = native.aggregate_equal_level_wrmsse_value([("total", 0.8), ("store", 0.4)])
    assert keys(text) == ["levels", "wrmsse"]
    doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc[0][1][0]] == ["contribution", "level", "level_weight", "wrmsse"]
    report = json.loads(text)
    assert [l["level"] for l in report["levels"]] == ["total", "store"]
    assert [l["level_weight"] for l in report["levels"]] == [0.5, 0.5]
    assert [l["contribution"] for l in report["levels"]] == pytest.approx([0.4, 0.2], rel=1e-15)
    assert report["wrmsse"] == pytest.approx(0.6, rel=1e-15)


def test_level_aggregate_matches_numpy():
    values = np.random.default_rng(5).uniform(0, 2, 12)
    report = json.loads(native.aggregate_equal_level_wrmsse_value(
        [(f"level_{i}", float(v)) for i, v in enumerate(values)]))
    assert report["wrmsse"] == pytest.approx(float(np.mean(values)), rel=1e-13)
    assert all(l["level_weight"] == 1.0 / 12 for l in report["levels"])


@pytest.mark.parametrize("levels, message", [
    ([], "aggregate WRMSSE requires at least one hierarchy level"),
    ([("total", 0.5), ("", 0.5)], "hierarchy level names must be non-empty"),
    ([("total", -0.1)], "hierarchy level WRMSSE values must be finite and non-negative"),
    ([("total", NAN)], "hierarchy level WRMSSE values must be finite and non-negative"),
    ([("total", INF)], "hierarchy level WRMSSE values must be finite and non-negative"),
])
def test_level_aggregate_refusals(levels, message):
    with invalid(message):
        native.aggregate_equal_level_wrmsse_value(levels)


def test_level_aggregate_accepts_a_blank_name():
    report = json.loads(native.aggregate_equal_level_wrmsse_value([("  ", 1.0), ("store", -0.0)]))
    assert report["levels"][0]["level"] == "  " and report["wrmsse"] == 0.5


# ---- ordered_nonnegative_weights_value -----------------------------------------------------


@pytest.mark.parametrize("ids, raw, expected", [
    (["b", "a"], [("a", -1.0), ("b", 3.0)], [("a", 0.0), ("b", 3.0)]),
    (["b", "a"], [("a", -1.0), ("b", -3.0)], [("a", 1.0), ("b", 1.0)]),    # nothing positive
    (["b", "a"], [], [("a", 1.0), ("b", 1.0)]),                          # no raw weights
    (["c", "a", "b"], [("a", 2.0)], [("a", 2.0), ("b", 0.0), ("c", 0.0)]),  # missing ids get 0
    (["a", "a"], [("a", 1.0), ("a", 4.0), ("zz", 9.0)], [("a", 4.0)]),   # last wins, foreign ignored
    (["", "b"], [("b", 0.5)], [("", 0.0), ("b", 0.5)]),                  # blank list ids accepted
    (("é", "z", "Z"), [("z", 1.0)], [("Z", 0.0), ("z", 1.0), ("é", 0.0)]),  # byte order
])
def test_ordered_weights(ids, raw, expected):
    result = native.ordered_nonnegative_weights_value(ids, raw)
    assert isinstance(result, dict)
    assert list(result.items()) == expected


@pytest.mark.parametrize("ids, raw, message", [
    ([], [("a", 1.0)], "ordered weights require at least one id"),
    (["a"], [("a", 1.0), (" \t", 1.0)], "ordered weight ids must be non-empty"),
    (["a"], [("a", NAN)], "ordered weights must be finite"),
    (["a"], [("a", -INF)], "ordered weights must be finite"),
])
def test_ordered_weights_refusals(ids, raw, message):
    with invalid(message):
        native.ordered_nonnegative_weights_value(ids, raw)


def test_ordered_weights_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'ids': .*str"):
        native.ordered_nonnegative_weights_value("ab", [])
    with pytest.raises(TypeError, match=r"^argument 'raw_weights': "):
        native.ordered_nonnegative_weights_value(["a"], {"a": 1.0}.items().__iter__())


# ---- competition_forecast_metrics_value ---------------------------------------------------

COMPETITION_KEYS = ["smape", "mase", "smape_ratio_to_baseline", "mase_ratio_to_baseline", "owa"]


def competition_reference(training, actuals, forecasts, m, baselines=None):
    """M4-style sMAPE (a fraction) and pooled MASE in NumPy."""
    a, f = np.asarray(actuals, dtype=float), np.asarray(forecasts, dtype=float)
    denom = np.abs(a) + np.abs(f)
    keep = denom > 0
    smape = float(np.mean(2 * np.abs(a - f)[keep] / denom[keep])) if keep.any() else 0.0
    diffs = np.concatenate([np.abs(np.asarray(y[m:]) - np.asarray(y[:-m])) for y in training if len(y) > m])
    mase = float(np.mean(np.abs(a - f)) / np.mean(diffs))
    if baselines is None:
        return smape, mase, None, None, None
    rs, rm = smape / max(baselines[0], 1e-12), mase / max(baselines[1], 1e-12)
    return smape, mase, rs, rm, (rs + rm) / 2


def test_competition_worked_case_without_and_with_baselines():
    training, actuals, forecasts = [[1.0, 2.0, 4.0]], [10.0, 0.0, 4.0], [12.0, 0.0, 2.0]
    text = native.competition_forecast_metrics_value(training, actuals, forecasts, 1)
    assert keys(text) == COMPETITION_KEYS
    got = json.loads(text)
    smape = (2 * 2 / 22 + 2 * 2 / 6) / 2   # the 0 / 0 pair is left out
    assert got["smape"] == pytest.approx(smape, rel=1e-15)
    assert got["mase"] == pytest.approx((4 / 3) / 1.5, rel=1e-15)
    assert got["smape_ratio_to_baseline"] is None and got["mase_ratio_to_baseline"] is None and got["owa"] is None

    text = native.competition_forecast_metrics_value(training, actuals, forecasts, 1, 0.1, 0.5)
    assert keys(text) == COMPETITION_KEYS
    got = json.loads(text)
    assert got["smape_ratio_to_baseline"] == pytest.approx(smape / 0.1, rel=1e-15)
    assert got["mase_ratio_to_baseline"] == pytest.approx(got["mase"] / 0.5, rel=1e-15)
    assert got["owa"] == pytest.approx((smape / 0.1 + got["mase"] / 0.5) / 2, rel=1e-15)


def test_competition_matches_numpy_with_pooled_scale():
    rng = np.random.default_rng(11)
    training = [rng.normal(50, 10, n) for n in (30, 12, 5, 60)]  # the 5-value series adds nothing at m=6
    actuals = rng.normal(50, 10, 6)
    forecasts = actuals + rng.normal(0, 4, 6)
    for m, baselines in ((1, None), (6, (0.12, 0.9)), (6, (0.0, 0.0))):
        args = () if baselines is None else baselines
        got = json.loads(native.competition_forecast_metrics_value(
            training, actuals, forecasts, m, *args))
        for key, ref in zip(COMPETITION_KEYS, competition_reference(training, actuals, forecasts, m, baselines)):
            if ref is None:
                assert got[key] is None
            else:
                assert got[key] == pytest.approx(ref, rel=1e-13), key


def test_competition_zero_forecasts_and_zero_baseline():
    got = json.loads(native.competition_forecast_metrics_value(
        [[0.0, 1.0]], [0.0, 0.0], [0.0, 0.0], 1, baseline_smape=0.0, baseline_mase=0.0))
    assert got == {"smape": 0.0, "mase": 0.0, "smape_ratio_to_baseline": 0.0,
                   "mase_ratio_to_baseline": 0.0, "owa": 0.0}
    got = json.loads(native.competition_forecast_metrics_value(
        [[0.0, 1.0]], [1.0], [3.0], 1, baseline_smape=0.0, baseline_mase=2.0))
    assert got["smape_ratio_to_baseline"] == got["smape"] / 1e-12


def test_competition_writes_null_for_non_finite_scores():
    got = json.loads(native.competition_forecast_metrics_value([[0.0, 1.0]], [1e308], [-1e308], 1))
    assert got["smape"] is None and got["mase"] is None


@pytest.mark.parametrize("args", [
    ([[1.0, 2.0]], [1.0], [1.0], 1, 0.1, None),
    ([[1.0, 2.0]], [], [], 0, 0.1, None),        # before the other checks
    ([], [], [1.0], 0, None, 0.5),
])
def test_competition_baseline_pairing_has_no_prefix(args):
    with bare("baseline_smape and baseline_mase must be provided together"):
        native.competition_forecast_metrics_value(*args)


@pytest.mark.parametrize("training, actuals, forecasts, m, baselines, message", [
    ([[1.0, 2.0]], [1.0], [1.0], 0, (), "competition seasonality must be positive"),
    ([[1.0, 2.0]], [], [], 1, (), "competition metrics require at least one actual value"),
    ([[1.0, 2.0]], [1.0], [1.0, 2.0], 1, (), "competition actual and forecast lengths must match"),
    ([[1.0, 2.0]], [1.0], [NAN], 1, (), "competition actual and forecast values must be finite"),
    ([], [1.0], [1.0], 1, (), "competition MASE requires training series"),
    ([[1.0, 2.0], [NAN]], [1.0], [1.0], 1, (), "M-competition training values must be finite"),
    ([[1.0, 2.0], [3.0]], [1.0], [1.0], 2, (),
     "M-competition MASE requires more training rows than the seasonality"),
    ([[2.0, 2.0, 2.0]], [1.0], [1.0], 1, (), "M-competition MASE scale is zero"),
    ([[1.0, 2.0]], [1.0], [1.0], 1, (-0.1, 1.0), "competition baseline metrics must be finite and non-negative"),
    ([[1.0, 2.0]], [1.0], [1.0], 1, (0.1, INF), "competition baseline metrics must be finite and non-negative"),
])
def test_competition_refusals(training, actuals, forecasts, m, baselines, message):
    with invalid(message):
        native.competition_forecast_metrics_value(training, actuals, forecasts, m, *baselines)


def test_competition_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'training_series': .*str"):
        native.competition_forecast_metrics_value(["12"], [1.0], [1.0], 1)
    with pytest.raises(TypeError, match=r"^argument 'baseline_mase': "):
        native.competition_forecast_metrics_value([[1.0, 2.0]], [1.0], [1.0], 1, 0.1, "x")
    got = json.loads(native.competition_forecast_metrics_value(
        training_series=(np.array([1.0, 2.0, 4.0]),), actuals=np.array([10.0]), forecasts=(12.0,), seasonality=1))
    assert got["mase"] == pytest.approx(2.0 / 1.5, rel=1e-15)


# ---- forecast_parse_frequency -------------------------------------------------------------


@pytest.mark.parametrize("text, name", [
    ("H", "hourly"), ("h", "hourly"), ("hour", "hourly"), ("hourly", "hourly"),
    ("D", "daily"), ("d", "daily"), ("day", "daily"), ("daily", "daily"),
    ("W", "weekly"), ("w", "weekly"), ("week", "weekly"), ("weekly", "weekly"),
])
def test_parse_frequency(text, name):
    assert native.forecast_parse_frequency(text) == name
    assert native.forecast_parse_frequency(value=text) == name


@pytest.mark.parametrize("text", ["Day", "DAILY", "Hour", "days", " d", "daily ", "", "M"])
def test_parse_frequency_refusals(text):
    with pytest.raises(ValueError) as caught:
        native.forecast_parse_frequency(text)
    message = str(caught.value)
    assert message.startswith("invalid input: unsupported forecast frequency ")
    assert message.endswith("; expected H, D, or W")
    assert text in message


def test_parse_frequency_needs_a_str():
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        native.forecast_parse_frequency(b"d")
