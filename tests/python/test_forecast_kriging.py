"""KrigingForecaster and SpatialPiecewiseKrigingForecaster from Python:
constructors (coordinates, kriging words and numbers, modes, defaults, the
piecewise configuration text), and forecasts checked against a NumPy
ordinary-kriging reference."""

import json
import math

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "
K = n.KrigingForecaster
S = n.SpatialPiecewiseKrigingForecaster
COORDS = [("a", 0.0, 0.0), ("b", 1.0, 0.0), ("c", 0.0, 1.5), ("d", 2.0, 2.0)]


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def panel(ids="abcd", length=42, seed=5):
    rng = np.random.default_rng(seed)
    rows = []
    for k, sid in enumerate(ids):
        for i, t in enumerate(days("2024-01-01", length)):
            rows.append((sid, t, float(5 + k + 0.02 * i + math.sin(2 * math.pi * i / 7) + rng.normal(0, 0.2))))
    return rows


def exponential_loo(xy, values, range_, nugget, sill):
    """Leave-one-out ordinary kriging with an exponential variogram."""
    xy, values = np.asarray(xy, float), np.asarray(values, float)
    out = []
    for i in range(len(values)):
        keep = np.arange(len(values)) != i
        p, v = xy[keep], values[keep]
        h = np.linalg.norm(p[:, None, :] - p[None, :, :], axis=2)
        gamma = nugget + sill * (1 - np.exp(-h / range_))
        np.fill_diagonal(gamma, 0.0)
        m = len(v)
        a = np.ones((m + 1, m + 1))
        a[:m, :m], a[m, m] = gamma, 0.0
        g0 = nugget + sill * (1 - np.exp(-np.linalg.norm(p - xy[i], axis=1) / range_))
        w = np.linalg.solve(a, np.append(g0, 1.0))[:m]
        out.append(float(w @ v))
    return out


def test_kriging_means_match_reference():
    rows = panel()
    k = K(COORDS, range=1.5, nugget=0.01, sill=2.0)
    k.fit(n.ForecastFrame(rows, "daily"))
    preds = k.predict(3).predictions()
    last = {sid: y for sid, _, y in rows}  # the cutoff value of each series
    ref = exponential_loo([c[1:] for c in COORDS], [last[c[0]] for c in COORDS], 1.5, 0.01, 2.0)
    for (sid, *_), expected in zip(COORDS, ref):
        means = [p[4] for p in preds if p[0] == sid]
        assert len(means) == 3 and len(set(means)) == 1  # flat over the horizon
        assert means[0] == pytest.approx(expected, abs=1e-10)
    assert {p[3] for p in preds} == {"kriging"}


def test_kriging_defaults_and_words():
    meta = json.loads(K(COORDS).metadata_json())
    assert (meta["range"], meta["nugget"], meta["sill"]) == (1.0, 1e-9, 1.0)
    assert (meta["variogram_model"], meta["drift"], meta["min_neighbors"], meta["max_neighbors"]) == \
        ("exponential", "ordinary", 1, None)
    assert meta["backend"]["selected"] == "cpu" and meta["series_count"] == 4
    spatial = json.loads(S(COORDS).metadata_json())
    assert spatial["variogram"]["nugget"] == 1e-6 and spatial["mode"] == "residual_kriging"
    for word, name in (("EXP", "exponential"), ("gauss", "gaussian"), ("Sphere", "spherical"), ("linear", "linear")):
        assert json.loads(K(COORDS, variogram_model=word).metadata_json())["variogram_model"] == name
    for word, name in (("Universal-Linear", "linear"), ("none", "ordinary"), ("constant", "ordinary")):
        assert json.loads(K(COORDS, drift=word).metadata_json())["drift"] == name


