"""Theta, optimised Theta, ARIMA, automatic ARIMA and the four Kalman
forecaster classes from Python: constructors (defaults, conversions and
refusals in their order), metadata before and after a fit, predict refusals,
failed fits, forecasts against the core's own forecasters, and the
backtester's run methods for these kinds."""

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "
LEVEL_ERROR = "prediction interval levels must be finite values between 0 and 1"


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def panel_rows(series, start="2024-01-01"):
    rows = []
    for sid, values in series.items():
        rows += [(sid, t, float(v)) for t, v in zip(days(start, len(values)), values)]
    return rows


@pytest.fixture(scope="module")
def panel():
    """Two weekly-seasonal random walks with drift, eight weeks long, positive."""
    rng = np.random.default_rng(11)
    t = np.arange(56)
    season = np.array([0.0, 1.0, 3.0, 2.0, -1.0, -3.0, -2.0])
    return {sid: (base + slope * t + season[t % 7] + rng.normal(0, 0.5, t.size).cumsum()).round(4)
            for sid, base, slope in (("a", 30.0, 0.2), ("b", 15.0, -0.05))}


def raises(error, message, call, *args, **kwargs):
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    return info


# ---- Theta -------------------------------------------------------------------------


def theta_metadata(alpha=0.2, season=None, mode=None, theta=2.0):
    return json.dumps({"alpha": alpha, "model": "theta", "season_length": season, "seasonality": mode,
                       "theta": theta}, separators=(",", ":"))


@pytest.mark.parametrize("kwargs,metadata", [
    ({}, theta_metadata()),
    ({"theta": 1, "alpha": 1.0}, theta_metadata(1.0, theta=1.0)),
    # A season length without a seasonality word is neither checked nor stored.
    ({"season_length": 12}, theta_metadata()),
    ({"season_length": 0, "prediction_interval_levels": []}, theta_metadata()),
    ({"season_length": 2, "seasonality": "multiplicative"}, theta_metadata(season=2, mode="multiplicative")),
    ({"season_length": 7, "seasonality": "additive", "prediction_interval_levels": (0.8, 0.95)},
     theta_metadata(season=7, mode="additive")),
    ({"season_length": None, "seasonality": None, "prediction_interval_levels": None}, theta_metadata()),
])
def test_theta_constructor_accepts(kwargs, metadata):
    assert n.ThetaForecaster(**kwargs).metadata_json() == metadata


SEASON_REQUIRED = "season_length is required when seasonality is set"
BAD_MODE = "seasonality must be 'additive' or 'multiplicative'"
SHORT_SEASON = PREFIX + "season_length must be greater than 1 for theta seasonality"
BAD_THETA = PREFIX + "theta must be a positive finite value with a finite reciprocal"
BAD_ALPHA = PREFIX + "alpha must be finite and in (0, 1]"


@pytest.mark.parametrize("kwargs,message", [
    ({"seasonality": "additive"}, SEASON_REQUIRED),
    ({"seasonality": "weekly"}, SEASON_REQUIRED),  # decided before the word is read
    ({"season_length": 12, "seasonality": "Additive"}, BAD_MODE),
    ({"season_length": 12, "seasonality": "additive "}, BAD_MODE),
    ({"season_length": 12, "seasonality": ""}, BAD_MODE),
    ({"season_length": 1, "seasonality": "multiplicative"}, SHORT_SEASON),
    ({"season_length": 0, "seasonality": "additive"}, SHORT_SEASON),
    ({"theta": 0.0}, BAD_THETA),
    ({"theta": -1.0}, BAD_THETA),
    ({"theta": 5e-324}, BAD_THETA),
    ({"theta": math.inf}, BAD_THETA),
    ({"alpha": 0.0}, BAD_ALPHA),
    ({"alpha": 1.5}, BAD_ALPHA),
    ({"alpha": math.nan}, BAD_ALPHA),
    # The first failing step wins: levels, then the seasonality, then theta, then alpha.
    ({"theta": 0.0, "alpha": 0.0}, BAD_THETA),
    ({"theta": 0.0, "prediction_interval_levels": [1.5]}, LEVEL_ERROR),
    ({"theta": 0.0, "season_length": 12, "seasonality": "x"}, BAD_MODE),
    ({"seasonality": "x", "prediction_interval_levels": [0.0]}, LEVEL_ERROR),
    ({"prediction_interval_levels": [0.5, 1.0]}, LEVEL_ERROR),
    ({"prediction_interval_levels": [-0.0]}, LEVEL_ERROR),
    ({"prediction_interval_levels": [math.nan]}, LEVEL_ERROR),
])
def test_theta_constructor_refusals(kwargs, message):
    raises(ValueError, message, n.ThetaForecaster, **kwargs)


