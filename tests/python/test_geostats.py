"""NearestNeighborGPRegressor and the geostats_ functions."""

import json
import math
import threading

import numpy as np
import pytest

from ostrel import _native as n

GP = n.NearestNeighborGPRegressor


def field(points):
    return np.sin(points[:, 0] * 0.7) + np.cos(points[:, 1] * 0.4) + 0.1 * points[:, 0]


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 10, size=(60, 2))
    return x, field(x)


def exact_gp(x, y, q, kernel_of, sill, nugget):
    """The full Gaussian process on y - mean, in NumPy: the answer of the
    nearest-neighbour model once every training point is a neighbour."""
    d = np.linalg.norm(x[:, None, :] - x[None, :, :], axis=2)
    k = sill * kernel_of(d) + nugget * np.eye(len(x))
    c = sill * kernel_of(np.linalg.norm(q[:, None, :] - x[None, :, :], axis=2))
    mu = y.mean()
    w = np.linalg.solve(k, c.T)
    return mu + w.T @ (y - mu), sill + nugget - np.sum(c * w.T, axis=1)


# ---- construction ---------------------------------------------------------


def test_defaults():
    gp = GP()
    text = gp.config_json()
    assert " " not in text
    cfg = json.loads(text)
    assert list(cfg) == sorted(cfg) and len(cfg) == 9
    assert cfg == {
        "anisotropy_angle_degrees": 0.0, "anisotropy_scaling": 1.0, "brute_force_threshold": 2048,
        "duplicate_tolerance": 0.0, "kernel": "exponential", "n_neighbors": 16, "nugget": 1.0e-6,
        "range": 1.0, "sill": 1.0,
    }
    assert isinstance(cfg["n_neighbors"], int) and isinstance(cfg["brute_force_threshold"], int)
    assert gp.backend() == "cpu"
    assert gp.uses_precomputed_distances() is False


@pytest.mark.parametrize("name, canonical", [
    ("MATERN-3-2", "matern_3_2"), ("matern32", "matern_3_2"), ("matern1.5", "matern_3_2"),
    ("rbf", "squared_exponential"), ("Matern-5/2", "matern_5_2"), ("EXP", "exponential"),
])
def test_kernel_names(name, canonical):
    assert json.loads(GP(kernel=name).config_json())["kernel"] == canonical


@pytest.mark.parametrize("kwargs, message", [
    (dict(kernel="matern_7_2", backend="nope", range=0.0), 'invalid input: unknown covariance kernel "matern72"'),
    (dict(range=0.0, sill=-1.0), "invalid input: range must be finite and positive"),
    (dict(sill=math.inf), "invalid input: sill must be finite and positive"),
    (dict(nugget=-1.0), "invalid input: nugget must be finite and nonnegative"),
    (dict(anisotropy_angle_degrees=math.nan), "invalid input: anisotropy angle must be finite"),
    (dict(anisotropy_scaling=0.0), "invalid input: anisotropy scaling must be finite and positive"),
    (dict(n_neighbors=0), "invalid input: n_neighbors must be positive"),
    (dict(duplicate_tolerance=-0.5), "invalid input: duplicate_tolerance must be finite and nonnegative"),
])
def test_construction_refusals_in_order(kwargs, message):
    with pytest.raises(ValueError) as e:
        GP(**kwargs)
    assert str(e.value) == message


def test_construction_backend_and_conversions():
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend"):
        GP(backend="nope", range=0.0)
    GP(brute_force_threshold=0)
    with pytest.raises(OverflowError):
        GP(n_neighbors=-1)
    with pytest.raises(TypeError, match=r"^argument 'kernel': "):
        GP(kernel=None)
    with pytest.raises(TypeError, match=r"^argument 'backend': "):
        GP(backend=None)


# ---- fit and predict ------------------------------------------------------


