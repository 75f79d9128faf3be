"""The boosted forecasters from Python: the shared lag and booster keywords,
OstrelLagForecaster (with known future covariates), OstrelDirectForecaster and
RectifiedRecursiveForecaster, WeightedEnsembleForecaster, and the backtester's
run_ostrel_lag."""

import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "
SMALL = dict(n_estimators=15, min_samples_leaf=5)  # fast boosters for behaviour tests


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def frame_of(series, start="2024-01-01", covariates=None):
    rows, covs = [], []
    for sid, values in series.items():
        for i, (t, v) in enumerate(zip(days(start, len(values)), values)):
            rows.append((sid, t, float(v)))
            if covariates is not None:
                covs.append(covariates(sid, i))
    if covariates is None:
        return n.ForecastFrame(rows, "daily")
    return n.ForecastFrame(rows, "daily", row_covariates=covs)


@pytest.fixture(scope="module")
def panel():
    """Three weekly-seasonal daily series, 90 days."""
    rng = np.random.default_rng(11)
    t = np.arange(90)
    return {sid: (base + 3 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.4, t.size)).round(4)
            for sid, base in (("a", 20.0), ("b", 8.0), ("c", 14.0))}


@pytest.fixture(scope="module")
def frame(panel):
    return frame_of(panel)


def means(result):
    return [p[4] for p in result.predictions()]


def lag_config(model):
    return json.loads(model.metadata_json())["lag_config"]


# ---- shared lag and booster keywords ---------------------------------------------


def test_lag_keyword_defaults():
    meta = json.loads(n.OstrelLagForecaster().metadata_json())
    c = meta["lag_config"]
    assert c["lags"] == [1, 7, 14] and c["difference_lags"] == [1, 7, 14]
    for key in ("rolling_mean_windows", "rolling_std_windows", "rolling_min_windows", "rolling_max_windows",
                "rolling_trend_windows"):
        assert c[key] == [7, 28], key
    assert c["partial_rolling_mean_windows"] == [] and c["ewm_alpha_percents"] == []
    assert c["calendar_features"] == ["DayOfWeek", "Month", "Day"]
    assert c["covariate_features"] == [] and c["covariate_indicator_values"] == {}
    assert meta["target_mode"] == "level" and meta["sample_weight_mode"] == "uniform"
    assert meta["model"] == "ostrel_lag" and "training_rows" not in meta
    b = meta["booster_config"]
    assert (b["n_estimators"], b["learning_rate"], b["max_depth"], b["min_samples_leaf"], b["min_gain"],
            b["splitters"]) == (100, 0.05, 4, 20, 1e-8, ["Auto"])
    assert meta["backend"]["requested"] == "cpu" and meta["backend"]["selected"] == "cpu"


@pytest.mark.parametrize("kwargs,expected", [
    # the trend defaults follow the effective lags and mean windows
    (dict(lags=[5]), dict(lags=[5], difference_lags=[5])),
    (dict(lags=[5], trend_features=False), dict(difference_lags=[], rolling_trend_windows=[])),
    (dict(rolling_windows=[], trend_features=True, lags=[1]),
     dict(rolling_mean_windows=[], rolling_trend_windows=[], rolling_std_windows=[7, 28])),
    (dict(lags=[14, 2], difference_lags=[3]), dict(lags=[14, 2], difference_lags=[3])),  # kept as given
    (dict(calendar_features=False, rich_calendar_features=True), dict(calendar_features=[])),
    (dict(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 1, 7, 0]),
     dict(calendar_features=["ElapsedIndex", {"ElapsedPhase": 7}])),
    (dict(rich_calendar_features=True, elapsed_calendar_periods=[12]),
     dict(calendar_features=["DayOfWeek", "Month", "Day", "DayOfWeekSin", "DayOfWeekCos", "MonthSin", "MonthCos",
                             "DaySin", "DayCos", "MonthStart", "MonthMiddle", "MonthEnd", "DayOfYear",
                             "ElapsedIndex", {"ElapsedPhase": 12}])),
    (dict(elapsed_calendar_periods=[12]), dict(calendar_features=["DayOfWeek", "Month", "Day"])),
    (dict(ewm_alpha_percents=(50, 100), covariate_features=["x"], covariate_indicator_values={"x": [1, 2.5]}),
     dict(ewm_alpha_percents=[50, 100], covariate_features=["x"], covariate_indicator_values={"x": [1.0, 2.5]})),
])
def test_lag_keyword_lists(kwargs, expected):
    c = lag_config(n.OstrelLagForecaster(**kwargs))
    for key, value in expected.items():
        assert c[key] == value, key