@pytest.mark.parametrize("kwargs,argument", [
    ({"theta": None}, "theta"),  # None is no default here
    ({"alpha": None}, "alpha"),
    ({"theta": "2"}, "theta"),
    ({"season_length": 7.0, "seasonality": "additive"}, "season_length"),
    ({"seasonality": 1}, "seasonality"),
    ({"prediction_interval_levels": "0.9"}, "prediction_interval_levels"),  # never a sequence of characters
    ({"prediction_interval_levels": ["x"]}, "prediction_interval_levels"),
    # Conversions run in signature order, before every check.
    ({"theta": 0.0, "alpha": None}, "alpha"),
    ({"alpha": None, "prediction_interval_levels": "x"}, "alpha"),
])
def test_theta_constructor_conversions(kwargs, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        n.ThetaForecaster(**kwargs)


def test_theta_negative_season_length():
    with pytest.raises(OverflowError):
        n.ThetaForecaster(season_length=-1, seasonality="additive")
    with pytest.raises(OverflowError):
        n.OptimizedThetaForecaster(season_length=-1)


def test_optimized_theta_constructor():
    before = ('{"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":null,'
              '"selected_theta":null,"validation_scores":[],"validation_window":null}')
    assert n.OptimizedThetaForecaster().metadata_json() == before
    assert n.OptimizedThetaForecaster((2.0, 2.0), np.array([0.5]), 12).metadata_json() == before
    assert '"season_length":4,"seasonality":"additive"' in n.OptimizedThetaForecaster(
        season_length=4, seasonality="additive").metadata_json()
    cases = [
        ({"theta_grid": []}, ValueError, PREFIX + "theta_grid must not be empty"),  # not the default
        ({"alpha_grid": []}, ValueError, PREFIX + "alpha_grid must not be empty"),
        ({"theta_grid": [], "alpha_grid": [0.0]}, ValueError, PREFIX + "theta_grid must not be empty"),
        ({"theta_grid": [2.0, -1.0]}, ValueError, BAD_THETA),
        ({"alpha_grid": [0.5, 1.5], "theta_grid": [0.0]}, ValueError, BAD_THETA),
        ({"alpha_grid": [0.5, 1.5]}, ValueError, BAD_ALPHA),
        ({"theta_grid": [], "seasonality": "additive"}, ValueError, SEASON_REQUIRED),
        ({"theta_grid": [], "prediction_interval_levels": [2.0]}, ValueError, LEVEL_ERROR),
        ({"season_length": 1, "seasonality": "additive"}, ValueError, SHORT_SEASON),
    ]
    for kwargs, error, message in cases:
        raises(error, message, n.OptimizedThetaForecaster, **kwargs)
    for kwargs, argument in [({"theta_grid": "1.0"}, "theta_grid"), ({"alpha_grid": "0.1"}, "alpha_grid"),
                             ({"theta_grid": [None]}, "theta_grid"), ({"alpha_grid": 0.5}, "alpha_grid"),
                             ({"theta_grid": [], "alpha_grid": "x"}, "alpha_grid")]:
        with pytest.raises(TypeError, match=f"^argument '{argument}': "):
            n.OptimizedThetaForecaster(**kwargs)


def test_optimized_theta_selection_and_grids(panel):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    m = n.OptimizedThetaForecaster(theta_grid=[2.0, 1.0, 2.0], alpha_grid=(0.3, 0.6))
    m.fit(f)
    meta = json.loads(m.metadata_json())
    # The grids stay as given (order and repeats), theta outermost.
    assert [(s["theta"], s["alpha"]) for s in meta["validation_scores"]] == [
        (2.0, 0.3), (2.0, 0.6), (1.0, 0.3), (1.0, 0.6), (2.0, 0.3), (2.0, 0.6)]
    best = min(meta["validation_scores"], key=lambda s: (s["mse"], s["theta"], s["alpha"]))
    assert (meta["selected_theta"], meta["selected_alpha"]) == (best["theta"], best["alpha"])
    assert isinstance(meta["validation_window"], int)
    # The selection refitted on the whole history forecasts as the fixed class does.
    fixed = n.ThetaForecaster(theta=best["theta"], alpha=best["alpha"])
    fixed.fit(f)
    assert [p[4] for p in m.predict(5).predictions()] == [p[4] for p in fixed.predict(5).predictions()]
    assert {p[3] for p in m.predict(5).predictions()} == {"optimized_theta"}


def test_theta_levels_change_nothing(panel):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    out = []
    for levels in (None, [0.8, 0.95]):
        for cls in (n.ThetaForecaster, n.OptimizedThetaForecaster):
            m = cls(season_length=7, seasonality="additive", prediction_interval_levels=levels)
            m.fit(f)
            out.append(m.predict(7).to_json())
    assert out[0] == out[2] and out[1] == out[3]


# ---- ARIMA ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls,kwargs,result", [
    (n.ArimaForecaster, {}, '{"d":0,"model":"arima","p":1,"q":0}'),
    (n.ArimaForecaster, {"p": 8, "d": 2, "q": 8}, '{"d":2,"model":"arima","p":8,"q":8}'),
    (n.ArimaForecaster, {"p": 0, "d": 0, "q": 0}, '{"d":0,"model":"arima","p":0,"q":0}'),
    (n.ArimaForecaster, {"p": 9}, PREFIX + "ARIMA p must be <= 8"),
    (n.ArimaForecaster, {"p": 9, "d": 3}, PREFIX + "ARIMA p must be <= 8"),
    (n.ArimaForecaster, {"d": 3, "q": 9}, PREFIX + "ARIMA d must be <= 2"),
    (n.ArimaForecaster, {"q": 9}, PREFIX + "ARIMA q must be <= 8"),
    (n.AutoARIMAForecaster, {}, '{"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":null,'
                                '"validation_scores":[]}'),
    (n.AutoARIMAForecaster, {"max_p": 0, "max_d": 0, "max_q": 0},
     '{"max_d":0,"max_p":0,"max_q":0,"model":"auto_arima","selected_order":null,"validation_scores":[]}'),
    (n.AutoARIMAForecaster, {"max_p": 9, "max_d": 3}, PREFIX + "max_p must be <= 8 for auto_arima"),
    (n.AutoARIMAForecaster, {"max_d": 3}, PREFIX + "max_d must be <= 2 for auto_arima"),
    (n.AutoARIMAForecaster, {"max_q": 9}, PREFIX + "max_q must be <= 8 for auto_arima"),
])
def test_arima_constructors(cls, kwargs, result):
    if result.startswith(PREFIX):
        raises(ValueError, result, cls, **kwargs)
    else:
        assert cls(**kwargs).metadata_json() == result