@pytest.mark.parametrize("kernel, rho", [
    ("exponential", lambda r: np.exp(-r)),
    ("squared_exponential", lambda r: np.exp(-r * r)),
    ("matern_3_2", lambda r: (1 + math.sqrt(3) * r) * np.exp(-math.sqrt(3) * r)),
    ("matern_5_2", lambda r: (1 + math.sqrt(5) * r + 5 * r * r / 3) * np.exp(-math.sqrt(5) * r)),
])
def test_all_neighbours_is_the_exact_gp(training, kernel, rho):
    x, y = training
    q = np.array([[1.0, 1.0], [5.5, 2.25], [9.0, 9.5], [-2.0, 4.0]])
    gp = GP(kernel=kernel, range=2.5, sill=1.7, nugget=0.01, n_neighbors=500)
    gp.fit(x, y)
    means, variances, neighbors = gp.predict(q)
    ref_mean, ref_var = exact_gp(x, y, q, lambda d: rho(d / 2.5), 1.7, 0.01)
    np.testing.assert_allclose(means, ref_mean, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(variances, ref_var, rtol=1e-8, atol=1e-10)
    for nb, qq in zip(neighbors, q):
        assert sorted(nb) == list(range(len(x)))
        assert nb == sorted(nb, key=lambda i: (np.sum((x[i] - qq) ** 2), i))


def test_predict_shapes_and_neighbours(training):
    x, y = training
    gp = GP(n_neighbors=5, range=3.0)
    gp.fit(x, y)
    means, variances, neighbors = gp.predict(np.zeros((0, 2)))
    assert (means, variances, neighbors) == ([], [], [])
    means, variances, neighbors = gp.predict(x[:7] + 0.01)
    assert len(means) == len(variances) == len(neighbors) == 7
    assert all(v >= 0.0 for v in variances)
    assert all(len(nb) == 5 and nb[0] == i for i, nb in enumerate(neighbors))
    with pytest.raises(ValueError, match=r"^invalid input: prediction coordinates must be finite$"):
        gp.predict(np.array([[np.nan, 0.0]]))


def test_fortran_and_c_arrays_agree(training):
    x, y = training
    a, b = GP(n_neighbors=6), GP(n_neighbors=6)
    a.fit(np.ascontiguousarray(x), y)
    b.fit(np.asfortranarray(x), y)
    q = np.asfortranarray(x[:9] * 0.97)
    assert a.predict(q) == b.predict(np.ascontiguousarray(q))


@pytest.mark.parametrize("coords, error, message", [
    (lambda x: x[:, :1].repeat(3, axis=1), ValueError, "coords must be a two-column array with shape (n, 2)"),
    (lambda x: x[::2], TypeError, "The given array is not contiguous"),
    (lambda x: x.astype(np.float32), TypeError, "argument 'coords': "),
    (lambda x: x.tolist(), TypeError, "argument 'coords': "),
    (lambda x: x[:, 0].copy(), TypeError, "argument 'coords': "),
])
def test_array_refusals(training, coords, error, message):
    x, y = training
    with pytest.raises(error) as e:
        GP().fit(coords(x), y[: len(coords(x))] if not isinstance(coords(x), list) else y)
    assert str(e.value).startswith(message)


def test_fit_refusals_in_order(training):
    x, y = training
    gp = GP()
    cases = [
        ((x, y[:-1]), "invalid input: coords and y must have the same row count"),
        ((np.zeros((0, 2)), np.zeros(0)), "invalid input: at least one observation is required"),
        ((x[:4], np.array([1.0, 2.0, np.nan, 1.0])), "invalid input: non-finite coordinate or target at row 2"),
    ]
    dup = x[:9].copy()
    dup[3] = dup[7] = [1.0, 2.0]
    cases.append(((dup, y[:9]),
                  "invalid input: duplicate coordinates at rows 3 and 7; jitter or aggregate duplicates before fitting"))
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            gp.fit(*args)
        assert str(e.value) == message
    for method in (gp.predict, gp.predict_from_distance_matrix):
        with pytest.raises(ValueError) as e:
            method(np.zeros((1, 2)))
        assert str(e.value) == "model is not fitted"


def test_failed_refit_keeps_the_model(training):
    x, y = training
    gp = GP(n_neighbors=4)
    gp.fit(x, y)
    before = gp.predict(x[:5] + 0.1)
    with pytest.raises(ValueError):
        gp.fit(x, y[:-1])
    with pytest.raises(ValueError):
        gp.fit_from_distance_matrix(np.ones((3, 3)), np.ones(3))
    assert gp.predict(x[:5] + 0.1) == before
    assert gp.uses_precomputed_distances() is False


def test_distance_matrix_mode(training):
    x, y = training
    d = np.linalg.norm(x[:, None, :] - x[None, :, :], axis=2)
    q = x[:6] * 0.9 + 0.3
    dq = np.linalg.norm(q[:, None, :] - x[None, :, :], axis=2)
    by_matrix, by_coords = GP(n_neighbors=8), GP(n_neighbors=8)
    by_matrix.fit_from_distance_matrix(d, y)
    by_coords.fit(x, y)
    assert by_matrix.uses_precomputed_distances() is True
    m_means, m_vars, m_nb = by_matrix.predict_from_distance_matrix(dq)
    c_means, c_vars, c_nb = by_coords.predict(q)
    assert m_nb == c_nb
    np.testing.assert_allclose(m_means, c_means, rtol=1e-12)
    np.testing.assert_allclose(m_vars, c_vars, rtol=1e-9, atol=1e-15)

    with pytest.raises(ValueError) as e:
        by_matrix.predict(q)
    assert str(e.value) == "invalid input: model was fit with a distance matrix; use predict_from_distance_matrix"
    with pytest.raises(ValueError) as e:
        by_coords.predict_from_distance_matrix(dq)
    assert str(e.value) == "invalid input: model was fit with coordinates; use predict for coordinate queries"
    with pytest.raises(ValueError) as e:
        by_matrix.predict_from_distance_matrix(dq[:, :-1].copy())
    assert str(e.value) == "invalid input: prediction distance matrix must be finite query-by-training distances"
    asym = d.copy()
    asym[0, 1] += 1e-3
    with pytest.raises(ValueError) as e:
        by_matrix.fit_from_distance_matrix(asym, y)
    assert str(e.value) == "invalid input: training distance matrix must be symmetric"
    with pytest.raises(ValueError) as e:
        by_matrix.fit_from_distance_matrix(np.zeros((2, 0)), np.zeros(2))
    assert str(e.value) == "invalid input: training distance matrix must be square with one row per target"
    by_matrix.fit(x, y)
    assert by_matrix.uses_precomputed_distances() is False


def test_borrow_conflicts():
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 1000, size=(40000, 2))
    y = rng.normal(size=40000)
    gp = GP(duplicate_tolerance=1e-9, n_neighbors=32)
    done = threading.Event()
    failures = []

    def fit():
        try:
            gp.fit(x, y)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            done.set()

    def attempt(call, expected):
        try:
            call()
        except RuntimeError as e:
            assert str(e) == expected
            return True
        return False

    worker = threading.Thread(target=fit)
    worker.start()
    in_fit = False
    while not done.is_set() and not in_fit:
        in_fit = attempt(gp.config_json, "Already mutably borrowed")
    worker.join()
    assert not failures and in_fit

    # A long prediction holds the object shared: a fit meanwhile is refused.
    done.clear()
    result = []
    worker = threading.Thread(target=lambda: (result.append(gp.predict(x)), done.set()))
    worker.start()
    refused = False
    while not done.is_set() and not refused:
        refused = attempt(lambda: gp.fit(x[:10], y[:10]), "Already borrowed")
    worker.join()
    assert refused and len(result[0][0]) == len(x)