def test_two_elapsed_phases_reach_the_lag_check():
    # [7, 1, 7, 0, 30] keeps phases 7 and 30; the lag configuration allows one
    with pytest.raises(ValueError, match="^invalid input: at most one elapsed calendar phase period is supported$"):
        n.OstrelLagForecaster(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 1, 7, 0, 30])


@pytest.mark.parametrize("mode,text", [
    ("level", "level"), ("delta", "delta_from_last"), ("delta_from_last", "delta_from_last"),
    ("seasonal_delta_7", "seasonal_delta_7"), ("seasonal_delta_+12", "seasonal_delta_12"),
    ("seasonal_delta:12", "seasonal_delta_12"),
])
def test_target_modes(mode, text):
    assert json.loads(n.OstrelLagForecaster(target_mode=mode).metadata_json())["target_mode"] == text


UNKNOWN_MODE = ("unknown OstrelLagForecaster target_mode {}; expected 'level' or 'delta_from_last' or "
                "'seasonal_delta_<positive season length>'")
SEASON_TEXT = "seasonal_delta target_mode requires a positive integer season length, got {}"


@pytest.mark.parametrize("mode,message", [
    ("Level", UNKNOWN_MODE.format("Level")),
    (" level", UNKNOWN_MODE.format(" level")),
    ("seasonal_delta", UNKNOWN_MODE.format("seasonal_delta")),
    ("seasonal_delta_0", "seasonal_delta target_mode requires a positive season length"),
    ("seasonal_delta_+0", "seasonal_delta target_mode requires a positive season length"),
    ("seasonal_delta_-3", SEASON_TEXT.format("-3")),
    ("seasonal_delta_", SEASON_TEXT.format("")),
    ("seasonal_delta_+", SEASON_TEXT.format("+")),
    ("seasonal_delta_1x", SEASON_TEXT.format("1x")),
    ("seasonal_delta_99999999999999999999", SEASON_TEXT.format("99999999999999999999")),
])
def test_target_mode_refusals(mode, message):
    with pytest.raises(ValueError) as info:
        n.OstrelLagForecaster(target_mode=mode)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs,error,message", [
    # conversions come first, in signature order
    (dict(lags="abc"), TypeError, "^argument 'lags': "),
    (dict(recursive=False, lags="abc"), TypeError, "^argument 'lags': "),
    (dict(recursive=False, backend=None), TypeError, "^argument 'backend': "),
    (dict(calendar_features=None), TypeError, "^argument 'calendar_features': "),
    (dict(covariate_indicator_values=[1]), TypeError, "^argument 'covariate_indicator_values': "),
    (dict(lags=[-1]), OverflowError, None),
    (dict(ewm_alpha_percents=[256]), OverflowError, None),
    # then recursive, the levels, splitters, booster values, target mode, backend, lag lists
    (dict(recursive=False, prediction_interval_levels=[2.0]), ValueError,
     "^OstrelLagForecaster currently supports recursive=true only$"),
    (dict(prediction_interval_levels=[0.8, 1.0], splitters=["nope"]), ValueError,
     "^prediction interval levels must be finite values between 0 and 1$"),
    (dict(splitters=["nope"], n_estimators=0), ValueError, '^unknown splitter "nope"'),
    (dict(n_estimators=0, learning_rate=float("nan")), ValueError, "^n_estimators must be positive$"),
    (dict(learning_rate=float("nan"), min_samples_leaf=0), ValueError, "^learning_rate must be positive and finite$"),
    (dict(min_samples_leaf=0, min_gain=-1.0), ValueError, "^min_samples_leaf must be positive$"),
    (dict(min_gain=float("inf"), target_mode="x"), ValueError, "^min_gain must be finite and non-negative$"),
    (dict(target_mode="x", backend="bogus"), ValueError, "^unknown OstrelLagForecaster target_mode x;"),
    (dict(backend="bogus", lags=[0]), ValueError, "^invalid input: unknown compute backend bogus; expected auto, cpu"),
    (dict(lags=[0]), ValueError, "^invalid input: target lags must be positive$"),
])
def test_lag_constructor_refusal_order(kwargs, error, message):
    with pytest.raises(error, match=message):
        n.OstrelLagForecaster(**kwargs)