@pytest.mark.parametrize("cls,kwargs,error,argument", [
    (n.ArimaForecaster, {"p": None}, TypeError, "p"),
    (n.ArimaForecaster, {"d": 1.0}, TypeError, "d"),
    (n.ArimaForecaster, {"q": "1", "p": 99}, TypeError, "q"),  # conversion before the order check
    (n.AutoARIMAForecaster, {"max_q": None}, TypeError, "max_q"),
    (n.ArimaForecaster, {"p": -1}, OverflowError, None),
    (n.AutoARIMAForecaster, {"max_d": -1}, OverflowError, None),
])
def test_arima_conversions(cls, kwargs, error, argument):
    with pytest.raises(error, match=f"^argument '{argument}': " if argument else None):
        cls(**kwargs)


def test_auto_arima_metadata_after_fit(panel):
    m = n.AutoARIMAForecaster(max_p=2, max_d=1, max_q=1)
    m.fit(n.ForecastFrame(panel_rows(panel), "daily"))
    meta = json.loads(m.metadata_json())
    scores = meta["validation_scores"]
    assert sorted((s["p"], s["d"], s["q"]) for s in scores) == [(p, d, q) for p in range(3) for d in range(2)
                                                               for q in range(2)]
    for s in scores:
        assert set(s) == {"ar_stable", "d", "ma_invertible", "mse", "p", "q", "stable"}
        assert all(type(s[k]) is bool for k in ("ar_stable", "ma_invertible", "stable"))
    chosen = meta["selected_order"]
    stable = [s for s in scores if s["stable"] and s["mse"] is not None]
    best = min(stable, key=lambda s: (s["mse"], s["p"], s["d"], s["q"]))
    assert chosen == {"d": best["d"], "p": best["p"], "q": best["q"]}
    fixed = n.ArimaForecaster(**chosen)
    fixed.fit(n.ForecastFrame(panel_rows(panel), "daily"))
    assert [p[4] for p in m.predict(4).predictions()] == [p[4] for p in fixed.predict(4).predictions()]


# ---- Kalman --------------------------------------------------------------------------


