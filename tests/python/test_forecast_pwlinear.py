"""PiecewiseLinearSeasonalForecaster from Python: the 49 constructor options
(defaults, words, value kinds, tuples, dict orders, the order of refusals),
per-call overrides that never persist, the timestamp routing of predict,
the JSON outputs and the artifact round trip."""

import inspect
import json
import math
import threading

import numpy as np
import pytest

from ostrel import _native as n

P = n.PiecewiseLinearSeasonalForecaster
PREFIX = "invalid input: "
LEVELS = "prediction interval levels must be finite values between 0 and 1"


def core_text(message):
    """The model core writes names in its messages without the double quotes
    the binding's own messages use; compare core messages without them."""
    return message.replace('"', "") if message.startswith(PREFIX) else message


def interval_columns(result):
    return [c for c in result.columns() if c.startswith(("prediction_lower", "prediction_upper"))]


def config(**kwargs):
    return json.loads(P(**kwargs).to_json())["model"]["config"]


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def panel_frame(length=120, ids=("a", "b"), allow_missing=False, missing_at=()):
    rng = np.random.default_rng(4)
    rows = []
    for k, sid in enumerate(ids):
        for i, t in enumerate(days("2023-01-01", length)):
            y = 10.0 + 3 * k + 0.05 * i + 2.0 * math.sin(2 * math.pi * i / 7) + rng.normal(0, 0.3)
            rows.append((sid, t, math.nan if (sid, i) in missing_at else float(y)))
    if allow_missing:
        return n.ForecastFrame(rows, "daily", allow_missing_targets=True)
    return n.ForecastFrame(rows, "daily")


@pytest.fixture(scope="module")
def frame():
    return panel_frame()


@pytest.fixture(scope="module")
def fitted(frame):
    m = P(prediction_interval_levels=[0.8], quantile_levels=[0.1, 0.9], uncertainty_samples=40)
    m.fit(frame)
    return m


# ---- constructor ----

def test_defaults():
    c = config()
    assert (c["growth"], c["component_mode"], c["fit_loss"]) == ("Linear", "Additive", "Squared")
    assert (c["changepoints"], c["changepoint_range"], c["huber_delta"], c["irls_iterations"]) == (25, 1.0, 1.345, 5)
    assert (c["yearly_fourier_order"], c["weekly_fourier_order"], c["daily_fourier_order"]) == (0, 3, 0)
    assert c["auto_yearly_seasonality"] and c["auto_weekly_seasonality"] and c["auto_daily_seasonality"]
    for key in ("changepoint_timestamps", "custom_seasonalities", "events", "extra_regressors", "interval_levels",
                "quantile_levels"):
        assert c[key] == [], key
    for key in ("event_l2_regularization_by_name", "regressor_l2_regularization_by_name", "regressor_modes",
                "extra_regressor_monotonic_constraints", "future_regressors", "future_regressors_by_series",
                "trend_adjustments", "trend_adjustments_by_series"):
        assert c[key] == {}, key
    for key in ("event_mode", "cap", "cap_regressor", "floor_regressor", "yearly_l2_regularization"):
        assert c[key] is None, key
    assert c["uncertainty_samples"] == 0
    assert c["uncertainty_seed"] == 14172296343723622691
    assert c["regressor_standardization"] == "Auto" and c["trend_uncertainty_policy"] == "Laplace"
    assert json.loads(P().to_json())["model"]["fitted"] is None


