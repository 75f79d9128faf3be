"""ETSForecaster from Python (construction, fit, forecasts, component paths,
backtests), forecast_evaluate_metrics, and the option-word reading the
option parsers share."""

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
DEFAULT_METADATA = '{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null}'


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
    """Two weekly-seasonal series with a trend and noise, eight weeks long."""
    rng = np.random.default_rng(3)
    t = np.arange(56)
    season = np.array([0.0, 1.0, 3.0, 2.0, -1.0, -3.0, -2.0])
    return {sid: (base + slope * t + season[t % 7] + rng.normal(0, 0.3, t.size)).round(4)
            for sid, base, slope in (("a", 20.0, 0.2), ("b", 5.0, -0.05))}


# ---- construction -----------------------------------------------------------------


@pytest.mark.parametrize("kwargs,metadata", [
    ({}, DEFAULT_METADATA),
    ({"alpha": 1.0, "beta": 0.0}, '{"alpha":1.0,"beta":0.0,"damping_phi":1.0,"gamma":null,"model":"ets",'
                                  '"season_length":null}'),
    ({"alpha": 1, "beta": True}, '{"alpha":1.0,"beta":1.0,"damping_phi":1.0,"gamma":null,"model":"ets",'
                                 '"season_length":null}'),
    ({"gamma": 0.2, "season_length": 7}, '{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":0.2,"model":"ets",'
                                         '"season_length":7}'),
    ({"gamma": 0, "season_length": 2}, '{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":0.0,"model":"ets",'
                                       '"season_length":2}'),
    ({"gamma": None, "season_length": None}, DEFAULT_METADATA),
])
def test_constructor_accepts(kwargs, metadata):
    assert n.ETSForecaster(**kwargs).metadata_json() == metadata


@pytest.mark.parametrize("kwargs,message", [
    ({"alpha": 0.0}, "alpha must be finite and in (0, 1]"),
    ({"alpha": -0.0}, "alpha must be finite and in (0, 1]"),
    ({"alpha": 1.5}, "alpha must be finite and in (0, 1]"),
    ({"alpha": math.nan}, "alpha must be finite and in (0, 1]"),
    ({"beta": -0.1}, "beta must be finite and in [0, 1]"),
    ({"beta": math.inf}, "beta must be finite and in [0, 1]"),
    ({"gamma": 1.5, "season_length": 7}, "gamma must be finite and in [0, 1]"),
    ({"gamma": 0.2, "season_length": 1}, "ETS season_length must be greater than 1"),
    ({"gamma": 0.2, "season_length": 0}, "ETS season_length must be greater than 1"),
    ({"gamma": 0.2}, "ETS gamma requires season_length"),
    ({"season_length": 7}, "ETS season_length requires gamma"),
    ({"season_length": 0}, "ETS season_length requires gamma"),
    # The first failing check is the one reported.
    ({"alpha": 2.0, "gamma": 0.2}, "alpha must be finite and in (0, 1]"),
    ({"beta": 2.0, "gamma": 2.0}, "beta must be finite and in [0, 1]"),
    ({"gamma": math.nan}, "gamma must be finite and in [0, 1]"),
])
def test_constructor_checks_in_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        n.ETSForecaster(**kwargs)
    assert str(info.value) == PREFIX + message


@pytest.mark.parametrize("args,kwargs,error,argument", [
    ((None,), {}, TypeError, "alpha"),
    ((), {"beta": None}, TypeError, "beta"),
    ((), {"alpha": "0.5"}, TypeError, "alpha"),
    ((), {"gamma": "0.2", "season_length": 7}, TypeError, "gamma"),
    ((), {"gamma": 0.2, "season_length": 7.0}, TypeError, "season_length"),
    ((), {"gamma": 0.2, "season_length": "7"}, TypeError, "season_length"),
    # Conversion runs in signature order, before any range check.
    ((5.0, None), {}, TypeError, "beta"),
    ((None,), {"season_length": "x"}, TypeError, "alpha"),
    ((0.0,), {"gamma": [0.1]}, TypeError, "gamma"),
])
def test_constructor_conversions(args, kwargs, error, argument):
    with pytest.raises(error, match=f"^argument '{argument}': "):
        n.ETSForecaster(*args, **kwargs)


