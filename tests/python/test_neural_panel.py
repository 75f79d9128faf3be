import datetime
import json
import math
import random

import pytest

from ostrel import ForecastFrame, NeuralPanelForecaster

SMALL = dict(n_lags=3, epochs=5, ar_layers=[4])


def _frame(days=30, covariate=False):
    start = datetime.date(2024, 1, 1)
    rows = []
    for sid, shift in (("a", 0.0), ("b", 3.0)):
        for d in range(days):
            ts = (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"
            rows.append((sid, ts, 10.0 + shift + 0.5 * d + math.sin(d)))
    return ForecastFrame(rows, "daily")


@pytest.fixture(scope="module")
def fitted():
    model = NeuralPanelForecaster(quantiles=[0.1, 0.9], **SMALL)
    model.fit(_frame())
    return model


def _config(model):
    return json.loads(model.to_json())["config"]


def test_defaults_fill_the_configuration():
    c = _config(NeuralPanelForecaster())
    assert c["n_lags"] == 8 and c["n_forecasts"] == 1 and c["quantiles"] == [0.5]
    assert c["trend"] == "PiecewiseLinear" and c["n_changepoints"] == 10 and c["changepoints_range"] == 0.8
    assert c["seasonality_mode"] == c["event_mode"] == "Additive"
    for key in ("trend_mode", "seasonality_global_local", "event_global_local", "regressor_global_local"):
        assert c[key] == "Global"
    assert c["loss"] == "SmoothL1" and c["epochs"] == 80 and c["learning_rate"] == 0.01
    assert c["newer_sample_weight"] is False and c["backend"]["requested"] == "auto"
    for key in ("custom_seasonalities", "custom_seasonality_conditions", "events", "future_regressors",
                "lagged_regressors"):
        assert c[key] == {}
    assert c["ar_layers"] == [] and c["lagged_reg_layers"] == []


@pytest.mark.parametrize("kwargs,key,expected", [
    ({"trend": "linear"}, "trend", "PiecewiseLinear"),
    ({"trend": "none"}, "trend", "Off"),
    ({"trend": "off"}, "trend", "Off"),
    ({"loss": "huber"}, "loss", "SmoothL1"),
    ({"loss": "quantile"}, "loss", "Pinball"),
    ({"loss": "l2"}, "loss", "Mse"),
    ({"loss": "l1"}, "loss", "Mae"),
    ({"trend_mode": "glocal"}, "trend_mode", "Glocal"),
    ({"event_mode": "multiplicative"}, "event_mode", "Multiplicative"),
    ({"future_regressors": {"x": "multiplicative"}}, "future_regressors", {"x": "Multiplicative"}),
    ({"events": {"h": [0, 1]}}, "events", {"h": [0, 1]}),
    ({"newer_sample_weight": True}, "newer_sample_weight", True),
    ({"quantiles": []}, "quantiles", [0.5]),
])
def test_words_and_values_fill_their_fields(kwargs, key, expected):
    assert _config(NeuralPanelForecaster(**kwargs))[key] == expected


def test_later_seasonality_tuple_wins():
    c = _config(NeuralPanelForecaster(custom_seasonalities=[
        ("m", 24.0, 2, "x"), ("a", 12.0, 1, None), ("m", 48.0, 3, None)]))
    assert c["custom_seasonalities"] == {"a": [12.0, 1], "m": [48.0, 3]}
    assert c["custom_seasonality_conditions"] == {"a": None, "m": None}


@pytest.mark.parametrize("kwargs,message", [
    ({"trend": "Linear"}, 'unknown NeuralPanel trend mode "Linear"'),
    ({"seasonality_mode": "add"}, 'unknown NeuralPanel component mode "add"'),
    ({"trend_mode": "GLOBAL"}, 'unknown NeuralPanel global/local mode "GLOBAL"'),
    ({"loss": "rmse"}, 'unknown NeuralPanel loss "rmse"'),
    # Build order: regressors first (in name order), then trend, ... loss, backend.
    ({"future_regressors": {"z": "zz", "b": "bb"}, "trend": "x"}, 'unknown NeuralPanel component mode "bb"'),
    ({"trend": "x", "loss": "y"}, 'unknown NeuralPanel trend mode "x"'),
    ({"loss": "y", "backend": "nope"}, 'unknown NeuralPanel loss "y"'),
    ({"n_forecasts": 0, "loss": "y"}, 'unknown NeuralPanel loss "y"'),
    ({"n_forecasts": 0}, "invalid argument: n_forecasts must be positive"),
    ({"ar_layers": [0]}, "invalid argument: network layer sizes must be positive"),
    ({"quantiles": [1.5]}, "invalid argument: quantiles must be finite values in (0, 1)"),
    ({"custom_seasonalities": [("m", 1.0, 2)]}, "expected tuple of length 4, but got tuple of length 3"),
])
def test_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        NeuralPanelForecaster(**kwargs)
    assert str(info.value) == message


def test_backend_names():
    assert _config(NeuralPanelForecaster(backend="CPU"))["backend"]["selected"] == "cpu"
    with pytest.raises(ValueError, match="^invalid argument: "):
        NeuralPanelForecaster(backend="nope")


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"n_lags": -1}, OverflowError, None),
    ({"n_lags": 2.0}, TypeError, "argument 'n_lags': "),
    ({"quantiles": "0.5"}, TypeError, "argument 'quantiles': Can't extract `str` to `Vec`"),
    ({"custom_seasonalities": [["m", 1.0, 2, None]]}, TypeError, "argument 'custom_seasonalities': "),
    ({"newer_sample_weight": 1}, TypeError, "argument 'newer_sample_weight': 'int' object cannot be converted to 'PyBool'"),
    ({"trend": 1}, TypeError, "argument 'trend': 'int' object cannot be converted to 'PyString'"),
    ({"events": [1]}, TypeError, "argument 'events': "),
    ({"events": {"h": [2**31]}}, OverflowError, None),
    # Conversion errors win over a bad word earlier in the signature.
    ({"trend": "x", "backend": 3}, TypeError, "argument 'backend': "),
])
def test_conversion_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        NeuralPanelForecaster(**kwargs)
    if message:
        assert str(info.value).startswith(message)


