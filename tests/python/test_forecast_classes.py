"""Forecast data classes from Python: ForecastFrame, ForecastResult and
ForecastMetricSet (construction, refusals, accessors, JSON round trips and
scores against NumPy references)."""

import json
import math

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def panel_rows(values_by_series, start="2024-01-01"):
    rows = []
    for sid, values in values_by_series.items():
        rows += [(sid, t, float(v)) for t, v in zip(days(start, len(values)), values)]
    return rows


# ---- ForecastFrame -----------------------------------------------------------


def test_frame_sorts_rows_and_reports_them():
    rows = [("b", "2024-01-02", 2.0), ("a", "2024-01-01 00:00", 1), ("b", "2024-01-01", 1.5),
            ("a", "2024-01-02T00:00:00", 3.0)]
    f = n.ForecastFrame(rows, "d", timestamp_col="ds")
    assert f.rows() == [("a", "2024-01-01T00:00:00", 1.0), ("a", "2024-01-02T00:00:00", 3.0),
                        ("b", "2024-01-01T00:00:00", 1.5), ("b", "2024-01-02T00:00:00", 2.0)]
    assert f.series_ids() == ["a", "b"] and f.row_count() == 4 and f.frequency() == "daily"
    meta = json.loads(f.metadata_json())
    assert list(meta) == sorted(meta) and len(meta) == 13
    assert meta["timestamp_col"] == "ds" and meta["is_panel"] is True and meta["n_rows"] == 4
    assert f.metadata_json().startswith('{\n  "allow_irregular": false,')
    assert f.row_covariates() == [{}, {}, {}, {}]
    assert f.rows() is not f.rows()


def test_frame_single_series_and_timestamp_forms():
    f = n.ForecastFrame([("", "2024-01-01T00:00:00+02:00", 1.0), ("", "2023-12-31T23:00:00", 2.0)], "hourly")
    assert f.rows() == [("__single__", "2023-12-31T22:00:00", 1.0), ("__single__", "2023-12-31T23:00:00", 2.0)]
    assert json.loads(f.metadata_json())["is_panel"] is False
    assert json.loads(n.ForecastFrame([("A", "2024-01-01", 1.0)], "daily").metadata_json())["is_panel"] is True


@pytest.mark.parametrize("text,name", [("d", "daily"), ("daily", "daily"), ("H", "hourly"), ("w", "weekly"),
                                       ("week", "weekly")])
def test_frame_frequency_words(text, name):
    assert n.ForecastFrame([("a", "2024-01-01", 1.0)], text).frequency() == name


@pytest.mark.parametrize("text", ["Daily", " daily", "monthly", ""])
def test_frame_frequency_refused_before_rows(text):
    with pytest.raises(ValueError) as info:
        n.ForecastFrame([], text)  # the frequency is read before the (empty) rows
    assert str(info.value).startswith(PREFIX + "unsupported forecast frequency ")
    assert str(info.value).endswith("; expected H, D, or W")


@pytest.mark.parametrize("kwargs,message", [
    (dict(rows=[]), "forecast frame must contain at least one row"),
    (dict(sample_weights=[]), "sample_weights require row_covariates"),
    (dict(row_covariates=[{}]), "row_covariates length must match rows length"),
    (dict(rows=[("a", "2024-01-01", 1.0), ("a", "2024-01-01", 2.0)]),
     "duplicate forecast timestamp 2024-01-01 00:00:00 for series a"),
    (dict(rows=[("a", "2024-01-01", float("nan"))]),
     "forecast targets must be finite unless allow_missing_targets is enabled"),
    (dict(rows=[("a", "2024-01-01", float("inf"))], allow_missing_targets=True),
     "forecast targets must not be infinite"),
    (dict(rows=[("a", "yesterday", 1.0)]), "forecast timestamp yesterday is not parseable"),
    (dict(static_covariates=["x"], historical_covariates=["x"]),
     "forecast covariate columns must belong to only one role"),
])
def test_frame_refusals(kwargs, message):
    kwargs = dict(kwargs)
    rows = kwargs.pop("rows", [("a", "2024-01-01", 1.0), ("a", "2024-01-02", 2.0)])
    with pytest.raises(ValueError) as info:
        n.ForecastFrame(rows, "daily", **kwargs)
    assert str(info.value) == PREFIX + message