@pytest.mark.parametrize("levels", [[0.8, 0.95], [], None])
def test_interval_levels_are_checked_then_dropped(levels, frame):
    m = n.OstrelLagForecaster(prediction_interval_levels=levels, lags=[1, 7], **SMALL)
    m.fit(frame)
    assert m.predict(2).columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]
    for bad in ([0.8, 1.0], [0.0], [float("nan")]):
        with pytest.raises(ValueError, match="^prediction interval levels must be finite values between 0 and 1$"):
            n.OstrelLagForecaster(prediction_interval_levels=bad)


def test_max_depth_zero_passes():
    assert json.loads(n.OstrelLagForecaster(max_depth=0).metadata_json())["booster_config"]["max_depth"] == 0


# ---- OstrelLagForecaster ---------------------------------------------------------------


def test_lag_fit_predict_and_refusals(frame, panel):
    m = n.OstrelLagForecaster(lags=[1, 7], rolling_windows=[7], **SMALL)
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)  # before the fitted check
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        m.predict(2)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        m.fit([1, 2])
    with pytest.raises(TypeError, match="^argument 'horizon': "):
        m.predict("2")
    m.fit(frame)
    r = m.predict(4)
    preds = r.predictions()
    assert [(p[0], p[2], p[3]) for p in preds] == [(s, h, "ostrel_lag") for s in "abc" for h in range(1, 5)]
    assert preds[0][1] == "2024-03-31T00:00:00"
    assert all(np.isfinite(means(r)))
    meta = json.loads(m.metadata_json())
    assert meta["series_count"] == 3 and meta["training_rows"] > 0 and "native_model_metadata" in meta
    # a failed fit keeps the earlier one
    with pytest.raises(ValueError, match="^invalid input: "):
        m.fit(frame_of({"a": [1.0, 2.0, 3.0]}))
    assert means(m.predict(4)) == means(r)