def test_unfitted_methods():
    model = NeuralPanelForecaster()
    for call in (lambda: model.predict(1), lambda: model.quantiles_json(1), lambda: model.components_json(1),
                 lambda: model.history_components_json(), lambda: model.predict_with_known_future(1, _frame())):
        with pytest.raises(ValueError, match="^invalid input: NeuralPanelForecaster must be fit before predict$"):
            call()
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        model.predict(0)
    assert json.loads(model.metadata_json())["model"] == "neural_panel"
    again = NeuralPanelForecaster.from_json(model.to_json())
    assert again.to_json() == model.to_json()


def test_fit_predict_and_round_trip(fitted):
    result = fitted.predict(3)
    assert len(result.predictions()) == 6
    assert {p[3] for p in result.predictions()} == {"neural_panel"}
    again = NeuralPanelForecaster.from_json(fitted.to_json())
    assert again.predict(3).predictions() == result.predictions()
    assert again.quantiles_json(2) == fitted.quantiles_json(2)
    q = json.loads(fitted.quantiles_json(2))
    assert q["quantile_levels"] == [0.1, 0.5, 0.9] and sorted(q["series"]) == ["a", "b"]
    assert fitted.to_json().startswith('{\n  "config"')
    assert "\n" not in fitted.metadata_json()


def test_components_and_known_future(fitted):
    assert fitted.components_json(2) == fitted.components_json(2, None)
    assert fitted.components_json(2, _frame()) == fitted.components_json(2)  # no covariates used
    assert json.loads(fitted.history_components_json())["series"]
    known = fitted.predict_with_known_future(2, _frame())
    assert known.predictions() == fitted.predict(2).predictions()