@pytest.mark.parametrize("cls,kwargs,result", [
    (n.KalmanForecaster, {},
     '{"level_process_variance":0.05,"model":"kalman","observation_variance":1.0,"trend_process_variance":0.005}'),
    (n.KalmanForecaster, {"level_process_variance": 1, "trend_process_variance": 5e-324},
     '{"level_process_variance":1.0,"model":"kalman","observation_variance":1.0,"trend_process_variance":5e-324}'),
    (n.LocalLevelKalmanForecaster, {},
     '{"level_process_variance":0.05,"model":"local_level_kalman","observation_variance":1.0}'),
    (n.AutoKalmanForecaster, {},
     '{"model":"auto_kalman","selected_params":null,"validation_scores":[],"validation_window":null}'),
    (n.AutoKalmanForecaster, {"validation_window": 3},
     '{"model":"auto_kalman","selected_params":null,"validation_scores":[],"validation_window":3}'),
    (n.AutoLocalLevelKalmanForecaster, {},
     '{"model":"auto_local_level_kalman","selected_params":null,"validation_scores":[],"validation_window":null}'),
    (n.KalmanForecaster, {"trend_process_variance": 0.0}, PREFIX + "trend_process_variance must be positive and finite"),
    (n.KalmanForecaster, {"level_process_variance": 0.0, "trend_process_variance": 0.0},
     PREFIX + "level_process_variance must be positive and finite"),
    (n.KalmanForecaster, {"observation_variance": math.inf}, PREFIX + "observation_variance must be positive and finite"),
    (n.LocalLevelKalmanForecaster, {"level_process_variance": -0.0, "observation_variance": math.nan},
     PREFIX + "level_process_variance must be positive and finite"),
    (n.LocalLevelKalmanForecaster, {"observation_variance": -1.0}, PREFIX + "observation_variance must be positive and finite"),
    (n.AutoKalmanForecaster, {"trend_process_variance_grid": []},
     PREFIX + "auto_kalman trend_process_variance_grid must not be empty"),
    (n.AutoKalmanForecaster, {"level_process_variance_grid": [0.1, -1.0]},
     PREFIX + "auto_kalman level_process_variance_grid values must be positive finite numbers"),
    (n.AutoKalmanForecaster, {"observation_variance_grid": [math.nan]},
     PREFIX + "auto_kalman observation_variance_grid values must be positive finite numbers"),
    (n.AutoKalmanForecaster, {"validation_window": 0}, PREFIX + "auto_kalman validation_window must be positive when provided"),
    (n.AutoKalmanForecaster, {"observation_variance_grid": [], "validation_window": 0},
     PREFIX + "auto_kalman observation_variance_grid must not be empty"),
    (n.AutoLocalLevelKalmanForecaster, {"observation_variance_grid": []},
     PREFIX + "auto_kalman observation_variance_grid must not be empty"),
    (n.AutoLocalLevelKalmanForecaster, {"validation_window": 0},
     PREFIX + "auto_local_level_kalman validation_window must be positive when provided"),
])
def test_kalman_constructors(cls, kwargs, result):
    if result.startswith(PREFIX):
        raises(ValueError, result, cls, **kwargs)
    else:
        assert cls(**kwargs).metadata_json() == result


@pytest.mark.parametrize("cls,kwargs,error,argument", [
    (n.KalmanForecaster, {"level_process_variance": None}, TypeError, "level_process_variance"),
    (n.KalmanForecaster, {"observation_variance": "1", "level_process_variance": 0.0}, TypeError,
     "observation_variance"),
    (n.LocalLevelKalmanForecaster, {"observation_variance": None}, TypeError, "observation_variance"),
    (n.AutoKalmanForecaster, {"level_process_variance_grid": "0.1"}, TypeError, "level_process_variance_grid"),
    (n.AutoKalmanForecaster, {"trend_process_variance_grid": 0.1}, TypeError, "trend_process_variance_grid"),
    (n.AutoKalmanForecaster, {"validation_window": 1.0, "level_process_variance_grid": []}, TypeError,
     "validation_window"),
    (n.AutoLocalLevelKalmanForecaster, {"observation_variance_grid": ["a"]}, TypeError, "observation_variance_grid"),
    (n.AutoKalmanForecaster, {"validation_window": -1}, OverflowError, None),
])
def test_kalman_conversions(cls, kwargs, error, argument):
    with pytest.raises(error, match=f"^argument '{argument}': " if argument else None):
        cls(**kwargs)


def test_auto_kalman_scores_and_selection(panel):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    m = n.AutoKalmanForecaster()
    m.fit(f)
    meta = json.loads(m.metadata_json())
    scores = meta["validation_scores"]
    assert len(scores) == 64
    key = ("level_process_variance", "observation_variance", "trend_process_variance")
    levels, trends, obs = [0.001, 0.01, 0.05, 0.1], [0.0001, 0.001, 0.005, 0.01], [0.1, 0.5, 1.0, 2.0]
    # Level grid outermost, observation grid innermost.
    assert [(s[key[0]], s[key[2]], s[key[1]]) for s in scores] == [(a, b, c) for a in levels for b in trends
                                                                  for c in obs]
    chosen = meta["selected_params"]
    assert tuple(chosen[k] for k in key) in {tuple(s[k] for k in key) for s in scores}
    fixed = n.KalmanForecaster(**chosen)
    fixed.fit(f)
    assert [p[4] for p in m.predict(6).predictions()] == [p[4] for p in fixed.predict(6).predictions()]
    # A tuple grid with repeats is kept as given; the repeats are scored again.
    ll = n.AutoLocalLevelKalmanForecaster((0.05, 0.05), [1.0], validation_window=5)
    ll.fit(f)
    meta = json.loads(ll.metadata_json())
    assert [set(s) for s in meta["validation_scores"]] == [
        {"level_process_variance", "mse", "negative_log_likelihood", "observation_variance"}] * 2
    assert meta["validation_scores"][0] == meta["validation_scores"][1]
    assert meta["selected_params"] == {"level_process_variance": 0.05, "observation_variance": 1.0}
    assert meta["validation_window"] == 5