def test_lag_known_future_covariates(panel):
    def promo(sid, i):
        return {"promo": float(i % 5 == 0)}

    base = {s: v + 4 * np.array([i % 5 == 0 for i in range(len(v))]) for s, v in panel.items()}
    train = frame_of({s: v[:80] for s, v in base.items()}, covariates=promo)
    m = n.OstrelLagForecaster(lags=[1, 7], covariate_features=["promo"], calendar_features=False, **SMALL)
    m.fit(train)
    future_days = {s: np.zeros(3) for s in panel}  # targets of the future frame are not used
    on = frame_of(future_days, start="2024-03-21", covariates=lambda s, i: {"promo": 1.0})
    off = frame_of(future_days, start="2024-03-21", covariates=lambda s, i: {"promo": 0.0})
    with_on, with_off = m.predict_with_known_future(3, on), m.predict_with_known_future(3, off)
    assert [p[:4] for p in with_on.predictions()] == [p[:4] for p in with_off.predictions()]
    assert np.mean(np.array(means(with_on)) - np.array(means(with_off))) > 1.0  # the promotion lifts the forecast
    with pytest.raises(TypeError, match="^argument 'frame': "):
        m.predict_with_known_future(3, None)
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict_with_known_future(0, on)
    # A frame that misses a (series, step) of the horizon is refused, naming
    # the first missing pair, instead of carrying the last covariates on.
    three = {s: np.zeros(3) for s in panel}
    for frame, missing in [
        (frame_of({s: np.zeros(2) for s in panel}, start="2024-03-21", covariates=promo), "a at 2024-03-23 00:00:00 (step 3 of 3)"),
        (frame_of({s: v for s, v in three.items() if s != "b"}, start="2024-03-21", covariates=promo),
         "b at 2024-03-21 00:00:00 (step 1 of 3)"),
        (frame_of(three, start="2024-04-21", covariates=promo), "a at 2024-03-21 00:00:00 (step 1 of 3)"),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape(f"invalid input: known future frame has no row for series {missing}") + "$"):
            m.predict_with_known_future(3, frame)


def test_lag_concurrent_use_is_refused(frame):
    m = n.OstrelLagForecaster(lags=[1, 7], n_estimators=300, min_samples_leaf=5)
    errors = []
    th = threading.Thread(target=lambda: m.fit(frame))
    th.start()
    try:
        for _ in range(2000):
            try:
                m.metadata_json()
            except RuntimeError as e:
                errors.append(str(e))
                break
    finally:
        th.join()
    assert errors in ([], ["Already mutably borrowed"])


# ---- direct and rectified-recursive ------------------------------------------------

DIRECT_CLASSES = [(n.OstrelDirectForecaster, "ostrel_direct", "direct forecaster"),
                  (n.RectifiedRecursiveForecaster, "ostrel_rectified_recursive", "rectified recursive forecaster")]


@pytest.mark.parametrize("cls,model,_", DIRECT_CLASSES)
def test_direct_defaults(cls, model, _):
    meta = json.loads(cls().metadata_json())
    assert meta["model"] == model
    assert meta["lag_config"]["lags"] == [1] and meta["lag_config"]["rolling_mean_windows"] == []
    b = meta["booster_config"]
    assert (b["n_estimators"], b["learning_rate"], b["max_depth"], b["min_samples_leaf"]) == (100, 0.05, 4, 20)
    assert meta["backend"]["requested"] == "cpu"
    assert not {"fitted_horizon", "training_rows_by_horizon", "validation_window"} & set(meta)


@pytest.mark.parametrize("cls", [c for c, _, _ in DIRECT_CLASSES])
@pytest.mark.parametrize("kwargs,error,message", [
    (dict(fit_horizon=None), TypeError, "^argument 'fit_horizon': "),
    (dict(backend=None), TypeError, "^argument 'backend': "),
    (dict(lags="abc"), TypeError, "^argument 'lags': "),
    (dict(rolling_windows="7"), TypeError, "^argument 'rolling_windows': "),
    (dict(fit_horizon=-1), OverflowError, None),
    (dict(fit_horizon=0, backend="bogus", lags=[0]), ValueError, "^fit_horizon must be positive$"),
    (dict(learning_rate=float("nan"), backend="bogus"), ValueError, "^learning_rate must be positive and finite$"),
    (dict(n_estimators=0), ValueError, "^n_estimators must be positive$"),
    (dict(min_samples_leaf=0), ValueError, "^min_samples_leaf must be positive$"),
    (dict(backend="bogus"), ValueError, "^invalid input: unknown compute backend bogus"),
    (dict(lags=[]), ValueError, "^invalid input: lag feature config must contain at least one feature$"),
    (dict(lags=[0]), ValueError, "^invalid input: target lags must be positive$"),
    (dict(lags=[1], rolling_windows=[0]), ValueError, "^invalid input: rolling mean windows must be positive$"),
])
def test_direct_constructor_refusals(cls, kwargs, error, message):
    with pytest.raises(error, match=message):
        cls(**kwargs)