def test_all_options_by_position_round_trip():
    # Positional arguments land in signature order (49 of them).
    args = ["flat", "multiplicative", 7, 0.9, ["2023-02-01"], 2, 1, 0, False, True, False,
            [("monthly", 30.5, 2, None, None, 0.5)], 0.1, 0.2, 0.3, 0.4, None, 0.6, 0.7, 0.8,
            {"e": 0.9}, {"r": 1.1}, [("e", "2023-03-01", -1, 1)], "additive", ["r"], {"r": "multiplicative"},
            {"r": 1}, "none", {"r": [1.0, 2.0]}, {"a": {"r": [3.0]}}, {2: 1.5}, {"a": {1: 0.5}},
            3, 0.25, 0.5, [0.8], [0.5], 11, "normal", 1.5, 2.5, 99, None, -1.0, None, None, "huber", 2.0, 7]
    assert len(args) == 49
    names = list(inspect.signature(P).parameters)
    assert len(names) == 49
    c = config(**dict(zip(names, args)))
    assert c == json.loads(P(*args).to_json())["model"]["config"]
    assert (c["growth"], c["component_mode"], c["fit_loss"], c["irls_iterations"]) == ("Flat", "Multiplicative", "Huber", 7)
    assert c["custom_seasonalities"] == [{"name": "monthly", "period_days": 30.5, "fourier_order": 2, "mode": None,
                                          "condition_name": None, "l2_regularization": 0.5}]
    assert c["events"] == [{"name": "e", "timestamp": "2023-03-01T00:00:00", "lower_window": -1, "upper_window": 1}]
    assert c["trend_adjustments"] == {"2": 1.5} and c["trend_adjustments_by_series"] == {"a": {"1": 0.5}}
    assert (c["regressor_standardization"], c["trend_uncertainty_policy"], c["uncertainty_seed"]) == ("None", "Normal", 99)
    assert c["floor"] == -1.0 and c["interval_levels"] == [0.8]


@pytest.mark.parametrize("kwargs, key, value", [
    (dict(growth=""), "growth", "Linear"),
    (dict(growth="  LINEAR\t"), "growth", "Linear"),
    (dict(growth="Flat"), "growth", "Flat"),
    (dict(component_mode="Multiplicative"), "component_mode", "Multiplicative"),
    (dict(component_mode=""), "component_mode", "Additive"),
    (dict(fit_loss="Least-Squares"), "fit_loss", "Squared"),
    (dict(fit_loss="L2"), "fit_loss", "Squared"),
    (dict(fit_loss=" ROBUST "), "fit_loss", "Huber"),
    (dict(regressor_standardization="OFF"), "regressor_standardization", "None"),
    (dict(regressor_standardization="false"), "regressor_standardization", "None"),
    (dict(regressor_standardization=""), "regressor_standardization", "Auto"),
    (dict(trend_uncertainty_policy="Gaussian"), "trend_uncertainty_policy", "Normal"),
    (dict(trend_uncertainty_policy=""), "trend_uncertainty_policy", "Laplace"),
    (dict(event_mode=""), "event_mode", "Additive"),
    (dict(event_mode="MULTIPLICATIVE"), "event_mode", "Multiplicative"),
    (dict(event_mode=None), "event_mode", None),
])
def test_words(kwargs, key, value):
    assert config(**kwargs)[key] == value