def test_last_duplicate_coordinate_wins():
    rows = panel("abc")
    frame = n.ForecastFrame(rows, "daily")
    dup = K([("a", 9.0, 9.0), ("b", 1.0, 0.0), ("a", 0.0, 0.0), ("c", 0.0, 1.5)])
    plain = K([("a", 0.0, 0.0), ("b", 1.0, 0.0), ("c", 0.0, 1.5)])
    assert json.loads(dup.metadata_json())["series_count"] == 3
    dup.fit(frame)
    plain.fit(frame)
    assert dup.predict(2).predictions() == plain.predict(2).predictions()


@pytest.mark.parametrize("cls", [K, S])
@pytest.mark.parametrize("kwargs, exception, message", [
    (dict(coordinates="abc"), TypeError, "argument 'coordinates': "),
    (dict(coordinates=[["a", 0.0, 0.0]]), TypeError, "argument 'coordinates': "),
    (dict(coordinates=[(1, 0.0, 0.0)]), TypeError, "argument 'coordinates': "),
    (dict(coordinates=[("a", 0.0)]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (dict(variogram_model="expo"),
     ValueError, "unsupported kriging variogram_model expo; expected exponential, gaussian, spherical, or linear"),
    (dict(drift="Universal Linear"), ValueError, "unsupported kriging drift universal linear; expected ordinary or linear"),
    (dict(variogram_model="bad", drift="bad", range=0.0), ValueError, "unsupported kriging variogram_model bad"),
    (dict(range=0.0), ValueError, PREFIX + "range must be positive and finite"),
    (dict(nugget=-1e-9), ValueError, PREFIX + "nugget must be finite and non-negative"),
    (dict(max_neighbors=2, min_neighbors=3), ValueError, PREFIX + "min_neighbors must be <= max_neighbors"),
    (dict(max_neighbors=2, drift="linear"), ValueError, PREFIX + "max_neighbors must be at least 3 for Linear kriging drift"),
    (dict(min_neighbors=-1), OverflowError, ""),
    (dict(backend=None), TypeError, "argument 'backend': "),
    (dict(range="x", backend=3), TypeError, "argument 'range': "),
])
def test_constructor_refusals(cls, kwargs, exception, message):
    kwargs.setdefault("coordinates", COORDS)
    with pytest.raises(exception) as e:
        cls(**kwargs)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("cls, prefix", [(K, "kriging"), (S, "spatial piecewise kriging")])
def test_native_constructor_refusals(cls, prefix):
    with pytest.raises(ValueError) as e:
        cls([("a", 0.0, math.nan), ("b", 1.0, 1.0)])
    assert str(e.value) == f"{PREFIX}{prefix} coordinate for series a must be finite"
    with pytest.raises(ValueError) as e:
        cls(COORDS, backend="abacus")
    assert str(e.value).startswith(PREFIX)


@pytest.mark.parametrize("word, mode", [
    (" Residual-Kriging ", "residual_kriging"), ("residual", "residual_kriging"), ("hybrid", "hybrid"),
    ("regressors", "kriged_regressors"), ("KRIGED_REGRESSORS", "kriged_regressors"),
])
def test_modes(word, mode):
    m = S(COORDS, mode=word, spatial_regressors=["temp"])
    assert json.loads(m.metadata_json())["mode"] == mode


def test_mode_refusals():
    with pytest.raises(ValueError) as e:
        S(COORDS, mode=" Kriged ")
    assert str(e.value) == ('unsupported spatial piecewise kriging mode "kriged"; '
                            "expected kriged_regressors, residual_kriging, or hybrid")
    with pytest.raises(ValueError) as e:
        S(COORDS, mode="hybrid")
    assert str(e.value) == PREFIX + "kriged_regressors and hybrid modes require at least one spatial_regressor"
    with pytest.raises(TypeError, match="^argument 'spatial_regressors': "):
        S(COORDS, mode="hybrid", spatial_regressors="temp")
    # The piecewise text is read before the mode.
    with pytest.raises(ValueError, match="failed to parse piecewise linear seasonal artifact"):
        S(COORDS, mode="bad", piecewise_config_json="{")


def test_piecewise_configuration_text():
    pw = n.PiecewiseLinearSeasonalForecaster(weekly_fourier_order=2, changepoints=4)
    rows = panel()
    pw.fit(n.ForecastFrame(rows, "daily"))
    m = S(COORDS, piecewise_config_json=pw.to_json())
    meta = json.loads(m.metadata_json())
    assert meta["piecewise"]["weekly_fourier_order"] == 2 and meta["piecewise"]["changepoints"] == 4
    assert meta["fit"] == {}  # the fitted state of the text is dropped
    with pytest.raises(ValueError, match="fitted"):
        m.predict(1)
    m.fit(n.ForecastFrame(rows, "daily"))
    preds = m.predict(2).predictions()
    assert len(preds) == 8 and all(math.isfinite(p[4]) for p in preds)
    doc = json.loads(pw.to_json())
    doc["kind"] = "other"
    with pytest.raises(ValueError, match="unsupported piecewise linear seasonal artifact kind"):
        S(COORDS, piecewise_config_json=json.dumps(doc))


def test_piecewise_seed_reaches_spatial_forecasts():
    # Same data and settings but the seed of the piecewise text: the drawn
    # intervals differ, so the text's seed (not the spatial default) is used.
    rows = panel()
    frame = n.ForecastFrame(rows, "daily")

    def intervals(text):
        m = S(COORDS, piecewise_config_json=text)
        m.fit(frame)
        return m.predict(3).to_json()

    def text(seed):
        return n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8], uncertainty_samples=30,
                                                   uncertainty_seed=seed).to_json()

    spatial_seed = 14172834030107287843
    assert intervals(text(spatial_seed)) != intervals(text(14172296343723622691))
    doc = json.loads(text(spatial_seed))
    default_text = n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8], uncertainty_samples=30)
    assert json.loads(default_text.to_json())["model"]["config"]["uncertainty_seed"] == 14172296343723622691
    assert doc["model"]["config"]["uncertainty_seed"] == spatial_seed