@pytest.mark.parametrize("cls,model,too_long", DIRECT_CLASSES)
def test_direct_fit_predict_refit(cls, model, too_long, frame):
    assert cls(lags=[], rolling_windows=[7]).metadata_json()  # windows alone are a feature
    m = cls(2, [1, 7], None, 15, None, None, 5)  # positional
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        m.predict(1)
    m.fit(frame)
    r = m.predict(2)
    assert {p[3] for p in r.predictions()} == {model} and len(r.predictions()) == 6
    assert json.loads(m.metadata_json())["fitted_horizon"] == 2
    with pytest.raises(ValueError) as info:
        m.predict(3)
    assert str(info.value) == f"{PREFIX}{too_long} was fitted for 2 horizons but 3 were requested"
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)
    # a failed refit keeps the fit and the stored horizon
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.refit_horizon(frame, 0)
    with pytest.raises(ValueError, match="^invalid input: "):
        m.refit_horizon(frame_of({"a": [1.0, 2.0]}), 5)
    assert means(m.predict(2)) == means(r)
    m.fit(frame)
    assert json.loads(m.metadata_json())["fitted_horizon"] == 2
    # refit_horizon(5) then fit trains five steps
    m.refit_horizon(frame, 5)
    m.fit(frame)
    meta = json.loads(m.metadata_json())
    assert meta["fitted_horizon"] == 5 and len(meta["training_rows_by_horizon"]) == 5
    assert len(m.predict(5).predictions()) == 15
    if cls is n.RectifiedRecursiveForecaster:
        assert "validation_window" in meta


# ---- weighted ensemble -----------------------------------------------------------------


def test_ensemble_combines_by_normalised_weight(frame):
    a, b = n.NaiveForecaster(), n.SeasonalNaiveForecaster(7)
    e = n.WeightedEnsembleForecaster([("a", a, 1.0), ("b", b, 3)])
    assert json.loads(e.metadata_json()) == {
        "backend": {"available": json.loads(e.metadata_json())["backend"]["available"], "requested": "cpu",
                    "selected": "cpu"},
        "model": "weighted_ensemble", "weights": {"a": 0.25, "b": 0.75}}
    e.fit(frame)
    a.fit(frame)
    b.fit(frame)
    got = e.predict(5)
    want = 0.25 * np.array(means(a.predict(5))) + 0.75 * np.array(means(b.predict(5)))
    assert np.max(np.abs(np.array(means(got)) - want)) <= 1e-12
    assert {p[3] for p in got.predictions()} == {"weighted_ensemble"}


def test_ensemble_copies_members(frame, panel):
    lag = n.OstrelLagForecaster(lags=[1, 7], **SMALL)
    lag.fit(frame)
    naive = n.NaiveForecaster()
    naive.fit(frame)
    e = n.WeightedEnsembleForecaster([("lag", lag, 1.0), ("naive", naive, 1.0)])
    before = means(e.predict(3))  # members fitted before joining predict without a fit
    shifted = frame_of({s: v + 100 for s, v in panel.items()})
    naive.fit(shifted)
    lag.fit(shifted)
    assert means(e.predict(3)) == before
    e.fit(shifted)
    assert means(e.predict(3)) != before
    # the caller's objects are untouched by the ensemble's fit
    assert means(naive.predict(1))[0] == pytest.approx(panel["a"][-1] + 100)


def test_ensemble_weights_of_zero(frame):
    e = n.WeightedEnsembleForecaster([("off", n.SeasonalNaiveForecaster(7), 0.0), ("on", n.NaiveForecaster(), 2.0)])
    assert json.loads(e.metadata_json())["weights"] == {"off": 0.0, "on": 1.0}
    e.fit(frame)
    naive = n.NaiveForecaster()
    naive.fit(frame)
    assert means(e.predict(2)) == means(naive.predict(2))