# ---- semivariogram and fit ------------------------------------------------

SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])


def test_semivariogram_text():
    text = n.geostats_empirical_semivariogram_value(SQUARE, np.array([0.0, 1.0, 2.0, 3.0]), bin_count=2)
    assert " " not in text
    bins = json.loads(text)
    assert len(bins) == 1 and list(bins[0]) == ["lag_start", "lag_end", "lag_center", "semivariance", "pair_count"]
    b = bins[0]
    assert b["lag_start"] == pytest.approx(math.sqrt(2) / 2) and b["lag_end"] == pytest.approx(math.sqrt(2))
    assert b["lag_center"] == pytest.approx(0.75 * math.sqrt(2))
    assert b["semivariance"] == pytest.approx(5 / 3) and b["pair_count"] == 6
    two = n.geostats_empirical_semivariogram_value(np.array([[0.0, 0.0], [3.0, 4.0]]), np.array([1.0, 4.0]), 1)
    assert two == '[{"lag_start":0.0,"lag_end":5.0,"lag_center":2.5,"semivariance":4.5,"pair_count":1}]'
    v = np.array([0.0, 1.0, 2.0, 3.0])
    base = n.geostats_empirical_semivariogram_value(SQUARE, v)
    assert n.geostats_empirical_semivariogram_value(SQUARE, v, max_distance=None, backend=None) == base
    assert n.geostats_empirical_semivariogram_value(SQUARE, v, backend="cpu") == base
    assert n.geostats_empirical_semivariogram_value(np.asfortranarray(SQUARE), v) == base