def test_predict_before_fit_and_horizon():
    for cls in (K, S):
        with pytest.raises(ValueError, match=f"^{PREFIX}forecaster must be fitted before predict$"):
            cls(COORDS).predict(1)
    k = K(COORDS)
    k.fit(n.ForecastFrame(panel(), "daily"))
    with pytest.raises(ValueError, match=f"^{PREFIX}forecast horizon must be positive$"):
        k.predict(0)
    with pytest.raises(ValueError, match="missing kriging coordinate for series e"):
        k.fit(n.ForecastFrame(panel("abcde"), "daily"))


def test_min_neighbors_above_the_other_series_is_refused():
    k = K(COORDS, min_neighbors=4)
    k.fit(n.ForecastFrame(panel(), "daily"))
    with pytest.raises(ValueError, match=f"^{PREFIX}kriging found 3 neighbors, but min_neighbors is 4$"):
        k.predict(1)
    fitted = K(COORDS, min_neighbors=3)
    fitted.fit(n.ForecastFrame(panel(), "daily"))
    assert len(fitted.predict(1).predictions()) == 4


def test_predict_over_thousands_of_series_stops_for_ctrl_c():
    from child_runs import outcome_of_ctrl_c
    setup = """
        from ostrel import _native as n
        ids = [f"s{i:04d}" for i in range(2000)]
        coords = [(s, float(i % 50), float(i // 50)) for i, s in enumerate(ids)]
        rows = [(s, t, float(i % 7)) for i, s in enumerate(ids) for t in ("2024-01-01", "2024-01-02")]
        k = n.KrigingForecaster(coords, range=10.0, nugget=0.01)
        k.fit(n.ForecastFrame(rows, "daily"))
    """
    assert outcome_of_ctrl_c(setup, "k.predict(1)", delay=1.0) == "interrupted"