def test_constructor_negative_season_and_unknown_arguments():
    with pytest.raises(OverflowError):
        n.ETSForecaster(gamma=0.2, season_length=-1)
    with pytest.raises(TypeError):
        n.ETSForecaster(damping_phi=0.9)
    with pytest.raises(TypeError):
        n.ETSForecaster(0.5, 0.1, None, None, None)


# ---- fit, predict, components ---------------------------------------------------------


def test_forecasts_follow_the_fitted_paths(panel):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    plain, seasonal = n.ETSForecaster(alpha=0.4, beta=0.2), n.ETSForecaster(gamma=0.3, season_length=7)
    before = seasonal.metadata_json()
    plain.fit(f)
    seasonal.fit(f)
    assert seasonal.metadata_json() == before  # the configuration alone
    for model, name in ((plain, "plain"), (seasonal, "seasonal")):
        p = model.predict(10).predictions()
        assert [x[0] for x in p] == ["a"] * 10 + ["b"] * 10
        assert p[0][1:4] == ("2024-02-26T00:00:00", 1, "ets")
        for sid, y in panel.items():
            fitted, resid = model.fitted_values(sid), model.residuals(sid)
            level, trend, season = model.level_values(sid), model.trend_values(sid), model.seasonal_values(sid)
            assert all(len(v) == len(y) for v in (fitted, resid, level, trend, season))
            assert all(type(v) is float for v in fitted)
            # Each row's one-step forecast is the previous state plus the row's seasonal term.
            np.testing.assert_allclose(resid, y - np.array(fitted), rtol=0, atol=1e-12)
            np.testing.assert_allclose(fitted[1:], np.add(level[:-1], trend[:-1]) + season[1:], rtol=1e-12)
            means = [x[4] for x in p if x[0] == sid]
            if name == "plain":
                assert season == [0.0] * len(y)
                np.testing.assert_allclose(means, level[-1] + trend[-1] * np.arange(1, 11), rtol=1e-12)
            else:
                assert any(s != 0.0 for s in season)
            # The forecasts track the series: within a few units of its last fortnight.
            assert abs(np.mean(means[:7]) - np.mean(y[-7:])) < 3.0
    # Reads leave the model as it was.
    assert plain.level_values("a") == plain.level_values("a")


@pytest.mark.parametrize("method,component", [
    ("fitted_values", "fitted values"), ("residuals", "residuals"), ("level_values", "level values"),
    ("trend_values", "trend values"), ("seasonal_values", "seasonal values")])
def test_components_unavailable(panel, method, component):
    m = n.ETSForecaster()
    message = f"ETS {component} are unavailable for series a; fit the model and check the series id"
    with pytest.raises(ValueError) as info:
        getattr(m, method)("a")
    assert str(info.value) == message  # no "invalid input: " prefix
    m.fit(n.ForecastFrame(panel_rows(panel), "daily"))
    for sid in ("c", "A", " a", ""):
        with pytest.raises(ValueError) as info:
            getattr(m, method)(sid)
        assert str(info.value) == message.replace("series a;", f"series {sid};")
    with pytest.raises(TypeError, match="^argument 'series_id': "):
        getattr(m, method)(1)
    assert len(getattr(m, method)(series_id="a")) == 56


def test_single_series_frame_is_read_under_its_id():
    m = n.ETSForecaster()
    m.fit(n.ForecastFrame([("", t, float(i)) for i, t in enumerate(days("2024-01-01", 6))], "daily"))
    assert len(m.level_values("__single__")) == 6
    with pytest.raises(ValueError, match="unavailable for series ;"):
        m.level_values("")