def test_structured_words_and_dict_orders():
    c = config(custom_seasonalities=[("m", 30.0, 1, "", None, None), ("q", 91.0, 1, None, "on", None)],
               extra_regressors=["z", "a"], regressor_modes={"z": "multiplicative", "a": ""},
               extra_regressor_monotonic_constraints={"z": -1, "a": 1},
               trend_adjustments={10: 1.1, 2: 0.9, 3: 1.0},
               trend_adjustments_by_series={"b": {5: 1.0, 1: 2.0}, "a": {1: 1.0}},
               events=[("launch", "2024-01-01", None, None)])
    # An empty mode word is Additive, None leaves it unset.
    assert [s["mode"] for s in c["custom_seasonalities"]] == ["Additive", None]
    assert c["regressor_modes"] == {"a": "Additive", "z": "Multiplicative"}
    assert list(c["regressor_modes"]) == ["a", "z"]
    assert list(c["extra_regressor_monotonic_constraints"]) == ["a", "z"]
    # Integer keys ascend numerically (10 after 3), string keys in byte order.
    assert list(c["trend_adjustments"]) == ["2", "3", "10"]
    assert list(c["trend_adjustments_by_series"]) == ["a", "b"]
    assert list(c["trend_adjustments_by_series"]["b"]) == ["1", "5"]
    assert c["events"][0]["lower_window"] == 0 and c["events"][0]["upper_window"] == 0
    assert c["extra_regressors"] == ["z", "a"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(growth=" Exp-Smooth "), "growth must be 'linear', 'flat', or 'logistic', got \"exp_smooth\""),
    (dict(component_mode="multi"), "component_mode must be 'additive' or 'multiplicative', got \"multi\""),
    (dict(custom_seasonalities=[("m", 30.0, 1, "bad", None, None)]),
     "component_mode must be 'additive' or 'multiplicative', got \"bad\""),
    (dict(event_mode="sum"), "component_mode must be 'additive' or 'multiplicative', got \"sum\""),
    (dict(extra_regressors=["r"], regressor_modes={"r": "x"}),
     "component_mode must be 'additive' or 'multiplicative', got \"x\""),
    (dict(fit_loss="abs"), "fit_loss must be 'squared' or 'huber', got \"abs\""),
    (dict(regressor_standardization="yes"), "regressor_standardization must be 'auto' or 'none', got \"yes\""),
    (dict(trend_uncertainty_policy="student"), "trend_uncertainty_policy must be 'laplace' or 'normal', got \"student\""),
    (dict(growth='a"b'), "growth must be 'linear', 'flat', or 'logistic', got \"a\\\"b\""),
    (dict(prediction_interval_levels=[1.0]), LEVELS),
    (dict(quantile_levels=[0.0]), LEVELS),
    (dict(quantile_levels=[0.5, math.nan]), LEVELS),
    # Timestamps and the configuration check carry the core prefix.
    (dict(changepoint_timestamps=["soon"]), PREFIX + "forecast timestamp \"soon\" is not parseable"),
    (dict(changepoint_timestamps=[""]), PREFIX + "forecast timestamp must not be empty"),
    (dict(events=[("e", "later", 0, 0)]), PREFIX + "forecast timestamp \"later\" is not parseable"),
    (dict(changepoint_timestamps=["2024-01-01", "2024-01-01 00:00"]), PREFIX + "changepoint_timestamps must be unique"),
    (dict(growth="logistic"), PREFIX + "logistic piecewise seasonal growth requires cap or cap_regressor"),
    (dict(prediction_interval_levels=[0.8, 0.8]), PREFIX + "prediction interval levels must be unique"),
    (dict(quantile_levels=[0.2, 0.2]), PREFIX + "quantile levels must be unique"),
    (dict(huber_delta=0.0), PREFIX + "huber_delta must be a finite positive value"),
    (dict(extra_regressors=["r"], extra_regressor_monotonic_constraints={"r": 2}),
     PREFIX + "extra regressor monotonic constraints must be -1, 0, or 1"),
    (dict(trend_adjustments={0: 1.0}), PREFIX + "trend_adjustments horizon keys must be positive"),
    (dict(changepoint_range=math.nan), PREFIX + "changepoint_range must be finite and in (0, 1]"),
])
def test_value_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        P(**kwargs)
    assert core_text(str(e.value)) == core_text(message)


@pytest.mark.parametrize("kwargs, message_part", [
    (dict(events=[("launch", "2024-01-01", 2, 1)]), "piecewise seasonal event"),
    (dict(extra_regressors=["r"], regressor_modes={"price": "additive"}), "regressor mode"),
])
def test_configuration_check_names(kwargs, message_part):
    with pytest.raises(ValueError) as e:
        P(**kwargs)
    assert str(e.value).startswith(PREFIX + message_part)


