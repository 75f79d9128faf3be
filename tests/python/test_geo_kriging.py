"""The kriging utility functions: prediction, empirical variogram, variogram
fit and leave-one-out, checked against ordinary kriging written in NumPy."""

import json
import math

import numpy as np
import pytest

from ostrel import _native as n

MODELS = ["exponential", "gaussian", "spherical", "linear"]


def semivariance(h, rng_, nugget, sill, model):
    t = h / rng_
    shape = {"exponential": 1 - np.exp(-t), "gaussian": 1 - np.exp(-t * t),
             "spherical": np.where(t < 1, 1.5 * t - 0.5 * t ** 3, 1.0), "linear": t}[model]
    return nugget + sill * shape


def numpy_kriging(xy, z, targets, rng_=1.0, nugget=1e-6, sill=1.0, model="exponential"):
    """Ordinary kriging: [G 1; 1' 0] [w; mu] = [g0; 1], variance w'g0 + mu."""
    m = len(z)
    g = semivariance(np.linalg.norm(xy[:, None] - xy[None], axis=2), rng_, nugget, sill, model)
    np.fill_diagonal(g, 0.0)
    a = np.ones((m + 1, m + 1))
    a[:m, :m] = g
    a[m, m] = 0.0
    out = []
    for p in targets:
        g0 = semivariance(np.linalg.norm(xy - p, axis=1), rng_, nugget, sill, model)
        s = np.linalg.solve(a, np.append(g0, 1.0))
        out.append((s[:m] @ z, s[:m] @ g0 + s[m], s[:m]))
    return out


@pytest.fixture(scope="module")
def field():
    r = np.random.default_rng(4)
    xy = r.uniform(0, 10, (25, 2))
    z = np.sin(xy[:, 0]) + 0.3 * xy[:, 1]
    return xy, z, [tuple(p) + (v,) for p, v in zip(xy, z)], [tuple(p) for p in r.uniform(0, 10, (6, 2))]


# ---- prediction ------------------------------------------------------------------


@pytest.mark.parametrize("model", MODELS)
def test_detailed_prediction_matches_numpy(field, model):
    xy, z, obs, targets = field
    got = n.utility_ordinary_kriging_predict_detailed(obs, targets, range=3.0, nugget=0.1, sill=2.0,
                                                      variogram_model=model)
    want = numpy_kriging(xy, z, np.array(targets), 3.0, 0.1, 2.0, model)
    assert len(got) == len(targets)
    for (x, y, mean, var, weights, idx), (wm, wv, ww), t in zip(got, want, targets):
        assert (x, y) == t
        assert mean == pytest.approx(wm, abs=1e-9) and var == pytest.approx(wv, abs=1e-9)
        np.testing.assert_allclose(weights, ww, atol=1e-9)
        assert idx == list(range(len(obs)))


def test_plain_prediction(field):
    xy, z, obs, targets = field
    got = n.utility_ordinary_kriging_predict(obs, targets + targets[:1], range=2.0)
    want = numpy_kriging(xy, z, np.array(targets), 2.0)
    assert len(got) == len(targets) + 1 and got[-1] == got[0]
    for (x, y, mean, weights), (wm, _, ww) in zip(got, want):
        assert mean == pytest.approx(wm, abs=1e-9)
        np.testing.assert_allclose(weights, ww, atol=1e-9)
    (x, y, mean, weights), = n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0), (1.0, 0.0, 3.0)], [(0.0, 0.0)])
    assert (x, y) == (0.0, 0.0) and len(weights) == 2


def test_neighbourhood_prediction(field):
    xy, z, obs, targets = field
    got = n.utility_ordinary_kriging_predict_detailed(obs, targets, range=3.0, max_neighbors=5)
    for (x, y, mean, var, weights, idx), t in zip(got, targets):
        d = np.linalg.norm(xy - t, axis=1)
        assert sorted(idx) == sorted(np.argsort(d, kind="stable")[:5].tolist())
        (wm, wv, ww), = numpy_kriging(xy[idx], z[idx], [np.array(t)], 3.0)
        assert mean == pytest.approx(wm, abs=1e-9) and var == pytest.approx(wv, abs=1e-9)
    with pytest.raises(ValueError) as e:
        n.utility_ordinary_kriging_predict_detailed(obs, targets, max_neighbors=2, drift="linear")
    assert str(e.value) == "invalid input: max_neighbors must be at least 3 for Linear kriging drift"