def test_predict_refusals():
    m = n.ETSForecaster()
    cases = [(0, ValueError, PREFIX + "forecast horizon must be positive"),  # the horizon is checked first
             (1, ValueError, PREFIX + "forecaster must be fitted before predict")]
    for horizon, error, message in cases:
        with pytest.raises(error) as info:
            m.predict(horizon)
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        m.predict(-1)
    with pytest.raises(TypeError, match="^argument 'horizon': "):
        m.predict(1.0)
    with pytest.raises(TypeError, match="^argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        m.fit([])


def test_failed_fit_keeps_the_earlier_fit(panel):
    m = n.ETSForecaster(gamma=0.1, season_length=7)
    m.fit(n.ForecastFrame(panel_rows(panel), "daily"))
    before, level = m.predict(5).to_json(), m.level_values("a")
    bad = [
        ({"a": [1.0, 2.0, 3.0]}, "series a requires at least two full seasonal cycles for ETS seasonality"),
        ({"x": list(range(20)), "y": [1.0]}, "series y requires at least two rows for ETS forecasting"),
    ]
    for series, message in bad:
        with pytest.raises(ValueError) as info:
            m.fit(n.ForecastFrame(panel_rows(series), "daily"))
        assert str(info.value) == PREFIX + message
        assert m.predict(5).to_json() == before and m.level_values("a") == level


# ---- backtests ---------------------------------------------------------------------


def test_run_ets_equals_a_loop_over_the_folds(panel):
    f = n.ForecastFrame(panel_rows(panel), "daily")
    splitter = n.RollingOriginSplitter(7, step=5, min_train_size=28)
    b = n.RollingOriginBacktester(splitter, mase_seasonality=7)
    model = n.ETSForecaster(alpha=0.3, beta=0.05, gamma=0.2, season_length=7)
    result = b.run_ets(model, f)
    rows = f.rows()
    folds = splitter.split(f)
    assert [x.fold.fold_id for x in result.folds] == [fold.fold_id for fold in folds] and len(folds) == 5
    for got, fold in zip(result.folds, folds):
        train = [rows[i] for i in fold.train_indices]
        valid = [rows[i] for i in fold.validation_indices]
        own = n.ETSForecaster(alpha=0.3, beta=0.05, gamma=0.2, season_length=7)
        own.fit(n.ForecastFrame(train, "daily"))
        forecast = own.predict(fold.horizon)
        assert [p[4] for p in got.predictions] == [p[4] for p in forecast.predictions()]
        stamps = sorted({r[1] for r in valid})
        actuals = [(s, t, stamps.index(t) + 1, y) for s, t, y in valid]
        want = n.ForecastMetricSet.evaluate(forecast, actuals, [(s, t, 1, y) for s, t, y in train], 7)
        assert got.metrics.to_json() == want.to_json()
    assert result.metrics.mae == pytest.approx(np.mean([x.metrics.mae for x in result.folds]), rel=1e-12)
    # The model takes no part beyond its configuration and is left unfitted.
    with pytest.raises(ValueError, match="forecaster must be fitted"):
        model.predict(1)
    model.fit(n.ForecastFrame(panel_rows({"q": list(range(30))}), "daily"))
    assert b.run_ets(model, f).to_json() == result.to_json()
    assert model.predict(1).predictions()[0][0] == "q"


def test_run_ets_refusals(panel):
    b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, min_train_size=28))
    f = n.ForecastFrame(panel_rows(panel), "daily")
    with pytest.raises(TypeError) as info:
        b.run_ets(n.NaiveForecaster(), f)
    assert str(info.value) == "argument 'model': 'NaiveForecaster' object cannot be converted to 'ETSForecaster'"
    with pytest.raises(TypeError, match="^argument 'frame': "):
        b.run_ets(n.ETSForecaster(), panel_rows(panel))
    short = n.ForecastFrame(panel_rows({"a": [1.0] * 7}), "daily")
    with pytest.raises(ValueError) as info:
        b.run_ets(n.ETSForecaster(), short)
    assert str(info.value) == PREFIX + "rolling-origin split requires more than 7 distinct timestamps for horizon 7, got 7"
    # A fold whose training rows cannot be fitted fails the whole run with the fit's error.
    seasonal = n.ETSForecaster(gamma=0.1, season_length=20)
    with pytest.raises(ValueError, match="^invalid input: series a requires at least two full seasonal cycles"):
        b.run_ets(seasonal, f)


SCRIPT = """
import os
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:THREADS]))
import numpy as np
from ostrel import _native as n
import _ostrel_forecast_test as t
assert t.pool_threads() == THREADS, t.pool_threads()
rng = np.random.default_rng(5)
rows = [(f"s{k:03d}", str(np.datetime64("2024-01-01") + np.timedelta64(i, "D")), float(v))
        for k in range(150) for i, v in enumerate(rng.normal(size=90).cumsum())]
f = n.ForecastFrame(rows, "daily")
m = n.ETSForecaster(alpha=0.3, beta=0.1, gamma=0.2, season_length=7)
m.fit(f)
b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, step=7, min_train_size=50), mase_seasonality=7)
print(m.predict(14).to_json() + repr(m.level_values("s077")) + b.run_ets(m, f).to_json())
"""