def test_semivariogram_against_numpy():
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 50, size=(120, 2))
    v = rng.normal(size=120)
    bins = json.loads(n.geostats_empirical_semivariogram_value(x, v, bin_count=7))
    i, j = np.triu_indices(len(x), 1)
    d = np.linalg.norm(x[i] - x[j], axis=1)
    s = 0.5 * (v[i] - v[j]) ** 2
    edges = np.linspace(0, d.max(), 8)
    idx = np.minimum(np.floor(d / (d.max() / 7)).astype(int), 6)
    counts = np.bincount(idx, minlength=7)
    sums = np.bincount(idx, weights=s, minlength=7)
    assert [b["pair_count"] for b in bins] == [int(c) for c in counts if c]
    np.testing.assert_allclose([b["semivariance"] for b in bins], (sums / np.maximum(counts, 1))[counts > 0], rtol=1e-12)
    np.testing.assert_allclose([b["lag_start"] for b in bins], edges[:-1][counts > 0], rtol=1e-12)


@pytest.mark.parametrize("args, kwargs, message", [
    ((SQUARE[:1], np.array([1.0])), {}, "invalid input: at least two observations and one bin are required"),
    ((SQUARE, np.arange(4.0)), dict(bin_count=0), "invalid input: at least two observations and one bin are required"),
    ((SQUARE[:3], np.arange(2.0)), dict(bin_count=0), "invalid input: coords and values must have the same row count"),
    ((np.zeros((2, 2)), np.arange(2.0)), {}, "invalid input: max variogram distance must be positive"),
    ((SQUARE, np.arange(4.0)), dict(max_distance=0.5), "invalid input: no coordinate pairs are available for variogram bins"),
    ((SQUARE, np.arange(4.0)), dict(max_distance=-1.0), "invalid input: max variogram distance must be finite and positive"),
    ((SQUARE, np.array([0, 1, np.nan, 1.0])), {}, "invalid input: variogram value must be finite at row 2"),
    ((SQUARE, np.arange(4.0)), dict(anisotropy_scaling=0.0), "invalid input: anisotropy scaling must be finite and positive"),
])
def test_semivariogram_refusals(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        n.geostats_empirical_semivariogram_value(*args, **kwargs)
    assert str(e.value) == message


def test_semivariogram_conversions():
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend"):
        n.geostats_empirical_semivariogram_value(SQUARE, np.arange(4.0), backend="nope")
    with pytest.raises(OverflowError):
        n.geostats_empirical_semivariogram_value(SQUARE, np.arange(4.0), bin_count=-1)
    with pytest.raises(TypeError, match=r"^argument 'values': "):
        n.geostats_empirical_semivariogram_value(SQUARE, [0.0, 1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match=r"^argument 'anisotropy_scaling': "):
        n.geostats_empirical_semivariogram_value(SQUARE, np.arange(4.0), anisotropy_scaling=None)
    with pytest.raises(ValueError, match=r"^invalid input: bin_count \d+ is too large"):
        n.geostats_empirical_semivariogram_value(SQUARE, np.arange(4.0), bin_count=2**62)


def test_variogram_fit_text_and_choice():
    bins = json.loads(n.geostats_empirical_semivariogram_value(SQUARE, np.array([0.0, 1.0, 2.0, 3.0]), bin_count=2))
    text = n.geostats_fit_variogram_wls_value(bins, ["exponential"], [2.0], [1.5], [0.25])
    fit = json.loads(text)
    assert " " not in text and list(fit) == ["kernel", "nugget", "range", "sill", "weighted_sse"]
    assert (fit["kernel"], fit["range"], fit["sill"], fit["nugget"]) == ("exponential", 2.0, 1.5, 0.25)
    h = bins[0]["lag_center"]
    gamma = (1 - math.exp(-h / 2.0)) * 1.5 + 0.25
    assert fit["weighted_sse"] == pytest.approx(6 * (5 / 3 - gamma) ** 2, rel=1e-12)
    assert json.loads(n.geostats_fit_variogram_wls_value(bins, [], [2.0], [1.5], [0.25]))["kernel"] == "exponential"
    assert json.loads(n.geostats_fit_variogram_wls_value(bins, ["MATERN-5-2"], [2.0], [1.5], [0.25]))["kernel"] == "matern_5_2"


def test_variogram_fit_against_a_numpy_grid():
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 20, size=(150, 2))
    v = np.sin(x[:, 0] / 3) + rng.normal(scale=0.3, size=150)
    bins = json.loads(n.geostats_empirical_semivariogram_value(x, v, bin_count=10))
    ranges, sills, nuggets = [1.0, 2.0, 4.0, 8.0], [0.25, 0.5, 1.0], [0.0, 0.05, 0.1]
    fit = json.loads(n.geostats_fit_variogram_wls_value(bins, ["exp", "gaussian"], ranges, sills, nuggets, "cpu"))
    h = np.array([b["lag_center"] for b in bins])
    g = np.array([b["semivariance"] for b in bins])
    w = np.array([b["pair_count"] for b in bins], dtype=float)
    rhos = [lambda r: np.exp(-r), lambda r: np.exp(-r * r)]
    scores = [(np.sum(w * (g - ((1 - rho(h / r)) * s + nu)) ** 2), ki, r, s, nu)
              for ki, rho in enumerate(rhos) for r in ranges for s in sills for nu in nuggets]
    best = min(scores, key=lambda t: t[0])
    assert (["exponential", "squared_exponential"][best[1]], best[2], best[3], best[4]) == (
        fit["kernel"], fit["range"], fit["sill"], fit["nugget"])
    assert fit["weighted_sse"] == pytest.approx(best[0], rel=1e-12)


@pytest.mark.parametrize("bins, grids, message", [
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "pair_count": 3}], ([1.0], [1.0], [0.0]),
     "variogram bin missing semivariance"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "semivariance": 1.0, "pair_count": 0.0}],
     ([1.0], [1.0], [0.0]), "invalid input: variogram bin 0 pair_count must be positive"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "semivariance": 1.0, "pair_count": -3}],
     ([1.0], [1.0], [0.0]), "invalid input: variogram bin 0 pair_count must be positive"),
    ([], ([1.0], [1.0], [0.0]), "invalid input: variogram fitting requires bins and nonempty candidate grids"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 2.0, "semivariance": 1.0, "pair_count": 1}],
     ([1.0], [1.0], []), "invalid input: variogram fitting requires bins and nonempty candidate grids"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 2.0, "semivariance": 1.0, "pair_count": 1}],
     ([1.0], [1.0], [0.0]), "invalid input: variogram bin 0 lag_center must be finite and within its lag bounds"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "semivariance": 1.0, "pair_count": 1}],
     ([0.0], [1.0], [0.0]), "invalid input: range candidates must contain only finite positive values"),
    ([{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "semivariance": 1.0, "pair_count": 1}],
     ([1.0], [1.0], [-1.0]), "invalid input: nugget candidates must contain only finite nonnegative values"),
])
def test_variogram_fit_refusals(bins, grids, message):
    with pytest.raises(ValueError) as e:
        n.geostats_fit_variogram_wls_value(bins, ["exponential"], *grids)
    assert str(e.value) == message