@pytest.mark.parametrize("call, message", [
    (lambda: n.utility_ordinary_kriging_predict([], []), "invalid input: kriging observations must not be empty"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], []), "invalid input: kriging targets must not be empty"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0), (1.0, 0.0, 1.0), (2.0, 0.0, math.nan)], []),
     "invalid input: kriging observation 2 value must be finite"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, math.inf, 1.0)], [(0.0, 0.0)]),
     "invalid input: kriging observation 0 coordinates must be finite"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(0.0, math.nan)]),
     "invalid input: kriging target coordinates must be finite"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(0.0, 0.0)], range=-1.0),
     "invalid input: range must be positive and finite"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(0.0, 0.0)], nugget=-1e-9),
     "invalid input: nugget must be finite and non-negative"),
    (lambda: n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0), (0.0, 0.0, 2.0)], [(1.0, 0.0)], nugget=0.0),
     "invalid input: kriging system is singular or numerically ill-conditioned; adjust coordinates, "
     "variogram scale, or nugget"),
    (lambda: n.utility_ordinary_kriging_predict_detailed([(0.0, 0.0, 1.0)], [(0.0, 0.0)], variogram_model="expo",
                                                         drift="bad", range=0.0),
     "unsupported kriging variogram_model expo; expected exponential, gaussian, spherical, or linear"),
    (lambda: n.utility_ordinary_kriging_predict_detailed([(0.0, 0.0, 1.0)], [(0.0, 0.0)], drift="Universal Linear",
                                                         range=0.0),
     "unsupported kriging drift universal linear; expected ordinary or linear"),
    (lambda: n.utility_ordinary_kriging_predict_detailed([(0.0, 0.0, 1.0)], [(0.0, 0.0)], min_neighbors=3,
                                                         max_neighbors=2),
     "invalid input: min_neighbors must be <= max_neighbors"),
])
def test_prediction_failures(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_min_neighbors_above_the_observations_is_refused_on_every_path():
    obs = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 3.0)]
    for call, found, wanted in [
        (lambda: n.utility_ordinary_kriging_predict_detailed(obs, [(0.5, 0.5)], min_neighbors=5), 3, 5),
        (lambda: n.utility_ordinary_kriging_predict_detailed(obs, [(0.5, 0.5)], min_neighbors=5, max_neighbors=9), 3, 5),
        (lambda: n.utility_ordinary_kriging_leave_one_out(obs, min_neighbors=5), 2, 5),
        (lambda: n.utility_ordinary_kriging_leave_one_out(obs, min_neighbors=5, max_neighbors=9), 2, 5),
        (lambda: n.utility_ordinary_kriging_leave_one_out_diagnostics(obs, min_neighbors=3), 2, 3),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"invalid input: kriging found {found} neighbors, but min_neighbors is {wanted}"
    assert len(json.loads(n.utility_ordinary_kriging_leave_one_out_diagnostics(obs, min_neighbors=2))["predictions"]) == 3


def test_prediction_conversions():
    with pytest.raises(TypeError, match="argument 'observations': Can't extract `str` to `Vec`"):
        n.utility_ordinary_kriging_predict("abc", [(0.0, 0.0)])
    with pytest.raises(TypeError, match="argument 'observations'"):
        n.utility_ordinary_kriging_predict([[0.0, 0.0, 1.0]], [(0.0, 0.0)])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(0.0, 0.0, 1.0)])
    with pytest.raises(OverflowError):
        n.utility_ordinary_kriging_predict_detailed([(0.0, 0.0, 1.0)], [(0.0, 0.0)], min_neighbors=-1)
    with pytest.raises(ValueError):
        n.utility_ordinary_kriging_predict([(0.0, 0.0, 1.0)], [(0.0, 0.0)], backend="nonsense")


# ---- empirical variogram and fit ---------------------------------------------------


def numpy_bins(xy, z, bin_count, max_distance=None):
    i, j = np.triu_indices(len(z), 1)
    d = np.linalg.norm(xy[i] - xy[j], axis=1)
    g = 0.5 * (z[i] - z[j]) ** 2
    if max_distance is not None:
        d, g = d[d <= max_distance], g[d <= max_distance]
    top = max_distance if max_distance is not None else d.max()
    w = top / bin_count
    k = np.minimum(np.floor(d / w).astype(int), bin_count - 1)
    return [(b, b * w, (b + 1) * w, d[k == b].mean(), g[k == b].mean(), int((k == b).sum()))
            for b in range(bin_count) if (k == b).any()]