def test_kalman_fit_refusals(panel):
    short = n.ForecastFrame(panel_rows({"a": [1.0, 2.0], "b": [3.0]}), "daily")
    raises(ValueError, PREFIX + "series b requires at least two rows for local-linear kalman forecasting",
           n.KalmanForecaster().fit, short)
    four = n.ForecastFrame(panel_rows({"a": [1.0, 2.0, 3.0, 4.0]}), "daily")
    raises(ValueError, PREFIX + "series a has 4 rows, so auto_kalman validation_window must be <= 2; got 3",
           n.AutoKalmanForecaster(validation_window=3).fit, four)
    two = n.ForecastFrame(panel_rows({"a": [1.0, 2.0]}), "daily")
    raises(ValueError, PREFIX + "series a has 2 rows; auto_kalman requires at least 3 rows for 2 training "
           "observations and a real holdout", n.AutoKalmanForecaster(validation_window=3).fit, two)
    for cls, model in ((n.KalmanForecaster, "kalman"), (n.AutoLocalLevelKalmanForecaster, "auto_local_level_kalman")):
        missing = n.ForecastFrame([("a", t, v) for t, v in zip(days("2024-01-01", 4), [1.0, math.nan, 2.0, 3.0])],
                                  "daily", allow_missing_targets=True)
        raises(ValueError, PREFIX + f"{model} requires observed finite targets; drop missing target rows or use a "
               "model that supports allow_missing_targets", cls().fit, missing)
        irregular = n.ForecastFrame(panel_rows({"a": [1.0, 2.0, 3.0, 4.0]}), "daily", allow_irregular=True)
        raises(ValueError, PREFIX + f"{model} requires a regular ForecastFrame; use a regularized frame or a model "
               "that supports irregular history", cls().fit, irregular)


# ---- every class: predict refusals, failed fits, the core's forecasts -----------------------

HORIZON_FIRST = [PREFIX + "forecast horizon must be positive", PREFIX + "forecaster must be fitted before predict"]
FITTED_FIRST = [PREFIX + "forecaster must be fitted before predict"] * 2

CLASSES = [
    # class, core kind, constructor arguments, refusal order of predict(0) and predict(1) when unfitted
    (n.ThetaForecaster, "theta", {}, HORIZON_FIRST),
    (n.OptimizedThetaForecaster, "optimized_theta", {}, FITTED_FIRST),
    (n.ArimaForecaster, "arima", {}, HORIZON_FIRST),
    (n.AutoARIMAForecaster, "auto_arima", {}, FITTED_FIRST),
    (n.KalmanForecaster, "kalman", {}, HORIZON_FIRST),
    (n.LocalLevelKalmanForecaster, "local_level_kalman", {}, HORIZON_FIRST),
    (n.AutoKalmanForecaster, "auto_kalman", {}, FITTED_FIRST),
    (n.AutoLocalLevelKalmanForecaster, "auto_local_level_kalman", {}, FITTED_FIRST),
]


@pytest.mark.parametrize("cls,kind,kwargs,order", CLASSES)
def test_predict_refusals(cls, kind, kwargs, order):
    m = cls(**kwargs)
    for horizon, message in zip((0, 1), order):
        raises(ValueError, message, m.predict, horizon)
    with pytest.raises(OverflowError):
        m.predict(-1)
    with pytest.raises(TypeError, match="^argument 'horizon': "):
        m.predict(1.5)
    with pytest.raises(TypeError, match=f"^argument 'frame': 'ForecastResult' object cannot be converted to "
                                        f"'ForecastFrame'$"):
        m.fit(n.ForecastResult([("a", "2024-01-01", 1, "m", 1.0)]))


@pytest.mark.parametrize("cls,kind,kwargs,order", CLASSES + [
    (n.ThetaForecaster, "seasonal_theta", {"season_length": 7, "seasonality": "multiplicative"}, None)])
def test_forecasts_equal_the_core(panel, cls, kind, kwargs, order):
    import _ostrel_forecast_test as t

    rows = panel_rows(panel)
    m = cls(**kwargs)
    m.fit(n.ForecastFrame(rows, "daily"))
    p = m.predict(9).predictions()
    assert [x[4] for x in p] == t.core_forecast(kind, rows, 9)
    model = json.loads(m.metadata_json())["model"]
    assert [x[:4] for x in p] == [(sid, t_, h, model) for sid in ("a", "b")
                                  for h, t_ in enumerate(days("2024-02-26", 9), 1) for t_ in [t_ + "T00:00:00"]]
    assert all(math.isfinite(x[4]) for x in p)


@pytest.mark.parametrize("cls,kind,kwargs,order", CLASSES)
def test_failed_fit_keeps_the_earlier_fit(panel, cls, kind, kwargs, order):
    m = cls(**kwargs)
    m.fit(n.ForecastFrame(panel_rows(panel), "daily"))
    before, meta = m.predict(4).to_json(), m.metadata_json()
    # A missing target fails every one of these fits.
    bad = n.ForecastFrame([("x", t, v) for t, v in zip(days("2024-01-01", 30), [1.0] * 29 + [math.nan])],
                          "daily", allow_missing_targets=True)
    with pytest.raises(ValueError, match="^invalid input: "):
        m.fit(bad)
    assert m.predict(4).to_json() == before and m.metadata_json() == meta