@pytest.mark.timeout(600)  # two children, each allowed 300 s
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs four processors")
def test_results_do_not_depend_on_the_pool_size():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    outputs = []
    for threads in (1, 4):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT.replace("THREADS", str(threads)))],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1] and outputs[0].startswith('{\n  "columns": [')


# ---- forecast_evaluate_metrics ---------------------------------------------------------


def test_forecast_evaluate_metrics_equals_numpy_and_evaluate():
    preds = [("a", t, h + 1, "m", v) for h, (t, v) in enumerate(zip(days("2024-01-08", 3), [10.0, 12.0, 9.0]))]
    actual_values = [11.0, 11.0, 6.0]
    actuals = [("a", t, h + 1, v) for h, (t, v) in enumerate(zip(days("2024-01-08", 3), actual_values))]
    train_values = [5.0, 7.0, 6.0, 9.0, 8.0, 10.0, 9.0]
    training = [("a", t, 1, v) for t, v in zip(days("2024-01-01", 7), train_values)]
    r = n.ForecastResult(preds)
    got = n.forecast_evaluate_metrics(r, actuals, training_actuals=training, mase_seasonality=1)
    assert type(got) is n.ForecastMetricSet
    err = np.array([10.0, 12.0, 9.0]) - actual_values
    assert got.mae == pytest.approx(np.mean(np.abs(err)), rel=1e-15)
    assert got.bias == pytest.approx(np.mean(err), rel=1e-15)
    assert got.mase == pytest.approx(np.mean(np.abs(err)) / np.mean(np.abs(np.diff(train_values))), rel=1e-15)
    assert got.to_json() == n.ForecastMetricSet.evaluate(r, actuals, training, 1).to_json()
    plain = n.forecast_evaluate_metrics(r, actuals)
    assert plain.mase is None and plain.mae == got.mae


def test_forecast_evaluate_metrics_refusals():
    r = n.ForecastResult([("a", "2024-01-08", 1, "m", 1.0)])
    ok = [("a", "2024-01-08", 1, 1.0)]
    cases = [
        (([], ok), TypeError, "^argument 'forecast': 'list' object cannot be converted to 'ForecastResult'$"),
        ((r, "abc"), TypeError, "^argument 'actuals': "),
        ((r, [["a", "2024-01-08", 1, 1.0]]), TypeError, "^argument 'actuals': "),
        ((r, ok, "abc"), TypeError, "^argument 'training_actuals': "),
        ((r, ok, None, -1), OverflowError, None),
        ((r, [("a", "soon", 1, 1.0)]), ValueError, "^invalid input: "),
        ((r, ok, [("a", "later", 1, 1.0)]), ValueError, "^invalid input: "),
        ((r, [("a", "2024-01-09", 1, 1.0)]), ValueError, "^invalid input: missing forecast for series a"),
    ]
    for args, error, pattern in cases:
        with pytest.raises(error, match=pattern):
            n.forecast_evaluate_metrics(*args)
    with pytest.raises(ValueError, match="^expected tuple of length 4, but got tuple of length 3$"):
        n.forecast_evaluate_metrics(r, [("a", "2024-01-08", 1)])


# ---- option words -------------------------------------------------------------------


@pytest.mark.parametrize("word,normalised", [
    ("mean_squared_error", "mean_squared_error"),
    (" MSE ", "mse"),
    ("Mean-Squared-Error", "mean_squared_error"),
    ("\u3000\u00a0OWA-Proxy\u2028\t\n", "owa_proxy"),   # Unicode white space at both ends
    ("a b-C", "a b_c"),                                  # inner blanks stay
    ("ÉTÉ-Été", "ÉtÉ_Été"),                              # only ASCII letters are lower-cased
    ("\u200b-x", "\u200b_x"),                            # a zero-width space is not white space
    ("   ", ""),
    ("", ""),
])
def test_option_words(word, normalised):
    import _ostrel_forecast_test as t

    assert t.option_word(word) == normalised