def test_variogram_fit_conversions():
    good = [{"lag_start": 0.0, "lag_end": 1.0, "lag_center": 0.5, "semivariance": 1.0, "pair_count": 1}]
    with pytest.raises(ValueError) as e:
        n.geostats_fit_variogram_wls_value(good, ["cubic"], [1.0], [1.0], [0.0])
    assert str(e.value) == 'invalid input: unknown covariance kernel "cubic"'
    with pytest.raises(TypeError, match=r"^argument 'kernels': "):
        n.geostats_fit_variogram_wls_value(good, "exponential", [1.0], [1.0], [0.0])
    with pytest.raises(TypeError, match=r"^argument 'bins': "):
        n.geostats_fit_variogram_wls_value([(0.0, 1.0)], [], [1.0], [1.0], [0.0])


# ---- neighbours and lanes -------------------------------------------------


def test_deterministic_neighbors():
    coords = np.array([[0.0, 0.0], [1.0, 0.0], [-1.0, 0.0]])
    target = np.array([[0.0, 0.0]])
    assert n.geostats_deterministic_neighbors_value(coords, target, 3) == [[0, 1, 2]]
    assert n.geostats_deterministic_neighbors_value(coords, target, 10, "cpu") == [[0, 1, 2]]
    assert n.geostats_deterministic_neighbors_value(coords, np.zeros((2, 2)), 0) == [[], []]
    assert n.geostats_deterministic_neighbors_value(coords, np.zeros((0, 2)), 2, "nope") == []
    rng = np.random.default_rng(2)
    c, t = rng.uniform(size=(300, 2)), rng.uniform(size=(40, 2))
    d = np.linalg.norm(t[:, None, :] - c[None, :, :], axis=2)
    assert n.geostats_deterministic_neighbors_value(c, np.asfortranarray(t), 7) == np.argsort(d, axis=1)[:, :7].tolist()