@pytest.mark.parametrize("bin_count, max_distance", [(10, None), (7, 4.0), (1, None)])
def test_empirical_variogram_matches_numpy(field, bin_count, max_distance):
    xy, z, obs, _ = field
    text = n.utility_empirical_variogram(obs, bin_count, max_distance)
    assert " " not in text and "\n" not in text
    bins = json.loads(text)["bins"]
    want = numpy_bins(xy, z, bin_count, max_distance)
    assert len(bins) == len(want)
    for b, (_, lo, hi, md, sv, count) in zip(bins, want):
        assert list(b) == ["lag_center", "lag_max", "lag_min", "mean_distance", "pair_count", "semivariance"]
        assert b["pair_count"] == count
        for key, value in (("lag_min", lo), ("lag_max", hi), ("mean_distance", md), ("semivariance", sv)):
            assert b[key] == pytest.approx(value, rel=1e-12, abs=1e-12)


def test_empirical_variogram_edges():
    doc = json.loads(n.utility_empirical_variogram([(0.0, 0.0, 1.0), (2.0, 0.0, 3.0)]))
    assert list(doc) == ["bins"] and len(doc["bins"]) == 1
    b = doc["bins"][0]
    assert b["pair_count"] == 1 and b["semivariance"] == 2.0 and b["mean_distance"] == 2.0
    assert b["lag_min"] == pytest.approx(1.8) and b["lag_max"] == 2.0
    for args, message in [(([(0.0, 0.0, 1.0)],), "empirical variogram requires at least two observations"),
                          (([(0.0, 0.0, 1.0), (1.0, 0.0, 2.0)], 0), "variogram bin_count must be positive"),
                          (([(0.0, 0.0, 1.0), (1.0, 0.0, 2.0)], 10, 0.5),
                           "empirical variogram has no coordinate pairs within max_distance"),
                          (([(0.0, 0.0, 1.0), (0.0, 0.0, 2.0)],), "empirical variogram max lag must be positive")]:
        with pytest.raises(ValueError) as e:
            n.utility_empirical_variogram(*args)
        assert str(e.value) == "invalid input: " + message
    with pytest.raises(OverflowError):
        n.utility_empirical_variogram([(0.0, 0.0, 1.0), (1.0, 0.0, 2.0)], -1)


def test_variogram_fit(field):
    xy, z, obs, _ = field
    text = n.utility_fit_ordinary_kriging_variogram(obs, ["Gaussian"], [2.0], [0.1], [1.5])
    doc = json.loads(text)
    assert list(doc) == ["bins", "config", "weighted_sse"]
    assert doc["bins"] == json.loads(n.utility_empirical_variogram(obs))["bins"]
    assert doc["config"] == {"anisotropy_angle_degrees": 0.0, "anisotropy_scaling": 1.0, "drift": "Ordinary",
                             "max_distance": None, "max_neighbors": None, "min_neighbors": 1, "nugget": 0.1,
                             "range": 2.0, "sill": 1.5, "variogram_model": "Gaussian"}
    want = sum(b["pair_count"] * (b["semivariance"] - semivariance(b["mean_distance"], 2.0, 0.1, 1.5, "gaussian")) ** 2
               for b in doc["bins"])
    assert doc["weighted_sse"] == pytest.approx(want, rel=1e-12)
    # The grid winner is the smallest score over all candidates.
    best = json.loads(n.utility_fit_ordinary_kriging_variogram(obs, ["gauss", "exp"], [1.0, 2.0, 4.0], [],
                                                               sill_candidates=None))
    assert best["config"]["variogram_model"] in ("Gaussian", "Exponential")
    for model in ("gaussian", "exponential"):
        for r in (1.0, 2.0, 4.0):
            alone = json.loads(n.utility_fit_ordinary_kriging_variogram(obs, [model], [r]))
            assert best["weighted_sse"] <= alone["weighted_sse"]
    assert n.utility_fit_ordinary_kriging_variogram(obs, None, []) == n.utility_fit_ordinary_kriging_variogram(obs)


def test_variogram_fit_failures(field):
    obs = field[2]
    for args, kwargs, message in [
        ((obs, ["gaussian", "matern"]), {},
         "unsupported kriging variogram_model matern; expected exponential, gaussian, spherical, or linear"),
        ((obs,), {"range_candidates": [0.0]}, "invalid input: range_candidates must be positive and finite"),
        ((obs,), {"nugget_candidates": [-1.0]},
         "invalid input: nugget_candidates must contain finite non-negative values"),
        ((obs,), {"sill_candidates": [math.inf]}, "invalid input: sill_candidates must be positive and finite"),
        (([(0.0, 0.0, 1.0)],), {}, "invalid input: empirical variogram requires at least two observations"),
    ]:
        with pytest.raises(ValueError) as e:
            n.utility_fit_ordinary_kriging_variogram(*args, **kwargs)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="argument 'variogram_models'"):
        n.utility_fit_ordinary_kriging_variogram(obs, "gaussian")
    with pytest.raises(TypeError, match="argument 'range_candidates'"):
        n.utility_fit_ordinary_kriging_variogram(obs, None, "1")