def test_frame_irregular_spacing_and_its_flag():
    rows = [("a", "2024-01-01", 1.0), ("a", "2024-01-03", 2.0)]
    with pytest.raises(ValueError) as info:
        n.ForecastFrame(rows, "daily")
    assert str(info.value) == PREFIX + (
        "irregular forecast frequency for series a between 2024-01-01 00:00:00 and 2024-01-03 00:00:00; "
        "expected 86400 seconds and 0 nanoseconds, observed 172800 seconds and 0 nanoseconds")
    assert n.ForecastFrame(rows, "daily", allow_irregular=True).row_count() == 2


@pytest.mark.parametrize("kwargs,argument", [
    (dict(rows=[["a", "2024-01-01", 1.0]]), "rows"),
    (dict(rows=[{"a": 1}]), "rows"),
    (dict(rows="abc"), "rows"),
    (dict(frequency=None), "frequency"),
    (dict(static_covariates="x"), "static_covariates"),
    (dict(allow_irregular=1), "allow_irregular"),
    (dict(allow_irregular=None), "allow_irregular"),
    (dict(sample_weights="1"), "sample_weights"),
])
def test_frame_argument_types(kwargs, argument):
    args = dict(rows=[("a", "2024-01-01", 1.0)], frequency="daily")
    args.update(kwargs)
    with pytest.raises(TypeError) as info:
        n.ForecastFrame(**args)
    assert str(info.value).startswith(f"argument '{argument}': ")


def test_frame_wrong_tuple_length():
    with pytest.raises(ValueError) as info:
        n.ForecastFrame([("a", "2024-01-01")], "daily")
    assert str(info.value) == "expected tuple of length 3, but got tuple of length 2"


def test_frame_numpy_bool_flag_and_missing_targets():
    f = n.ForecastFrame([("a", "2024-01-01", float("nan")), ("a", "2024-01-02", 1.0)], "daily",
                        allow_missing_targets=np.bool_(True))
    assert math.isnan(f.rows()[0][2])


def test_frame_weighted_rows_merge():
    rows = [("a", "2024-01-01", 10.0), ("a", "2024-01-01", 20.0), ("a", "2024-01-02", 5.0)]
    covs = [{"x": 1.0, "w": 9.0}, {"x": 3.0}, {"w": 2.0}]
    f = n.ForecastFrame(rows, "daily", row_covariates=covs, sample_weights=[1.0, 3.0, 2.0], sample_weight_col="w")
    assert f.row_count() == 2
    assert f.rows()[0] == ("a", "2024-01-01T00:00:00", 17.5)
    # x: (1*1 + 3*3) / 4; w carries the group's total weight.
    assert f.row_covariates() == [{"w": 4.0, "x": 2.5}, {"w": 2.0}]
    assert list(f.row_covariates()[0]) == ["w", "x"]
    with pytest.raises(ValueError, match="duplicate forecast timestamp"):
        n.ForecastFrame(rows, "daily")
    with pytest.raises(ValueError, match=PREFIX + "forecast sample weights must be positive finite values"):
        n.ForecastFrame(rows, "daily", row_covariates=covs, sample_weights=[1.0, 0.0, 1.0])
    # sample_weight_col alone changes nothing and is reported nowhere.
    g = n.ForecastFrame(rows[2:], "daily", sample_weight_col="w")
    assert '"w"' not in g.metadata_json() and g.row_covariates() == [{}]


# ---- ForecastResult -----------------------------------------------------------