# ---- backtests -------------------------------------------------------------------------

RUNS = [
    ("run_theta", n.ThetaForecaster, {"theta": 1.5, "alpha": 0.3, "season_length": 7, "seasonality": "additive"}),
    ("run_optimized_theta", n.OptimizedThetaForecaster, {"theta_grid": [1.0, 2.0], "alpha_grid": [0.2, 0.5]}),
    ("run_arima", n.ArimaForecaster, {"p": 2, "d": 1, "q": 1}),
    ("run_auto_arima", n.AutoARIMAForecaster, {"max_p": 2, "max_d": 1, "max_q": 1}),
]


@pytest.mark.parametrize("method,cls,kwargs", RUNS)
def test_runs_equal_a_loop_over_the_folds(panel, method, cls, kwargs):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    splitter = n.RollingOriginSplitter(7, step=7, min_train_size=35)
    b = n.RollingOriginBacktester(splitter, mase_seasonality=7)
    model = cls(**kwargs)
    result = getattr(b, method)(model, f)
    rows = f.rows()
    folds = splitter.split(f)
    assert [x.fold.fold_id for x in result.folds] == [x.fold_id for x in folds] and len(folds) == 3
    for got, fold in zip(result.folds, folds):
        train = [rows[i] for i in fold.train_indices]
        valid = [rows[i] for i in fold.validation_indices]
        own = cls(**kwargs)
        own.fit(n.ForecastFrame(train, "daily"))
        forecast = own.predict(fold.horizon)
        assert [p[4] for p in got.predictions] == [p[4] for p in forecast.predictions()]
        stamps = sorted({r[1] for r in valid})
        actuals = [(s, t, stamps.index(t) + 1, y) for s, t, y in valid]
        want = n.ForecastMetricSet.evaluate(forecast, actuals, [(s, t, 1, y) for s, t, y in train], 7)
        assert got.metrics.to_json() == want.to_json()
    assert result.metrics.mase == pytest.approx(np.mean([x.metrics.mase for x in result.folds]), rel=1e-12)
    # The model is left as it was: still unfitted.
    with pytest.raises(ValueError, match="must be fitted"):
        model.predict(1)


def test_run_refusals(panel):
    b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, min_train_size=28))
    f = n.ForecastFrame(panel_rows(panel), "daily")
    raises(TypeError, "argument 'model': 'ThetaForecaster' object cannot be converted to 'OptimizedThetaForecaster'",
           b.run_optimized_theta, n.ThetaForecaster(), f)
    raises(TypeError, "argument 'model': 'ArimaForecaster' object cannot be converted to 'AutoARIMAForecaster'",
           b.run_auto_arima, n.ArimaForecaster(), f)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        b.run_arima(n.ArimaForecaster(), panel_rows(panel))
    short = n.ForecastFrame(panel_rows({"a": [1.0] * 7}), "daily")
    for method, cls, _ in RUNS:
        raises(ValueError, PREFIX + "rolling-origin split requires more than 7 distinct timestamps for horizon 7, "
               "got 7", getattr(b, method), cls(), short)
    assert [name for name in dir(n.RollingOriginBacktester) if name.startswith("run_")] == sorted(
        ["run_naive", "run_seasonal_naive", "run_theta", "run_optimized_theta", "run_ets", "run_arima",
         "run_auto_arima"] + [name for name in ("run_auto_forecast", "run_ostrel_lag")
                              if hasattr(n.RollingOriginBacktester, name)])


SCRIPT = """
import os
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:THREADS]))
import numpy as np
from ostrel import _native as n
import _ostrel_forecast_test as t
assert t.pool_threads() == THREADS, t.pool_threads()
rng = np.random.default_rng(5)
rows = [(f"s{k:03d}", str(np.datetime64("2024-01-01") + np.timedelta64(i, "D")), float(v))
        for k in range(60) for i, v in enumerate(20 + rng.normal(size=80).cumsum())]
f = n.ForecastFrame(rows, "daily")
out = []
for m in (n.OptimizedThetaForecaster(season_length=7, seasonality="additive"), n.AutoARIMAForecaster(),
          n.AutoKalmanForecaster(), n.AutoLocalLevelKalmanForecaster(), n.AutoStatsBank(7, 10, "owa_proxy")):
    m.fit(f)
    out.append(m.metadata_json() + m.predict(14).to_json())
b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, step=7, min_train_size=60), mase_seasonality=7)
out.append(b.run_auto_arima(n.AutoARIMAForecaster(), f).to_json())
print("".join(out))
"""


@pytest.mark.timeout(1200)  # two children, each allowed 600 s
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs four processors")
def test_tuned_fits_do_not_depend_on_the_pool_size():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    outputs = []
    for threads in (1, 4):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT.replace("THREADS", str(threads)))],
                              env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1] and '"selected_order":{' in outputs[0]