@pytest.mark.parametrize("members,backend,message", [
    ([], "cpu", "weighted ensemble requires at least one member"),
    ([], "bogus", "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    ([("a", "N", 0.0), ("b", "S", 0.0)], "cpu", "weighted ensemble requires at least one positive weight"),
    ([("a", "N", -1.0)], "cpu", "weighted ensemble weights must be finite and non-negative"),
    ([("a", "N", float("nan"))], "cpu", "weighted ensemble weights must be finite and non-negative"),
    ([("", "N", 1.0)], "cpu", "weighted ensemble member names must be non-empty"),
    ([("   ", "N", 1.0)], "cpu", "weighted ensemble member names must be non-empty"),
    ([("a", "N", 1.0), ("a", "S", 1.0)], "cpu", "duplicate weighted ensemble member name 'a'"),
    ([("a", "N", 1e308), ("b", "S", 1e308)], "cpu", None),  # scaled by the largest first: normalises
])
def test_ensemble_core_refusals(members, backend, message):
    made = {"N": n.NaiveForecaster, "S": lambda: n.SeasonalNaiveForecaster(7)}
    args = [(name, made[kind](), w) for name, kind, w in members]
    if message is None:
        assert json.loads(n.WeightedEnsembleForecaster(args, backend).metadata_json())["weights"] == {"a": 0.5, "b": 0.5}
        return
    with pytest.raises(ValueError) as info:
        n.WeightedEnsembleForecaster(args, backend=backend)
    assert str(info.value) == PREFIX + message


def test_ensemble_names_and_negative_zero():
    e = n.WeightedEnsembleForecaster([("a", n.NaiveForecaster(), -0.0), ("a ", n.NaiveForecaster(), 1.0)])
    assert json.loads(e.metadata_json())["weights"] == {"a": 0.0, "a ": 1.0}


@pytest.mark.parametrize("members,error,message", [
    ("abc", TypeError, "^argument 'members': "),
    (5, TypeError, "^argument 'members': 'int' object cannot be converted to 'Sequence'$"),
    ([["a", None, 1.0]], TypeError, "^argument 'members': 'list' object cannot be converted to 'PyTuple'$"),
    ([("a", None)], TypeError,
     r"^argument 'members': expected tuple of length 3, but got tuple of length 2$"),
    ([(1, None, 1.0)], TypeError, "^argument 'members': "),
    ([("a", None, "x")], TypeError, "^argument 'members': "),
    ([("a", None, 1.0)], ValueError, "^WeightedEnsembleForecaster members must be native forecasting models$"),
    ([("a", n.NaiveForecaster(), 1.0), ("b", n.ForecastFrame([("a", "2024-01-01", 1.0)], "daily"), 1.0),
      ("c", 3, 1.0)], ValueError, "^WeightedEnsembleForecaster members must be native forecasting models$"),
])
def test_ensemble_argument_refusals(members, error, message):
    with pytest.raises(error, match=message):
        n.WeightedEnsembleForecaster(members)


@pytest.mark.parametrize("make, name", [
    (lambda: n.ThetaForecaster(), "theta"),
    (lambda: n.OptimizedThetaForecaster(), "optimized_theta"),
    (lambda: n.PiecewiseLinearSeasonalForecaster(), "piecewise_linear_seasonal"),
    (lambda: n.ArimaForecaster(), "arima"),
    (lambda: n.AutoARIMAForecaster(), "auto_arima"),
    (lambda: n.KalmanForecaster(), "kalman"),
])
def test_ensemble_takes_the_statistical_classes(frame, make, name):
    # a lone member of weight 1 forecasts what the member forecasts alone
    member = make()
    e = n.WeightedEnsembleForecaster([(name, member, 1.0)])
    e.fit(frame)
    member.fit(frame)
    assert np.max(np.abs(np.array(means(e.predict(3))) - np.array(means(member.predict(3))))) <= 1e-12


@pytest.mark.parametrize("make, message", [
    (lambda: n.AutoStatsBank(7), "^AutoStatsBank cannot be cloned into WeightedEnsembleForecaster$"),
    (lambda: n.LocalLevelKalmanForecaster(), "^WeightedEnsembleForecaster members must be native forecasting models$"),
    (lambda: n.CrostonForecaster(), "^WeightedEnsembleForecaster members must be native forecasting models$"),
])
def test_ensemble_refuses_the_other_classes(make, message):
    with pytest.raises(ValueError, match=message):
        n.WeightedEnsembleForecaster([("m", make(), 1.0)])


def test_ensemble_refuses_an_ensemble_and_none_backend():
    inner = n.WeightedEnsembleForecaster([("a", n.NaiveForecaster(), 1.0)])
    with pytest.raises(ValueError, match="^WeightedEnsembleForecaster members must be native forecasting models$"):
        n.WeightedEnsembleForecaster([("e", inner, 1.0)])
    with pytest.raises(TypeError, match="^argument 'backend': "):
        n.WeightedEnsembleForecaster([("a", n.NaiveForecaster(), 1.0)], None)


def test_ensemble_fit_is_all_or_nothing(frame, panel):
    # a member that cannot fit the short frame makes the whole fit fail, and
    # the member that could fit keeps its earlier fit
    e = n.WeightedEnsembleForecaster([("naive", n.NaiveForecaster(), 1.0),
                                      ("lag", n.OstrelLagForecaster(lags=[1, 7], **SMALL), 1.0)])
    e.fit(frame)
    before = means(e.predict(2))
    short = frame_of({s: v[:5] + 50 for s, v in panel.items()})
    with pytest.raises(ValueError, match="^invalid input: "):
        e.fit(short)
    assert means(e.predict(2)) == before


def test_ensemble_predict_refusals(frame):
    e = n.WeightedEnsembleForecaster([("a", n.NaiveForecaster(), 1.0)])
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        e.predict(0)
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        e.predict(1)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        e.fit(None)


@pytest.mark.parametrize("cls", [n.OstrelDirectForecaster, n.RectifiedRecursiveForecaster])
def test_ensemble_keeps_member_fit_horizon(cls, frame):
    # fitted before joining, and refitted by the ensemble: every h <= H works
    member = cls(3, [1, 7], **SMALL)
    member.fit(frame)
    e = n.WeightedEnsembleForecaster([("m", member, 1.0)])
    assert len(e.predict(3).predictions()) == 9
    e.fit(frame)
    assert means(e.predict(3)) == means(member.predict(3))
    with pytest.raises(ValueError, match="was fitted for 3 horizons but 4 were requested$"):
        e.predict(4)


def test_busy_member_is_reported_as_busy(frame):
    member = n.OstrelLagForecaster(lags=[1, 7], n_estimators=400, min_samples_leaf=5)
    seen = []
    th = threading.Thread(target=lambda: member.fit(frame))
    th.start()
    try:
        for _ in range(5000):
            try:
                n.WeightedEnsembleForecaster([("m", member, 1.0)])
            except RuntimeError as e:
                seen.append(str(e))
                break
    finally:
        th.join()
    assert seen in ([], ["Already mutably borrowed"])


def test_ensemble_is_bound_to_its_thread(frame):
    made = []
    th = threading.Thread(target=lambda: made.append(n.WeightedEnsembleForecaster([("a", n.NaiveForecaster(), 1.0)])))
    th.start()
    th.join()
    (e,) = made
    for call in (lambda: e.fit(frame), lambda: e.predict(1), e.metadata_json):
        with pytest.raises(RuntimeError, match="^NativeWeightedEnsembleForecaster is unsendable, but sent to another "
                                               "thread$"):
            call()
    del call
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((type(u.exc_value), str(u.exc_value)))
    try:
        del made[:], e
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert seen == [(RuntimeError, "NativeWeightedEnsembleForecaster is unsendable, but is being dropped on another "
                                   "thread")]


def test_foreign_thread_release_keeps_memory_flat(frame):
    """Ensembles made on a worker thread and freed here release their state."""
    def rss_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    fitted = n.OstrelLagForecaster(lags=[1, 7], **SMALL)
    fitted.fit(frame)

    def batch(count):
        made = []
        th = threading.Thread(target=lambda: made.extend(
            n.WeightedEnsembleForecaster([("m", fitted, 1.0)]) for _ in range(count)))
        th.start()
        th.join()
        old = sys.unraisablehook
        sys.unraisablehook = lambda u: None
        try:
            del made[:]
            gc.collect()
        finally:
            sys.unraisablehook = old

    batch(200)
    start = rss_kib()
    for _ in range(5):
        batch(200)
    # 1000 abandoned copies of a fitted lag model would be tens of MiB
    assert rss_kib() - start < 8 * 1024


# ---- backtests and thread counts --------------------------------------------------------


def test_run_ostrel_lag_equals_a_fold_loop(panel, frame):
    model = n.OstrelLagForecaster(lags=[1, 7], **SMALL)
    splitter = n.RollingOriginSplitter(3, step=3, min_train_size=80)
    result = n.RollingOriginBacktester(splitter).run_ostrel_lag(model, frame)
    folds = result.folds
    assert len(folds) == 3
    for k, fold_result in enumerate(folds):
        end = 80 + 3 * k
        m = n.OstrelLagForecaster(lags=[1, 7], **SMALL)
        m.fit(frame_of({s: v[:end] for s, v in panel.items()}))
        want = means(m.predict(3))
        got = [p[4] for p in fold_result.predictions]
        assert got == want
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        model.predict(1)  # the model is untouched
    with pytest.raises(TypeError, match="^argument 'model': "):
        n.RollingOriginBacktester(splitter).run_ostrel_lag(n.NaiveForecaster(), frame)


POOL_SCRIPT = textwrap.dedent("""
    import os, sys, json
    import numpy as np
    os.sched_setaffinity(0, set(range(int(sys.argv[1]))))
    from ostrel import _native as n
    rng = np.random.default_rng(5)
    rows = []
    base = np.datetime64("2024-01-01")
    for s in range(12):
        for i in range(120):
            rows.append((f"s{s}", str(base + np.timedelta64(i, "D")), 10 + s + 3 * np.sin(i) + rng.normal()))
    f = n.ForecastFrame(rows, "daily")
    out = {}
    lag = n.OstrelLagForecaster(lags=[1, 7], n_estimators=20, min_samples_leaf=5)
    direct = n.OstrelDirectForecaster(4, [1, 7], [7], 20, None, None, 5)
    rect = n.RectifiedRecursiveForecaster(4, [1, 7], None, 20, None, None, 5)
    for name, m in (("lag", lag), ("direct", direct), ("rect", rect)):
        m.fit(f)
        out[name] = [p[4].hex() for p in m.predict(4).predictions()]
    e = n.WeightedEnsembleForecaster([("l", lag, 1.0), ("d", direct, 2.0), ("r", rect, 1.0)])
    e.fit(f)
    out["ensemble"] = [p[4].hex() for p in e.predict(4).predictions()]
    print(json.dumps(out))
""")


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs four processors")
def test_forecasts_do_not_depend_on_the_thread_count():
    runs = [subprocess.run([sys.executable, "-c", POOL_SCRIPT, str(k)], capture_output=True, text=True, check=True,
                           env=os.environ) for k in (1, 4)]
    one, four = (json.loads(r.stdout) for r in runs)
    assert one == four