@pytest.mark.parametrize("coords, targets, error, message", [
    (np.zeros((3, 2)), np.array([[np.nan, 0.0]]), ValueError, "invalid input: neighbor coordinates and targets must be finite"),
    (np.zeros((3, 2)), np.zeros((1, 3)), ValueError, "coords must be a two-column array with shape (n, 2)"),
    (np.zeros((3, 2)), np.zeros((4, 2))[::2], TypeError, "The given array is not contiguous"),
    (np.zeros((3, 2)).tolist(), np.zeros((1, 2)), TypeError, "argument 'coords': "),
])
def test_neighbor_refusals(coords, targets, error, message):
    with pytest.raises(error) as e:
        n.geostats_deterministic_neighbors_value(coords, targets, 2)
    assert str(e.value).startswith(message)


def test_lane_distances():
    lanes = np.array([[0.0, 0.0, 0.0, 1.0], [0.0, 1.0, 0.0, 0.0]])
    f = n.geostats_directional_lane_distance_matrix_value
    assert f(lanes) == [[0.0, 2.0], [2.0, 0.0]]
    assert f(lanes, "crossed") == [[2.0, 0.0], [0.0, 2.0]]
    assert f(lanes, mode="min") == [[0.0, 0.0], [0.0, 0.0]]
    assert f(lanes, "FORWARD") == f(np.asfortranarray(lanes), "Endpoint")
    rng = np.random.default_rng(5)
    l = rng.uniform(-10, 10, size=(12, 4))
    m = np.array(f(l, "minimum", origin_weight=0.5, destination_weight=2.0))
    oo = np.hypot(l[:, None, 0] - l[None, :, 0], l[:, None, 1] - l[None, :, 1])
    dd = np.hypot(l[:, None, 2] - l[None, :, 2], l[:, None, 3] - l[None, :, 3])
    od = np.hypot(l[:, None, 0] - l[None, :, 2], l[:, None, 1] - l[None, :, 3])
    do = np.hypot(l[:, None, 2] - l[None, :, 0], l[:, None, 3] - l[None, :, 1])
    np.testing.assert_allclose(m, np.minimum(0.5 * oo + 2.0 * dd, 0.5 * od + 2.0 * do), rtol=1e-12)
    assert f(np.zeros((0, 4)), origin_weight=-1.0) == []


@pytest.mark.parametrize("lanes, kwargs, error, message", [
    (np.zeros((2, 3)), dict(mode="bogus"), ValueError, "directed lanes must have shape (n, 4): [O_LAT, O_LNG, D_LAT, D_LNG]"),
    (np.zeros((2, 4)), dict(mode=" min"), ValueError,
     "invalid input: directional lane distance mode must be forward, crossed, or minimum"),
    (np.zeros((2, 4)), dict(origin_weight=-1.0), ValueError,
     "invalid input: lane coordinates and endpoint weights must be finite, with non-negative weights"),
    (np.zeros((4, 4))[::2], {}, TypeError, "The given array is not contiguous"),
    (np.zeros((2, 4)), dict(mode=None), TypeError, "argument 'mode': "),
])
def test_lane_refusals(lanes, kwargs, error, message):
    with pytest.raises(error) as e:
        n.geostats_directional_lane_distance_matrix_value(lanes, **kwargs)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("call", [
    "n.geostats_empirical_semivariogram_value(pts, vals, bin_count=12)",
    "n.geostats_deterministic_neighbors_value(pts, pts[:50000], 5)",
    "gp.predict(pts)",  # a neighbour search and a 300-point solve per query
])
def test_long_searches_stop_for_ctrl_c(call):
    from child_runs import outcome_of_ctrl_c
    setup = """
        import numpy as np
        from ostrel import _native as n
        rng = np.random.default_rng(0)
        pts = rng.uniform(0, 100, size=(200000, 2))
        vals = rng.normal(size=200000)
        gp = n.NearestNeighborGPRegressor(n_neighbors=300, range=5.0)
        gp.fit(pts[:5000], vals[:5000])
    """
    assert outcome_of_ctrl_c(setup, call, delay=1.0) == "interrupted"