# ---- Croston, SBA, TSB --------------------------------------------------------------------

INTERMITTENT = [(n.CrostonForecaster, "croston"), (n.SbaForecaster, "sba"), (n.TsbForecaster, "tsb")]
DEMAND = {"a": [0.0, 3.0, 0.0, 0.0, 2.0, 0.0, 5.0, 0.0, 0.0, 1.0], "b": [4.0, 0.0, 0.0, 0.0, 6.0, 0.0, 0.0, 2.0]}


@pytest.mark.parametrize("cls,kwargs,result", [
    (n.CrostonForecaster, {}, '{"alpha":0.2,"model":"croston","series_count":null}'),
    (n.SbaForecaster, {}, '{"alpha":0.2,"model":"sba","series_count":null}'),
    (n.TsbForecaster, {}, '{"alpha":0.2,"beta":0.2,"model":"tsb","series_count":null}'),
    (n.CrostonForecaster, {"alpha": 1}, '{"alpha":1.0,"model":"croston","series_count":null}'),
    (n.SbaForecaster, {"alpha": 5e-324}, '{"alpha":5e-324,"model":"sba","series_count":null}'),
    (n.TsbForecaster, {"alpha": 1.0, "beta": 0.5}, '{"alpha":1.0,"beta":0.5,"model":"tsb","series_count":null}'),
    (n.CrostonForecaster, {"alpha": 0.0}, PREFIX + "alpha must be in (0, 1]"),
    (n.CrostonForecaster, {"alpha": -0.0}, PREFIX + "alpha must be in (0, 1]"),
    (n.SbaForecaster, {"alpha": -0.5}, PREFIX + "alpha must be in (0, 1]"),
    (n.SbaForecaster, {"alpha": 1.5}, PREFIX + "alpha must be in (0, 1]"),
    (n.CrostonForecaster, {"alpha": math.nan}, PREFIX + "alpha must be in (0, 1]"),
    (n.CrostonForecaster, {"alpha": math.inf}, PREFIX + "alpha must be in (0, 1]"),
    (n.TsbForecaster, {"alpha": 0.5, "beta": 0.0}, PREFIX + "beta must be in (0, 1]"),
    (n.TsbForecaster, {"alpha": 2.0, "beta": 2.0}, PREFIX + "alpha must be in (0, 1]"),
])
def test_intermittent_constructors(cls, kwargs, result):
    if result.startswith(PREFIX):
        raises(ValueError, result, cls, **kwargs)
    else:
        assert cls(**kwargs).metadata_json() == result