@pytest.mark.parametrize("kwargs, exception, name", [
    (dict(auto_yearly_seasonality=1), TypeError, "auto_yearly_seasonality"),
    (dict(growth=None), TypeError, "growth"),
    (dict(changepoints=2.0), TypeError, "changepoints"),
    (dict(changepoint_range=None), TypeError, "changepoint_range"),
    (dict(quantile_levels="0.5"), TypeError, "quantile_levels"),
    (dict(changepoint_timestamps="2024-01-01"), TypeError, "changepoint_timestamps"),
    (dict(extra_regressors="r"), TypeError, "extra_regressors"),
    (dict(future_regressors={"r": "12"}), TypeError, "future_regressors"),
    (dict(future_regressors_by_series={"a": {"r": "12"}}), TypeError, "future_regressors_by_series"),
    (dict(regressor_modes={1: "additive"}), TypeError, "regressor_modes"),
    (dict(trend_adjustments={"1": 1.0}), TypeError, "trend_adjustments"),
    (dict(events=[["e", "2024-01-01", 0, 0]]), TypeError, "events"),
    (dict(custom_seasonalities=[["m", 30.0, 1, None, None, None]]), TypeError, "custom_seasonalities"),
    (dict(cap_regressor=3), TypeError, "cap_regressor"),
])
def test_type_refusals(kwargs, exception, name):
    with pytest.raises(exception) as e:
        P(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("kwargs, exception, message", [
    (dict(events=[("e", "2024-01-01")]), ValueError, "expected tuple of length 4, but got tuple of length 2"),
    (dict(custom_seasonalities=[("m", 30.0, 1)]), ValueError, "expected tuple of length 6, but got tuple of length 3"),
    (dict(changepoints=-1), OverflowError, None),
    (dict(uncertainty_seed=-1), OverflowError, None),
    (dict(uncertainty_seed=2 ** 64), OverflowError, None),
    (dict(extra_regressors=["r"], extra_regressor_monotonic_constraints={"r": 300}), OverflowError, None),
    (dict(events=[("e", "2024-01-01", 2 ** 31, 0)]), OverflowError, None),
    (dict(trend_adjustments={-1: 1.0}), OverflowError, None),
])
def test_conversion_refusals_without_prefix(kwargs, exception, message):
    with pytest.raises(exception) as e:
        P(**kwargs)
    assert not str(e.value).startswith("argument")
    if message:
        assert str(e.value) == message


def test_order_of_refusals():
    # Conversion of any option (even the last) beats levels, levels beat words,
    # words beat timestamps, timestamps beat the configuration check.
    with pytest.raises(TypeError, match="argument 'irls_iterations'"):
        P(growth="bad", prediction_interval_levels=[2.0], irls_iterations="5")
    with pytest.raises(ValueError, match=f"^{LEVELS}$"):
        P(growth="bad", quantile_levels=[2.0])
    with pytest.raises(ValueError, match="^growth must"):
        P(growth="bad", fit_loss="bad", changepoint_timestamps=["x"])
    with pytest.raises(ValueError, match="^fit_loss must"):
        P(fit_loss="bad", changepoint_timestamps=["x"])
    with pytest.raises(ValueError, match="not parseable"):
        P(changepoint_timestamps=["x"], huber_delta=0.0)


def test_boundary_values_accepted():
    assert config(uncertainty_seed=2 ** 64 - 1)["uncertainty_seed"] == 2 ** 64 - 1
    assert config(auto_yearly_seasonality=np.bool_(False))["auto_yearly_seasonality"] is False
    assert config(changepoint_range=1)["changepoint_range"] == 1.0


# ---- fit and predictions ----

def test_predict_intervals_and_unchanged_object(fitted):
    before = (fitted.metadata_json(), fitted.to_json())
    r = fitted.predict(5)
    preds = r.predictions()
    assert [p[2] for p in preds if p[0] == "a"] == [1, 2, 3, 4, 5]
    assert preds[0][1] == "2023-05-01T00:00:00" and preds[0][3] == "piecewise_linear_seasonal"
    assert interval_columns(r) == ["prediction_lower_p80", "prediction_upper_p80"]
    fitted.predict(5, prediction_interval_levels=[0.5, 0.9], trend_adjustments={1: 2.0}, uncertainty_samples=3,
                   future_regressors={}, trend_adjustments_by_series={"a": {2: 1.1}})
    fitted.samples_json(2, uncertainty_samples=5)
    fitted.quantiles_json(2, quantile_levels=[0.3])
    fitted.components_json(2, trend_adjustments={1: 3.0})
    assert (fitted.metadata_json(), fitted.to_json()) == before
    assert fitted.predict(5).predictions() == preds


def test_overrides_apply_for_the_call_only(fitted):
    base = fitted.predict(3).predictions()
    adjusted = fitted.predict(3, trend_adjustments={3: 1.05}).predictions()
    # Only step 3 of each series moves: the adjustment map is the call's own.
    assert [p[4] for p in adjusted if p[2] < 3] == [p[4] for p in base if p[2] < 3]
    assert all(a[4] != b[4] for a, b in zip(adjusted, base) if a[2] == 3)
    assert interval_columns(fitted.predict(3, prediction_interval_levels=[])) == []
    assert len(interval_columns(fitted.predict(3))) == 2
    samples = json.loads(fitted.samples_json(2, uncertainty_samples=7))
    assert samples["sample_count"] == 7
    assert json.loads(fitted.samples_json(2))["sample_count"] == 40
    assert json.loads(fitted.samples_json(2, uncertainty_samples=None))["sample_count"] == 40


def test_threads_with_different_overrides(fitted):
    expected = {k: fitted.predict(4, trend_adjustments={4: 1.0 + k / 10}).predictions() for k in range(1, 5)}
    before = fitted.to_json()
    got, errors = {}, []

    def work(k):
        try:
            for _ in range(10):
                r = fitted.predict(4, trend_adjustments={4: 1.0 + k / 10}).predictions()
                assert r == expected[k]
            got[k] = r
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and got == expected
    assert fitted.to_json() == before


@pytest.mark.parametrize("kwargs, message", [
    (dict(prediction_interval_levels=[0.0]), LEVELS),
    (dict(prediction_interval_levels=[-0.5]), LEVELS),
    (dict(prediction_interval_levels=[math.inf]), LEVELS),
    (dict(prediction_interval_levels=[1.0], future_timestamps=[], future_timestamps_by_series={}), LEVELS),
    (dict(prediction_interval_levels=[0.8, 0.8]), PREFIX + "prediction interval levels must be unique"),
    (dict(trend_adjustments={0: 1.0}), PREFIX + "trend_adjustments horizon keys must be positive"),
    (dict(future_regressors={"r": [math.nan]}), PREFIX + "future regressor r values must be finite"),
    (dict(future_timestamps=[], future_timestamps_by_series={}),
     "pass either future_timestamps or future_timestamps_by_series, not both"),
    (dict(future_timestamps=["2023-06-01", "2023-06-02"]),
     "future_timestamps length must match horizon; got 2 timestamps for horizon 3"),
    (dict(future_timestamps=["2023-06-01", "", "x"]), PREFIX + "forecast timestamp must not be empty"),
    (dict(future_timestamps_by_series={"a": ["2023-06-01"] * 3, "b": ["2023-06-01"]}),
     "future_timestamps length must match horizon; got 1 timestamps for horizon 3"),
])
def test_predict_refusals(fitted, kwargs, message):
    with pytest.raises(ValueError) as e:
        fitted.predict(3, **kwargs)
    assert core_text(str(e.value)) == core_text(message)


def test_timestamp_routing(fitted):
    ts = ["2023-06-01", "2023-06-03", "2023-06-10"]
    shared = fitted.predict(3, future_timestamps=ts).predictions()
    assert [(p[0], p[1], p[2]) for p in shared] == [(s, t + "T00:00:00", h + 1) for s in "ab" for h, t in enumerate(ts)]
    by_series = fitted.predict(3, future_timestamps_by_series={"b": ts, "a": ts}).predictions()
    assert by_series == shared
    # The regular grid at explicit timestamps equals the horizon forecast.
    grid = ["2023-05-01", "2023-05-02"]
    assert fitted.predict(2, future_timestamps=grid).predictions() == fitted.predict(2).predictions()


@pytest.mark.parametrize("kwargs, fragment", [
    (dict(future_timestamps_by_series={"a": ["2023-06-01"]}), "future_timestamps_by_series is missing fitted series"),
    (dict(future_timestamps_by_series={"a": ["2023-06-01"], "b": ["2023-06-01"], "c": ["2023-06-01"]}),
     "future_timestamps_by_series contains unknown series"),
    (dict(future_timestamps=["2023-01-05"]), "must be strictly after the last training timestamp and increasing"),
])
def test_timestamp_core_refusals(fitted, kwargs, fragment):
    with pytest.raises(ValueError) as e:
        fitted.predict(1, **kwargs)
    assert str(e.value).startswith(PREFIX) and fragment in str(e.value)


def test_horizon_and_fitted_order(fitted):
    unfitted = P()
    # The length test comes before the fitted-state test.
    with pytest.raises(ValueError, match="got 2 timestamps for horizon 3"):
        unfitted.predict(3, future_timestamps=["2023-06-01", "2023-06-02"])
    with pytest.raises(ValueError, match=f"^{PREFIX}forecaster must be fitted before predict$"):
        unfitted.predict(0)
    with pytest.raises(ValueError, match=f"^{PREFIX}forecast horizon must be positive$"):
        fitted.predict(0)
    for method in (unfitted.samples_json, unfitted.quantiles_json, unfitted.components_json):
        with pytest.raises(ValueError, match=f"^{PREFIX}forecast horizon must be positive$"):
            method(0)
        with pytest.raises(ValueError, match=f"^{PREFIX}forecaster must be fitted before predict$"):
            method(1)
    with pytest.raises(ValueError, match=f"^{PREFIX}forecaster must be fitted before predict$"):
        unfitted.history_components_json()
    with pytest.raises(ValueError, match="must not be empty"):
        fitted.predict(0, future_timestamps=[])
    with pytest.raises(OverflowError):
        fitted.predict(-1)
    with pytest.raises(TypeError, match="^argument 'future_timestamps': "):
        fitted.predict(1, future_timestamps="2023-06-01")


def test_outputs(fitted):
    samples = json.loads(fitted.samples_json(2))
    assert list(samples) == ["columns", "model", "records", "sample_count"]
    assert samples["model"] == "piecewise_linear_seasonal" and len(samples["records"]) == 2 * 2 * 40
    quantiles = json.loads(fitted.quantiles_json(2, quantile_levels=[0.25, 0.75]))
    assert quantiles["quantile_levels"] == [0.25, 0.75] and len(quantiles["records"]) == 2 * 2 * 2
    assert json.loads(fitted.quantiles_json(1))["quantile_levels"] == [0.1, 0.9]
    with pytest.raises(ValueError, match=f"^{LEVELS}$"):
        fitted.quantiles_json(2, quantile_levels=[0.1, 1.5])
    with pytest.raises(ValueError, match=f"^{PREFIX}quantile levels must be unique$"):
        fitted.quantiles_json(2, quantile_levels=[0.2, 0.2])
    components = json.loads(fitted.components_json(3))
    assert components["model"] == "piecewise_linear_seasonal" and len(components["records"]) == 6
    history = json.loads(fitted.history_components_json())
    assert len(history["records"]) == 240
    # Seeded draws: the same text on every call.
    assert fitted.samples_json(3) == fitted.samples_json(3)
    for text in (fitted.samples_json(1), fitted.components_json(1), fitted.to_json(), fitted.metadata_json()):
        assert "\n" not in text and '": ' not in text and ", " not in text  # compact JSON


def test_failed_fit_keeps_state(fitted):
    m = P.from_json(fitted.to_json())
    before = m.to_json()
    with pytest.raises(ValueError, match=f"^{PREFIX}series a requires at least two rows"):
        m.fit(n.ForecastFrame([("a", "2024-01-01", 1.0)], "daily"))
    assert m.to_json() == before
    logistic = P(growth="logistic", cap=5.0)
    with pytest.raises(ValueError, match="strictly between floor and cap"):
        logistic.fit(panel_frame(30))
    assert json.loads(logistic.to_json())["model"]["fitted"] is None


# ---- artifact ----

def test_artifact_round_trips(fitted):
    text = fitted.to_json()
    doc = json.loads(text)
    assert list(doc) == ["kind", "schema_version", "model"]
    assert doc["kind"] == "ostrel_piecewise_linear_seasonal" and doc["schema_version"] == 1
    loaded = P.from_json(text)
    assert loaded.to_json() == text and loaded.metadata_json() == fitted.metadata_json()
    assert loaded.predict(4).predictions() == fitted.predict(4).predictions()
    assert loaded.samples_json(2) == fitted.samples_json(2)
    unfitted = P.from_json(P(weekly_fourier_order=2).to_json())
    assert json.loads(unfitted.to_json())["model"]["fitted"] is None
    with pytest.raises(ValueError, match="fitted"):
        unfitted.predict(1)


@pytest.mark.parametrize("edit, fragment", [
    (lambda d: d.update(kind="other"), "unsupported piecewise linear seasonal artifact kind"),
    (lambda d: d.update(schema_version=2), "unsupported piecewise linear seasonal artifact schema_version 2"),
    (lambda d: d["model"]["config"].update(huber_delta=-1.0), "huber_delta must be a finite positive value"),
    # A fitted state that does not fit its configuration is refused at load.
    (lambda d: d["model"]["fitted"]["series"]["a"]["coefficients"].pop(), "coefficients but its configuration has"),
])
def test_from_json_refusals(fitted, edit, fragment):
    doc = json.loads(fitted.to_json())
    edit(doc)
    with pytest.raises(ValueError) as e:
        P.from_json(json.dumps(doc))
    assert str(e.value).startswith(PREFIX) and fragment in str(e.value)
    with pytest.raises(ValueError, match="failed to parse piecewise linear seasonal artifact"):
        P.from_json("{")


def test_missing_targets_model_loads_its_own_artifact():
    frame = panel_frame(60, allow_missing=True, missing_at={("a", 10), ("b", 59)})
    m = P()
    m.fit(frame)
    loaded = P.from_json(m.to_json())
    assert loaded.predict(3).predictions() == m.predict(3).predictions()
    assert loaded.history_components_json() == m.history_components_json()