# ---- leave-one-out -----------------------------------------------------------------


def test_leave_one_out_and_diagnostics(field):
    xy, z, obs, _ = field
    loo = n.utility_ordinary_kriging_leave_one_out(obs, range=3.0, nugget=0.05)
    m = len(obs)
    for i, (x, y, mean, var, weights, idx) in enumerate(loo):
        others = [k for k in range(m) if k != i]
        assert (x, y) == tuple(xy[i]) and idx == others and len(weights) == m - 1
        (wm, wv, _), = numpy_kriging(xy[others], z[others], [xy[i]], 3.0, 0.05)
        assert mean == pytest.approx(wm, abs=1e-9) and var == pytest.approx(wv, abs=1e-9)
    text = n.utility_ordinary_kriging_leave_one_out_diagnostics(obs, range=3.0, nugget=0.05)
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == ["diagnostics", "predictions"]
    assert [(p["x"], p["y"], p["mean"], p["variance"], p["weights"], p["neighbor_indices"])
            for p in doc["predictions"]] == loo
    assert list(doc["predictions"][0]) == ["mean", "neighbor_indices", "variance", "weights", "x", "y"]
    e = z - np.array([p[2] for p in loo])
    s = e / np.sqrt(np.maximum([p[3] for p in loo], 2.220446049250313e-16))
    want = {"average_variance": np.mean([p[3] for p in loo]),
            "interval_coverage_95": np.mean(np.abs(s) <= 1.959963984540054), "mae": np.mean(np.abs(e)),
            "max_abs_standardized_error": np.max(np.abs(s)), "mean_error": np.mean(e),
            "mean_standardized_error": np.mean(s), "observation_count": m, "rmse": np.sqrt(np.mean(e ** 2)),
            "rmse_standardized_error": np.sqrt(np.mean(s ** 2))}
    assert list(doc["diagnostics"]) == list(want)
    for key, value in want.items():
        assert doc["diagnostics"][key] == pytest.approx(value, rel=1e-12, abs=1e-12), key


def test_leave_one_out_edges():
    flat = [(0.0, 0.0, 4.0), (1.0, 0.0, 4.0), (0.0, 1.0, 4.0), (1.0, 1.5, 4.0)]
    diag = json.loads(n.utility_ordinary_kriging_leave_one_out_diagnostics(flat))["diagnostics"]
    assert diag["mae"] < 1e-9 and diag["rmse"] < 1e-9 and diag["interval_coverage_95"] == 1.0
    for fn in (n.utility_ordinary_kriging_leave_one_out, n.utility_ordinary_kriging_leave_one_out_diagnostics):
        with pytest.raises(ValueError) as e:
            fn([(0.0, 0.0, 1.0)])
        assert str(e.value) == "invalid input: kriging leave-one-out requires at least two observations"
        with pytest.raises(ValueError, match="^unsupported kriging drift"):
            fn(flat, drift="quadratic")


def test_variogram_bin_tables_beyond_memory_have_their_own_text():
    obs = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 3.0)]
    with pytest.raises(ValueError) as e:
        n.utility_empirical_variogram(obs, bin_count=10**15)
    assert str(e.value) == "invalid input: variogram bin_count 1000000000000000 is too large: its bin tables cannot be held"


def test_neighbourhood_predictions_stop_for_ctrl_c():
    from child_runs import outcome_of_ctrl_c
    setup = """
        import numpy as np
        from ostrel import _native as n
        rng = np.random.default_rng(2)
        obs = [tuple(r) for r in rng.uniform(0, 100, size=(20000, 3)).tolist()]
        targets = [tuple(r) for r in rng.uniform(0, 100, size=(200000, 2)).tolist()]
    """
    call = "n.utility_ordinary_kriging_predict_detailed(obs, targets, range=10.0, max_neighbors=30)"
    assert outcome_of_ctrl_c(setup, call, delay=1.0) == "interrupted"


def test_one_large_system_stops_for_ctrl_c():
    from child_runs import ctrl_c_run
    # 8000 observations: one LU of about 1.7e11 operations, stopped between
    # its column panels.
    setup = """
        import numpy as np
        from ostrel import _native as n
        rng = np.random.default_rng(3)
        obs = [tuple(r) for r in rng.uniform(0, 100, size=(8000, 3)).tolist()]
    """
    call = "n.utility_ordinary_kriging_predict(obs, [(50.0, 50.0)], range=10.0)"
    report, seconds = ctrl_c_run(setup, call, delay=1.0)
    assert report == "interrupted" and seconds < 8.0, seconds