@pytest.mark.parametrize("cls,kwargs,argument", [
    (n.CrostonForecaster, {"alpha": None}, "alpha"),
    (n.SbaForecaster, {"alpha": "0.2"}, "alpha"),
    (n.TsbForecaster, {"beta": None}, "beta"),
    (n.TsbForecaster, {"alpha": None, "beta": "x"}, "alpha"),
    (n.TsbForecaster, {"alpha": 9.0, "beta": None}, "beta"),  # conversion before the range check
])
def test_intermittent_conversions(cls, kwargs, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        cls(**kwargs)


@pytest.mark.parametrize("cls,model", INTERMITTENT)
def test_intermittent_fit_and_predict(cls, model):
    import _ostrel_forecast_test as t

    m = cls()
    raises(ValueError, PREFIX + "forecast horizon must be positive", m.predict, 0)  # the horizon first
    raises(ValueError, PREFIX + f"{model} forecaster must be fitted", m.predict, 3)
    rows = panel_rows(DEMAND)
    m.fit(n.ForecastFrame(rows, "daily"))
    assert json.loads(m.metadata_json())["series_count"] == 2
    p = m.predict(4).predictions()
    assert [x[:4] for x in p] == [(sid, t_ + "T00:00:00", h, model) for sid, start in (("a", "2024-01-11"),
                                                                                   ("b", "2024-01-09"))
                                  for h, t_ in enumerate(days(start, 4), 1)]
    assert [x[4] for x in p] == t.core_forecast(model, rows, 4)
    # Flat per series, non-negative.
    assert len({x[4] for x in p[:4]}) == 1 and len({x[4] for x in p[4:]}) == 1 and p[0][4] > 0
    before = m.predict(4).to_json()
    stamps = days("2024-01-01", 4)
    for frame, message in [
        (n.ForecastFrame([("a", s, v) for s, v in zip(stamps, [1.0, math.nan, 0.0, 2.0])], "daily",
                         allow_missing_targets=True),
         f"{model} requires observed finite targets; drop missing target rows or use a model that supports "
         "allow_missing_targets"),
        (n.ForecastFrame(panel_rows({"a": [1.0, 0.0, 2.0, 0.0]}), "daily", allow_irregular=True),
         f"{model} requires a regular ForecastFrame; use a regularized frame or a model that supports "
         "irregular history"),
        # Row positions count in the frame's stored order: series b's third row is row 12.
        (n.ForecastFrame(panel_rows({"b": [1.0, 0.0, -2.0], "a": DEMAND["a"]}), "daily"),
         "intermittent demand target at row 12 must be non-negative"),
    ]:
        raises(ValueError, PREFIX + message, m.fit, frame)
        assert m.predict(4).to_json() == before


# ---- AutoStatsBank ------------------------------------------------------------------------


def bank_metadata(bank):
    meta = json.loads(bank.metadata_json())
    assert list(meta) == ["classical_bank", "model", "season_length", "selected_expert"]
    assert meta["model"] == "autostats_bank"
    return meta


@pytest.mark.parametrize("args,kwargs,experts,objective,window", [
    ((7,), {}, 20, "mean_squared_error", None),
    ((1,), {}, 13, "mean_squared_error", None),
    ((0,), {}, 13, "mean_squared_error", None),
    ((12, 4), {}, 20, "mean_squared_error", 4),
    ((7,), {"validation_objective": " MSE "}, 20, "mean_squared_error", None),
    ((7,), {"validation_objective": "Mean-Squared-Error"}, 20, "mean_squared_error", None),
    ((7,), {"validation_objective": "\u3000mean_squared_error\n"}, 20, "mean_squared_error", None),
    ((7,), {"validation_objective": "OWA-Proxy"}, 20, "smape_mase_average", None),
    ((7,), {"validation_objective": "smape_mase_average"}, 20, "smape_mase_average", None),
    ((0,), {"validation_objective": "owa_proxy"}, 13, "smape_mase_average", None),  # MASE season 1
])
def test_bank_constructor(args, kwargs, experts, objective, window):
    meta = bank_metadata(n.AutoStatsBank(*args, **kwargs))
    bank = meta["classical_bank"]
    assert len(bank["experts"]) == experts
    assert (bank["validation_objective"], bank["validation_window"]) == (objective, window)
    assert meta["season_length"] == args[0] and meta["selected_expert"] is None


def test_bank_constructor_refusals():
    unsupported = "unsupported validation_objective {}; expected mean_squared_error or smape_mase_average"
    for kwargs, error, message in [
        ({"validation_objective": "Foo-Bar"}, ValueError, unsupported.format("foo_bar")),
        ({"validation_objective": ""}, ValueError, unsupported.format("")),
        ({"validation_objective": " \t "}, ValueError, unsupported.format("")),
        ({"validation_window": 0}, ValueError, PREFIX + "validation_window must be positive when provided"),
        ({"validation_window": 0, "validation_objective": "x"}, ValueError, unsupported.format("x")),
    ]:
        raises(error, message, n.AutoStatsBank, 7, **kwargs)
    for args, kwargs, argument in [((None,), {}, "season_length"), ((7,), {"validation_objective": None},
                                                                    "validation_objective"),
                                   ((7, 1.0), {}, "validation_window"), ((1.5,), {"validation_objective": 3},
                                                                         "season_length")]:
        with pytest.raises(TypeError, match=f"^argument '{argument}': "):
            n.AutoStatsBank(*args, **kwargs)
    with pytest.raises(OverflowError):
        n.AutoStatsBank(-1)


def test_bank_fit_and_predict(panel):
    import _ostrel_forecast_test as t

    bank = n.AutoStatsBank(7)
    raises(ValueError, PREFIX + "forecast horizon must be positive", bank.predict, 0)  # the horizon first
    raises(ValueError, PREFIX + "forecaster must be fitted before predict", bank.predict, 1)
    rows = panel_rows(panel)
    bank.fit(n.ForecastFrame(rows, "daily"))
    meta = bank_metadata(bank)
    assert meta["selected_expert"] is not None and meta["selected_expert"] == meta["classical_bank"]["selected_expert"]
    p = bank.predict(10).predictions()
    assert {x[3] for x in p} == {"autostats_bank"} and [x[4] for x in p] == t.core_forecast("autostats_bank", rows, 10)
    before = bank.predict(10).to_json()
    stamps = days("2024-01-01", 4)
    for frame, message in [
        (n.ForecastFrame([("a", s, v) for s, v in zip(stamps, [1.0, math.nan, 0.0, 2.0])], "daily",
                         allow_missing_targets=True, allow_irregular=True),
         "autostats_bank requires observed finite targets; drop missing target rows or use a model that supports "
         "allow_missing_targets"),
        (n.ForecastFrame(panel_rows({"a": [1.0, 0.0, 2.0, 0.0]}), "daily", allow_irregular=True),
         "autostats_bank requires a regular ForecastFrame; use a regularized frame or a model that supports "
         "irregular history"),
    ]:
        raises(ValueError, PREFIX + message, bank.fit, frame)
        assert bank.predict(10).to_json() == before and bank_metadata(bank) == meta
    with pytest.raises(ValueError, match="^invalid input: classical expert validation_window must be smaller than "
                                         "every series history; minimum history is 3"):
        n.AutoStatsBank(1, 3).fit(n.ForecastFrame(panel_rows({"a": [1.0, 2.0, 3.0]}), "daily"))