def test_result_sorts_and_round_trips():
    preds = [("b", "2024-01-02", 1, "m2", 4.0), ("a", "2024-01-03", 2, "z", 1.0), ("a", "2024-01-03", 2, "m", 2.0),
             ("a", "2024-01-02 00:00:00", 1, "m", 3)]
    r = n.ForecastResult(preds)
    assert r.predictions() == [("a", "2024-01-02T00:00:00", 1, "m", 3.0), ("a", "2024-01-03T00:00:00", 2, "m", 2.0),
                               ("a", "2024-01-03T00:00:00", 2, "z", 1.0), ("b", "2024-01-02T00:00:00", 1, "m2", 4.0)]
    assert r.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]
    back = n.ForecastResult.from_json(r.to_json())
    assert back.predictions() == r.predictions() and back.columns() == r.columns()
    assert r.to_json().startswith('{\n  "columns": [')


def test_result_sub_second_timestamp_written_in_seconds():
    r = n.ForecastResult([("a", "2024-01-01T00:00:00.250+00:00", 1, "m", 1.0)])
    assert r.predictions()[0][1] == "2024-01-01T00:00:00"


@pytest.mark.parametrize("preds,message", [
    ([], "forecast result must contain at least one prediction"),
    ([("a", "2024-01-01", 0, "m", 1.0)], "forecast horizon values must be positive"),
    ([("a", "2024-01-01", 1, "m", float("nan"))], "forecast means must be finite"),
    ([("a", "2024-01-01", 1, "m", 1.0)] * 2,
     "duplicate forecast prediction for series a, timestamp 2024-01-01 00:00:00, horizon 1, model m"),
    ([("a", "", 1, "m", 1.0)], "forecast timestamp must not be empty"),
])
def test_result_refusals(preds, message):
    with pytest.raises(ValueError) as info:
        n.ForecastResult(preds)
    assert str(info.value) == PREFIX + message


def test_result_conversion_errors_and_json_errors():
    with pytest.raises(OverflowError):
        n.ForecastResult([("a", "2024-01-01", -1, "m", 1.0)])
    with pytest.raises(TypeError, match="^argument 'predictions': "):
        n.ForecastResult([["a", "2024-01-01", 1, "m", 1.0]])
    with pytest.raises(TypeError, match="^argument 'predictions': "):
        n.ForecastResult([("a", "2024-01-01", "1", "m", 1.0)])
    with pytest.raises(ValueError, match="^serialization error: "):
        n.ForecastResult.from_json("not json")
    with pytest.raises(ValueError, match="^invalid input: forecast JSON missing series_id"):
        n.ForecastResult.from_json('{"columns": [], "records": [{}]}')


# ---- ForecastMetricSet ---------------------------------------------------------


def test_metric_set_constructor_and_properties():
    m = n.ForecastMetricSet()
    assert (m.mae, m.rmse, m.normalized_rmse, m.wape, m.smape, m.bias, m.mase) == (0.0,) * 6 + (None,)
    assert json.loads(m.to_json()) == {"mae": 0.0, "rmse": 0.0, "normalized_rmse": 0.0, "wape": 0.0, "smape": 0.0,
                                       "bias": 0.0, "mase": None}
    assert list(json.loads(m.to_json())) == ["mae", "rmse", "normalized_rmse", "wape", "smape", "bias", "mase"]
    odd = n.ForecastMetricSet(mae=float("nan"), wape=-1.0, mase=2)
    assert math.isnan(odd.mae) and odd.wape == -1.0 and odd.mase == 2.0
    with pytest.raises(AttributeError):
        m.mae = 1.0
    with pytest.raises(TypeError, match="^argument 'rmse': "):
        n.ForecastMetricSet(rmse=None)


