"""AutoForecastModel from Python: its own keywords (the shared lag and booster
ones are covered with OstrelLagForecaster), fit, predict, metadata, the
thread binding and run_auto_forecast."""

import gc
import json
import sys
import threading

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "
FAST = dict(n_estimators=10, min_samples_leaf=5, max_candidate_count=2, validation_origin_count=1)


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def frame_of(series, start="2024-01-01"):
    rows = []
    for sid, values in series.items():
        rows += [(sid, t, float(v)) for t, v in zip(days(start, len(values)), values)]
    return n.ForecastFrame(rows, "daily")


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(4)
    t = np.arange(100)
    return {sid: (base + 3 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.3, t.size)).round(4)
            for sid, base in (("a", 30.0), ("b", 12.0))}


def means(result):
    return [p[4] for p in result.predictions()]


def test_signature_and_defaults():
    sig = n.AutoForecastModel.__text_signature__
    assert sig.startswith("(lags=None, rolling_windows=None,")
    assert 'season_length=7, validation_window=None, validation_origin_count=2, objective="rmse_wape", ' in sig
    assert sig.endswith('trend_features=True, target_mode="level", backend="cpu")')
    assert sig.count("=") == 36
    meta = json.loads(n.AutoForecastModel().metadata_json())
    assert meta["model"] == "ostrel_auto_forecast" and meta["season_length"] == 7
    assert meta["weights"] is None and meta["validation_scores"] is None


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(season_length=None), TypeError, "^argument 'season_length': "),
    (dict(recursive=False, season_length=0, objective="x"), ValueError,
     "^AutoForecastModel currently supports recursive=true only$"),
    (dict(recursive=False, lags="x"), TypeError, "^argument 'lags': "),
    (dict(n_estimators=0, objective="x"), ValueError, "^n_estimators must be positive$"),
    (dict(target_mode="Level", objective="x"), ValueError, "^unknown OstrelLagForecaster target_mode Level;"),
    (dict(objective="RMSE", season_length=0), ValueError,
     "^invalid input: unknown forecast objective \"RMSE\"; expected 'rmse', 'wape', or 'rmse_wape'$"),
    (dict(season_length=0, validation_window=0), ValueError,
     "^invalid input: auto forecast season_length must be positive$"),
    (dict(validation_window=0), ValueError, "^invalid input: auto forecast validation_window must be positive$"),
    (dict(validation_origin_count=0), ValueError,
     "^invalid input: auto forecast validation_origin_count must be positive$"),
    (dict(max_direct_horizon=0), ValueError, "^invalid input: auto forecast max_direct_horizon must be positive$"),
    (dict(baseline_displacement_gain=1.5), ValueError,
     "^invalid input: auto forecast baseline_displacement_gain must be between 0 and 1$"),
    (dict(hard_winner_relative_gain=float("nan")), ValueError,
     "^invalid input: auto forecast hard_winner_relative_gain must be between 0 and 1$"),
    (dict(min_blend_weight=0.9, max_blend_weight=0.85), ValueError,
     r"^invalid input: auto forecast blend weights must satisfy 0 <= min <= max <= 1$"),
    (dict(max_candidate_count=0), ValueError, "^invalid input: auto forecast max_candidate_count must be positive$"),
])
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        n.AutoForecastModel(**kwargs)


@pytest.mark.parametrize("kwargs", [dict(objective="rmse-wape"), dict(objective="rmse+wape"),
                                    dict(min_blend_weight=0.0, max_blend_weight=1.0), dict(backend="bogus"),
                                    dict(lags=[0])])
def test_constructor_accepts(kwargs):
    n.AutoForecastModel(**kwargs)  # backend and lag lists are first used by a fit


def test_fit_predict_and_failed_refit(panel):
    m = n.AutoForecastModel(lags=[1, 7], rolling_windows=[7], **FAST)
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)
    with pytest.raises(ValueError, match="^invalid input: auto forecast model must be fitted$"):
        m.predict(3)
    m.fit(frame_of(panel))
    r = m.predict(3)
    assert len(r.predictions()) == 6 and all(np.isfinite(means(r)))
    meta = json.loads(m.metadata_json())
    assert meta["weights"] and meta["validation_scores"]
    with pytest.raises(ValueError, match="^invalid input: "):
        m.fit(frame_of({"a": [1.0, 2.0, 3.0]}))
    assert means(m.predict(3)) == means(r)


def test_thread_binding(panel):
    made = []
    th = threading.Thread(target=lambda: made.append(n.AutoForecastModel(**FAST)))
    th.start()
    th.join()
    (m,) = made
    splitter = n.RollingOriginSplitter(7, step=7, min_train_size=80)
    message = "^NativeAutoForecastModel is unsendable, but sent to another thread$"
    for call in (lambda: m.predict(1), m.metadata_json,
                 lambda: n.RollingOriginBacktester(splitter).run_auto_forecast(m, frame_of(panel))):
        with pytest.raises(RuntimeError, match=message):
            call()
    del call
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        del made[:], m
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert seen == ["NativeAutoForecastModel is unsendable, but is being dropped on another thread"]


def test_run_auto_forecast_equals_a_fold_loop(panel):
    frame = frame_of(panel)
    splitter = n.RollingOriginSplitter(5, step=5, min_train_size=90)
    fitted = n.AutoForecastModel(lags=[1, 7], **FAST)
    fitted.fit(frame)
    result = n.RollingOriginBacktester(splitter).run_auto_forecast(fitted, frame)
    unfitted = n.RollingOriginBacktester(splitter).run_auto_forecast(n.AutoForecastModel(lags=[1, 7], **FAST), frame)
    assert [f.predictions for f in result.folds] == [f.predictions for f in unfitted.folds]
    for k, fold in enumerate(result.folds):
        m = n.AutoForecastModel(lags=[1, 7], **FAST)
        m.fit(frame_of({s: v[:90 + 5 * k] for s, v in panel.items()}))
        assert [p[4] for p in fold.predictions] == means(m.predict(5))


def test_not_an_ensemble_member():
    with pytest.raises(ValueError, match="^WeightedEnsembleForecaster members must be native forecasting models$"):
        n.WeightedEnsembleForecaster([("auto", n.AutoForecastModel(), 1.0)])