def test_method_argument_errors(fitted):
    with pytest.raises(TypeError, match="^argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        fitted.fit([])
    with pytest.raises(OverflowError):
        fitted.predict(-1)
    with pytest.raises(ValueError, match="^serialization error: "):
        NeuralPanelForecaster.from_json("{")


def test_failed_fit_leaves_the_model_as_it_was():
    model = NeuralPanelForecaster(**SMALL)
    model.fit(_frame())
    before = model.predict(2).predictions()
    with pytest.raises(ValueError, match="^invalid input: "):
        model.fit(_frame(days=2))
    assert model.predict(2).predictions() == before


def _covariate_frame(days, first_day=0, x=None):
    start = datetime.date(2024, 1, 1)
    rows, covariates = [], []
    for sid in ("a", "b"):
        for d in range(first_day, first_day + days):
            ts = (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"
            value = float(d % 3) if x is None else x
            rows.append((sid, ts, 10.0 + 0.5 * d + 2.0 * value))
            covariates.append({"x": value})
    return ForecastFrame(rows, "daily", known_future_covariates=["x"], row_covariates=covariates)


def test_known_future_covariates_reach_the_model():
    model = NeuralPanelForecaster(n_lags=3, epochs=5, future_regressors={"x": "additive"}, events={"h": [0, 1]})
    model.fit(_covariate_frame(30))
    schema = json.loads(model.metadata_json())["feature_schema"]
    assert {"event:h:0", "event:h:1", "x"} <= set(schema)
    low = model.predict_with_known_future(1, _covariate_frame(1, 30, 0.0)).predictions()
    high = model.predict_with_known_future(1, _covariate_frame(1, 30, 5.0)).predictions()
    assert all(h[4] > l[4] for l, h in zip(low, high))
    assert model.components_json(1, _covariate_frame(1, 30, 5.0)) != model.components_json(1, _covariate_frame(1, 30, 0.0))


def test_known_future_rows_outside_the_horizon_change_nothing():
    # A long frame (history again, the two forecast days, then much later rows)
    # forecasts exactly as a frame holding only the two days the forecast reads.
    model = NeuralPanelForecaster(n_lags=3, epochs=5, future_regressors={"x": "additive"})
    model.fit(_covariate_frame(30))
    only = model.predict_with_known_future(2, _covariate_frame(2, 30, 1.0)).predictions()
    start = datetime.date(2024, 1, 1)
    rows, covariates = [], []
    for sid in ("a", "b", "z"):
        for d in range(0, 90):
            ts = (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"
            x = 1.0 if d in (30, 31) else 7.0
            rows.append((sid, ts, 1.0))
            covariates.append({"x": x})
    long = ForecastFrame(rows, "daily", known_future_covariates=["x"], row_covariates=covariates)
    assert model.predict_with_known_future(2, long).predictions() == only
    assert model.predict_with_known_future(3, long).predictions() != model.predict_with_known_future(
        3, _covariate_frame(3, 30, 1.0)).predictions()


# ---- LaneNeuralPanelForecaster ---------------------------------------------------

from ostrel import LaneNeuralPanelForecaster  # noqa: E402

LANES = (("a:b", 0.0), ("b:c", 3.0), ("a:c", 1.0))


def _lane_frame(days=30, lanes=LANES):
    start = datetime.date(2024, 1, 1)
    rows = []
    for sid, shift in lanes:
        for d in range(days):
            ts = (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"
            rows.append((sid, ts, 10.0 + shift + 0.5 * d + math.sin(d)))
    return ForecastFrame(rows, "daily")


@pytest.fixture(scope="module")
def lane_fitted():
    model = LaneNeuralPanelForecaster(n_lags=3, epochs=5, embedding_dim=2)
    model.fit(_lane_frame())
    return model


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"embedding_dim": 0}, ValueError, "invalid argument: embedding_dim must be positive"),
        ({"embedding_dim": 0, "epochs": 0}, ValueError, "invalid argument: embedding_dim must be positive"),
        ({"epochs": 0}, ValueError, "invalid argument: epochs must be positive"),
        # every argument converts before a mode word is parsed; words and backend before the model's checks
        ({"embedding_dim": -1, "trend": "x"}, OverflowError, None),
        ({"embedding_dim": 1.5, "trend": "x"}, TypeError, "argument 'embedding_dim': "),
        ({"embedding_dim": 0, "trend": "x"}, ValueError, "unknown NeuralPanel trend mode "),
        ({"embedding_dim": 0, "backend": "no-such-backend"}, ValueError, "invalid argument: unknown compute backend"),
    ],
)
def test_lane_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        LaneNeuralPanelForecaster(**kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


def test_lane_defaults():
    meta = json.loads(LaneNeuralPanelForecaster().metadata_json())
    assert meta["lane_config"]["embedding_dim"] == 8 and meta["model"] == "neural_panel"
    assert json.loads(LaneNeuralPanelForecaster(embedding_dim=3).metadata_json())["lane_config"]["embedding_dim"] == 3
    assert not hasattr(LaneNeuralPanelForecaster, "to_json") and not hasattr(LaneNeuralPanelForecaster, "from_json")


def test_lane_unfitted_methods():
    model = LaneNeuralPanelForecaster()
    inner = "^invalid input: NeuralPanelForecaster must be fit before predict$"
    for call, message in (
        (lambda: model.predict(1), inner),
        (lambda: model.quantiles_json(1), inner),
        (lambda: model.components_json(1), inner),
        (model.history_components_json, inner),
        (lambda: model.predict_with_known_future(1, _lane_frame()),
         "^invalid input: LaneNeuralPanelForecaster must be fit before predict$"),
        (lambda: model.predict_for_lanes(1, ["a:b"]),
         "^invalid input: LaneNeuralPanelForecaster must be fit before predict_for_lanes$"),
        (lambda: model.quantiles_json_for_lanes(1, ["a:b"]), inner),  # no fitted check of its own
        (lambda: model.predict(0), "^invalid input: forecast horizon must be positive$"),
    ):
        with pytest.raises(ValueError, match=message):
            call()


def test_lane_predictions(lane_fitted):
    result = lane_fitted.predict(2)
    rows = result.predictions()
    assert [(r[0], r[2], r[3]) for r in rows] == [(s, h, "lane_neural_panel")
                                                  for s in ("a:b", "a:c", "b:c") for h in (1, 2)]
    # Fitted lanes come back as predict gives them; an unseen lane is served by its fallback lanes.
    some = lane_fitted.predict_for_lanes(2, ["b:c", "x:c"]).predictions()
    assert some[:2] == [r for r in rows if r[0] == "b:c"]
    assert [r[0] for r in some[2:]] == ["x:c", "x:c"] and all(math.isfinite(r[4]) for r in some)
    q = json.loads(lane_fitted.quantiles_json_for_lanes(2, ["a:b"]))
    assert q["quantile_levels"] == [0.5] and q["series"]["a:b"] == [[rows[0][4]], [rows[1][4]]]
    assert lane_fitted.quantiles_json_for_lanes(1, ["a:b"]).startswith('{\n  "quantile_levels"')
    known = lane_fitted.predict_with_known_future(1, _lane_frame()).predictions()
    assert [r[0] for r in known] == ["a:b", "a:c", "b:c"]
    assert json.loads(lane_fitted.quantiles_json(1))["series"].keys() == {"a:b", "a:c", "b:c"}
    assert lane_fitted.components_json(1) == lane_fitted.components_json(1, None)
    assert json.loads(lane_fitted.history_components_json())["series"]


def test_lane_argument_errors(lane_fitted):
    with pytest.raises(TypeError, match="^argument 'series_ids': Can't extract `str` to `Vec`$"):
        lane_fitted.predict_for_lanes(1, "a:b")
    with pytest.raises(TypeError, match="^argument 'series_ids': 'int' object cannot be converted to 'PyString'$"):
        lane_fitted.quantiles_json_for_lanes(1, [1])
    with pytest.raises(ValueError, match="^invalid input: series_ids must contain at least one lane$"):
        lane_fitted.predict_for_lanes(1, [])
    with pytest.raises(TypeError, match="^argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        lane_fitted.predict_with_known_future(1, [])
    with pytest.raises(OverflowError):
        lane_fitted.predict(-1)


def test_lane_failed_fit_leaves_the_model_as_it_was():
    model = LaneNeuralPanelForecaster(n_lags=3, epochs=3, embedding_dim=2)
    model.fit(_lane_frame())
    before = model.predict(2).predictions(), model.metadata_json()
    with pytest.raises(ValueError, match="^invalid input: "):
        model.fit(_lane_frame(days=2, lanes=(("p:q", 0.0),)))
    assert (model.predict(2).predictions(), model.metadata_json()) == before


def test_lane_fit_stops_for_ctrl_c():
    from child_runs import outcome_of_ctrl_c

    setup = """
        import datetime, math
        from ostrel import ForecastFrame, LaneNeuralPanelForecaster
        rows = [(s, (datetime.date(2024, 1, 1) + datetime.timedelta(days=d)).isoformat(), math.sin(d) + k)
                for k, s in enumerate(("a:b", "b:c")) for d in range(40)]
        frame = ForecastFrame(rows, "daily")
        m = LaneNeuralPanelForecaster(n_lags=3, epochs=10**9, ar_layers=[8])

        def fit():
            try:
                m.fit(frame)
            except KeyboardInterrupt:
                try:
                    m.predict(1)
                except ValueError as e:
                    print(e)
                raise
    """
    assert outcome_of_ctrl_c(setup, "fit()", delay=0.3) == (
        "invalid input: NeuralPanelForecaster must be fit before predict\ninterrupted")


def test_docstrings_tell_what_the_models_do_not_scale():
    from ostrel import _native as nat
    # One scaler over all series, and raw event-outcome features: each says so with its remedy.
    for obj, remedy in ((nat.NeuralPanelForecaster, "divide each series"), (nat.NBeatsForecaster, "divide each series"),
                        (nat.LaneNeuralPanelForecaster, "divide each lane"),
                        (nat.NHiTSForecaster, "scale each series yourself"),
                        (nat.deep_event_outcome_fit_value, "standardise each")):
        doc = " ".join(obj.__doc__.split())
        assert remedy in doc, obj.__name__
    assert "one scaler" in " ".join(nat.NeuralPanelForecaster.__doc__.split()).lower()


# ---- forecast quality and order independence ------------------------------------


def _weekly_panel(ids, days=140, horizon=7, seed=11):
    """Daily series with a weekly cycle (its phase and level per series) and
    small noise: the frame of all but the last `horizon` days, and those days."""
    rnd = random.Random(seed)
    start = datetime.date(2024, 1, 1)
    rows, held_out = [], {}
    for i, sid in enumerate(ids):
        values = [20.0 + 5.0 * i + 8.0 * math.sin(2.0 * math.pi * d / 7.0 + i) + rnd.gauss(0.0, 0.3)
                  for d in range(days)]
        for d in range(days - horizon):
            rows.append((sid, (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00", values[d]))
        held_out[sid] = values[days - horizon:]
    return ForecastFrame(rows, "daily"), held_out


def _by_series(result):
    out = {}
    for row in result.predictions():
        out.setdefault(row[0], []).append(row[4])
    return out


def _mae(model, frame, held_out):
    model.fit(frame)
    forecasts = _by_series(model.predict(len(next(iter(held_out.values())))))
    errors = [abs(f - a) for sid, actual in held_out.items() for f, a in zip(forecasts[sid], actual)]
    return sum(errors) / len(errors)


def test_lane_forecaster_continues_exact_lines():
    # The lane columns and lane bias describe each lane's level; counted once,
    # three exact lines are continued exactly.
    start = datetime.date(2024, 1, 1)
    rows = [(sid, (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00", 10.0 + 5.0 * j + 0.3 * d)
            for j, sid in enumerate(("a:b", "a:c", "b:c")) for d in range(20)]
    model = LaneNeuralPanelForecaster(n_lags=2, epochs=80, embedding_dim=2)
    model.fit(ForecastFrame(rows, "daily"))
    forecasts = _by_series(model.predict(1))
    assert sorted(forecasts) == ["a:b", "a:c", "b:c"]
    for sid, exact in (("a:b", 16.0), ("a:c", 21.0), ("b:c", 26.0)):
        assert forecasts[sid] == pytest.approx([exact], abs=0.1)


@pytest.mark.parametrize("kwargs", [{}, {"n_lags": 14, "n_forecasts": 7}])
def test_lane_forecaster_is_no_worse_than_the_panel_forecaster(kwargs):
    # Mean held-out error over three noise draws, so that one draw's luck
    # decides nothing.
    panel = lane = 0.0
    for seed in (11, 12, 13):
        frame, held_out = _weekly_panel(("a:b", "a:c", "b:c", "c:a"), seed=seed)
        panel += _mae(NeuralPanelForecaster(**kwargs), frame, held_out)
        lane += _mae(LaneNeuralPanelForecaster(**kwargs), frame, held_out)
    assert lane <= panel


def test_forecasts_do_not_depend_on_the_names_of_the_series():
    # Renamed so that the series' order reverses: every series keeps its forecasts.
    ids, renamed = ("a", "b", "c", "d"), ("z", "y", "x", "w")
    frame, _ = _weekly_panel(ids)
    again, _ = _weekly_panel(renamed)
    kwargs = dict(n_lags=7, n_forecasts=7, ar_layers=[8])
    first = NeuralPanelForecaster(**kwargs)
    first.fit(frame)
    second = NeuralPanelForecaster(**kwargs)
    second.fit(again)
    one, other = _by_series(first.predict(7)), _by_series(second.predict(7))
    for a, z in zip(ids, renamed):
        assert one[a] == pytest.approx(other[z], abs=1e-9)