def numpy_metrics(f, a, train=None, m=None):
    f, a = np.asarray(f, float), np.asarray(a, float)
    e = f - a
    rmse = math.sqrt(np.mean(e ** 2))
    denom = np.abs(f) + np.abs(a)
    keep = denom > 0
    out = dict(mae=np.mean(np.abs(e)), rmse=rmse, normalized_rmse=rmse / np.mean(np.abs(a)),
               wape=np.sum(np.abs(e)) / np.sum(np.abs(a)), smape=np.mean(2 * np.abs(e[keep]) / denom[keep]),
               bias=np.mean(e))
    if m is not None:
        diffs = np.concatenate([np.abs(np.asarray(s[m:]) - np.asarray(s[:-m])) for s in train if len(s) > m])
        out["mase"] = out["mae"] / np.mean(diffs)
    return out


def test_evaluate_matches_numpy():
    rng = np.random.default_rng(5)
    hist = {s: rng.normal(10, 3, size=20) for s in "ab"}
    future = {s: rng.normal(10, 3, size=4) for s in "ab"}
    fc = {s: future[s] + rng.normal(0, 1, size=4) for s in "ab"}
    ts = days("2024-01-21", 4)
    preds = [(s, ts[h], h + 1, "m", float(fc[s][h])) for s in "ab" for h in range(4)]
    actuals = [(s, ts[h], h + 1, float(future[s][h])) for s in "ab" for h in range(4)]
    training = [(s, t, 1, float(v)) for s in "ab" for t, v in zip(days("2024-01-01", 20), hist[s])]
    got = n.ForecastMetricSet.evaluate(n.ForecastResult(preds), actuals, training, mase_seasonality=7)
    want = numpy_metrics([p[4] for p in preds], [x[3] for x in actuals], [hist["a"], hist["b"]], 7)
    for name, value in want.items():
        assert getattr(got, name) == pytest.approx(value, rel=1e-12), name
    # No seasonality: no mase, even with training values.
    assert n.ForecastMetricSet.evaluate(n.ForecastResult(preds), actuals, training).mase is None


@pytest.mark.parametrize("preds,actuals,training,m,message", [
    ([("a", "2024-01-01", 1, "m", 1.0)], [], None, None, "forecast metrics require at least one actual value"),
    ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 1, float("nan"))], None, None,
     "actual forecast values must be finite"),
    ([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-01", 1, "z", 1.0)], [("a", "2024-01-01", 1, 1.0)], None,
     None, "duplicate forecast for series a, timestamp 2024-01-01 00:00:00, horizon 1"),
    ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-02", 1, 1.0)], None, None,
     "missing forecast for series a, timestamp 2024-01-02 00:00:00, horizon 1"),
    ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 1, 1.0)], None, 1, "MASE requires training actuals"),
    ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 1, 1.0)], [("a", "2023-12-31", 1, 1.0)], 0,
     "MASE seasonality must be positive"),
    ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 1, 1.0)], [("a", "2023-12-31", 1, 1.0)], 1,
     "MASE requires more training rows than the seasonality"),
])
def test_evaluate_refusals(preds, actuals, training, m, message):
    with pytest.raises(ValueError) as info:
        n.ForecastMetricSet.evaluate(n.ForecastResult(preds), actuals, training, m)
    assert str(info.value) == PREFIX + message


def test_evaluate_argument_checks():
    r = n.ForecastResult([("a", "2024-01-01", 1, "m", 1.0)])
    with pytest.raises(TypeError, match="^argument 'forecast': 'list' object cannot be converted to 'ForecastResult'"):
        n.ForecastMetricSet.evaluate([], [("a", "2024-01-01", 1, 1.0)])
    with pytest.raises(TypeError, match="^argument 'training_actuals': "):
        n.ForecastMetricSet.evaluate(r, [("a", "2024-01-01", 1, 1.0)], "abc")
    with pytest.raises(OverflowError):
        n.ForecastMetricSet.evaluate(r, [("a", "2024-01-01", 1, 1.0)], None, -1)
    # A bad training timestamp fails even without a seasonality.
    with pytest.raises(ValueError, match="forecast timestamp soon is not parseable"):
        n.ForecastMetricSet.evaluate(r, [("a", "2024-01-01", 1, 1.0)], [("a", "soon", 1, 1.0)])
