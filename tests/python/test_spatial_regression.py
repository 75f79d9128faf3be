"""SpatialWeights and the four spatial regressor classes."""

import json
import os
import threading

import numpy as np
import pytest

from ostrel import _native as n

CLASSES = [
    (n.SpatialLagRegressor, "SpatialLag"),
    (n.SpatialErrorRegressor, "SpatialError"),
    (n.SpatialDurbinRegressor, "SpatialDurbin"),
    (n.SpatialTwoStageLeastSquares, "SpatialTwoStageLeastSquares"),
]
DIAGNOSTIC_KEYS = [
    "residual_morans_i", "log_likelihood", "aic", "bic", "rho", "lambda", "sigma2", "n_samples",
    "n_features", "isolated_rows", "direct_effects", "indirect_effects", "total_effects",
]


def rook(side):
    rows, cols = [], []
    for r in range(side):
        for c in range(side):
            i = r * side + c
            for dr, dc in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                if 0 <= r + dr < side and 0 <= c + dc < side:
                    rows.append(i)
                    cols.append((r + dr) * side + c + dc)
    return rows, cols


def dense_w(side):
    rows, cols = rook(side)
    w = np.zeros((side * side, side * side))
    w[rows, cols] = 1.0
    return w / w.sum(axis=1, keepdims=True)


@pytest.fixture(scope="module")
def lattice():
    side = 9
    rows, cols = rook(side)
    w = n.SpatialWeights(side * side, side * side, rows, cols, [1.0] * len(rows))
    rng = np.random.default_rng(11)
    x = rng.normal(size=(side * side, 2))
    mean = 0.5 + x @ np.array([1.5, -0.75]) + rng.normal(scale=0.5, size=side * side)
    y = np.linalg.solve(np.eye(side * side) - 0.4 * dense_w(side), mean)
    return w, x, y, dense_w(side)


@pytest.fixture(scope="module")
def fitted(lattice):
    w, x, y, _ = lattice
    out = {}
    for cls, _kind in CLASSES:
        m = cls()
        m.fit(x.tolist(), y.tolist(), w)
        out[cls] = m
    return out


# ---- SpatialWeights --------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        ((2, 3, [], [], []), "spatial weights must be square"),
        ((2, 2, [0], [1], []), "weights rows, cols, and values must have the same length"),
        ((2, 2, [0], [0], [0.5]), "spatial econometric weights must have a zero diagonal"),
        ((2, 2, [0], [5], [1.0]), "geo core error: edges must reference valid nodes with non-negative finite weights"),
        ((2, 2, [0], [1], [-1.0]), "geo core error: edges must reference valid nodes with non-negative finite weights"),
        ((0, 0, [], [], []), "geo core error: n_nodes must be positive"),
        ((2, 2, [0, 1], [5, 0], [1.0, float("nan")]), "spatial weights must contain only finite values"),
        ((2, 2, [0], [1], [float("inf")]), "spatial weights must contain only finite values"),
    ],
)
def test_weights_refusals(args, message):
    with pytest.raises(ValueError) as e:
        n.SpatialWeights(*args)
    assert str(e.value) == message


def test_row_counts_beyond_memory_are_refused_before_allocating():
    from child_runs import run_with_address_space_limit
    with pytest.raises(ValueError, match="^n_rows 10000000000 needs more memory than this machine has$"):
        n.SpatialWeights(10**10, 10**10, [0], [1], [1.0])
    out = run_with_address_space_limit("""
        import ostrel._native as n
        try:
            n.SpatialWeights(10**9, 10**9, [0], [1], [1.0])
        except ValueError as e:
            print(e)
    """, 2 * 2**30)
    assert out == "n_rows 1000000000 needs more memory than this machine has"


def test_weights_views_and_conversions():
    w = n.SpatialWeights(3, 3, [0, 1], [1, 0], [1.0, 2.0])
    assert (w.n_rows, w.isolated_rows()) == (3, [2])
    assert n.SpatialWeights(2, 2, [0, 1], [0, 0], [0.0, 0.0]).isolated_rows() == [0, 1]
    assert n.SpatialWeights(3, 3, [0], [1], [1.0], row_standardize=np.bool_(False)).n_rows == 3
    with pytest.raises(TypeError, match="^argument 'row_standardize': "):
        n.SpatialWeights(2, 2, [0], [1], [1.0], None)
    with pytest.raises(TypeError, match="^argument 'rows': "):
        n.SpatialWeights(2, 2, "01", [1], [1.0])
    with pytest.raises(OverflowError):
        n.SpatialWeights(-1, -1, [], [], [])


# ---- construction and refusals --------------------------------------------


def test_backend_before_and_after_fit(lattice):
    w, x, y, _ = lattice
    assert n.SpatialLagRegressor().backend() == "cpu"
    m = n.SpatialErrorRegressor(backend="Metal")
    assert m.backend() == "Metal"
    with pytest.raises(TypeError, match="^argument 'backend': "):
        n.SpatialDurbinRegressor(backend=1)
    odd = n.SpatialLagRegressor(backend="no-such-backend")
    with pytest.raises(ValueError, match="^accelerator backend error: "):
        odd.fit(x.tolist(), y.tolist(), w)
    with pytest.raises(RuntimeError, match="^SpatialLagRegressor is not fitted$"):
        odd.coefficients()
    cpu = n.SpatialErrorRegressor(backend="cpu")
    cpu.fit(x.tolist(), y.tolist(), w)
    assert cpu.backend() == "cpu"


@pytest.mark.parametrize("cls, kind", CLASSES)
def test_not_fitted_and_argument_order(cls, kind, lattice, tmp_path):
    w, x, _, _ = lattice
    m = cls()
    for call in (m.intercept, m.coefficients, m.durbin_coefficients, m.diagnostics_json,
                 lambda: m.predict(x.tolist(), w), lambda: m.save(str(tmp_path / "no" / "m.json"))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{cls.__name__} is not fitted"
    with pytest.raises(TypeError):  # argument errors come before the fitted check
        m.predict("rows", w)
    with pytest.raises(TypeError, match="^argument 'spatial_weights': "):
        m.predict(x.tolist(), "w")


def test_fit_refusals_keep_the_model(lattice, fitted):
    w, x, y, _ = lattice
    m = n.SpatialLagRegressor()
    with pytest.raises(ValueError, match="^y must contain at least one row$"):
        m.fit([], [], w)
    with pytest.raises(ValueError, match="^X and y must contain the same number of rows$"):
        m.fit(x.tolist()[:3], y.tolist()[:4], w)
    with pytest.raises(RuntimeError):
        m.intercept()
    m.fit(x.tolist(), y.tolist(), w)
    before = (m.intercept(), m.coefficients(), m.backend())
    with pytest.raises(ValueError, match="^y must contain only finite values$"):
        m.fit(x.tolist(), [float("nan")] + y.tolist()[1:], w)
    assert (m.intercept(), m.coefficients(), m.backend()) == before
    with pytest.raises(ValueError, match="^X has 3 features, but model was fitted with 2$"):
        m.predict(np.ones((81, 3)).tolist(), w)


# ---- results against NumPy references --------------------------------------


def test_lag_fit_and_prediction_match_closed_forms(lattice, fitted):
    w, x, y, wd = lattice
    m = fitted[n.SpatialLagRegressor]
    d = json.loads(m.diagnostics_json())
    rho, b0, beta = d["rho"], m.intercept(), np.array(m.coefficients())
    assert abs(rho - 0.4) < 0.15
    # The prediction solves (I - rho W) y = X beta + b0.
    ref = np.linalg.solve(np.eye(len(y)) - rho * wd, x @ beta + b0)
    np.testing.assert_allclose(m.predict(x.tolist(), w), ref, rtol=0, atol=1e-10)
    # At the optimum, the coefficients are least squares of y - rho W y on [1, X].
    design = np.column_stack([np.ones(len(y)), x])
    coef = np.linalg.lstsq(design, y - rho * wd @ y, rcond=None)[0]
    np.testing.assert_allclose([b0, *beta], coef, rtol=1e-9, atol=1e-12)
    # Concentrated log-likelihood at rho.
    e = y - rho * wd @ y - design @ coef
    s2 = e @ e / len(y)
    ll = np.linalg.slogdet(np.eye(len(y)) - rho * wd)[1] - len(y) / 2 * (np.log(2 * np.pi * s2) + 1)
    assert abs(d["log_likelihood"] - ll) < 1e-8
    # Effects: total = beta / (1 - rho) for row-standardised W without isolated rows.
    np.testing.assert_allclose(d["total_effects"], beta / (1 - rho), rtol=1e-9)
    assert d["n_samples"] == 81 and d["n_features"] == 2 and d["isolated_rows"] == []
    # Residual Moran's I.
    r = y - (design @ coef + rho * wd @ y)
    z = r - r.mean()
    moran = len(r) / wd.sum() * (z @ wd @ z) / (z @ z)
    assert abs(d["residual_morans_i"] - moran) < 1e-10


def test_two_stage_matches_the_iv_closed_form(lattice, fitted):
    w, x, y, wd = lattice
    m = fitted[n.SpatialTwoStageLeastSquares]
    d = json.loads(m.diagnostics_json())
    h = np.column_stack([np.ones(len(y)), x, wd @ x])
    z = np.column_stack([np.ones(len(y)), x, wd @ y])
    zhat = h @ np.linalg.solve(h.T @ h, h.T @ z)
    coef = np.linalg.solve(zhat.T @ z, zhat.T @ y)
    np.testing.assert_allclose([m.intercept(), *m.coefficients(), d["rho"]], coef, rtol=1e-8, atol=1e-10)
    assert d["log_likelihood"] is None and d["aic"] is None and d["bic"] is None
    assert d["total_effects"] is not None


def test_fit_cost_notes_name_each_estimator():
    # The two-stage fit searches no likelihood, so its note must not claim
    # the maximum-likelihood trials.
    two_stage = n.SpatialTwoStageLeastSquares.fit.__doc__
    assert "283 trials" not in two_stage and "least-squares solves" in two_stage
    for cls in (n.SpatialLagRegressor, n.SpatialErrorRegressor, n.SpatialDurbinRegressor):
        assert "283 trials" in cls.fit.__doc__


def test_kind_specific_members(fitted):
    for cls, _kind in CLASSES:
        m = fitted[cls]
        d = json.loads(m.diagnostics_json())
        assert len(m.durbin_coefficients()) == (2 if cls is n.SpatialDurbinRegressor else 0)
        assert (d["lambda"] is not None) == (cls is n.SpatialErrorRegressor)
        assert (d["direct_effects"] is None) == (cls is n.SpatialErrorRegressor)


def test_diagnostics_json_is_compact_with_thirteen_keys(fitted):
    text = fitted[n.SpatialErrorRegressor].diagnostics_json()
    assert " " not in text and "\n" not in text
    assert list(json.loads(text)) == DIAGNOSTIC_KEYS


# ---- model files ------------------------------------------------------------


@pytest.mark.parametrize("cls, kind", CLASSES)
def test_save_load_round_trip(cls, kind, fitted, lattice, tmp_path):
    w, x, _, _ = lattice
    m = fitted[cls]
    path = tmp_path / "model.json"
    m.save(path)  # os.PathLike is accepted
    text = path.read_text()
    assert text.startswith('{\n  "kind": "%s",' % kind) and not text.endswith("\n")
    back = cls.load(str(path))
    assert type(back) is cls
    assert (back.intercept(), back.coefficients(), back.durbin_coefficients(), back.backend()) == (
        m.intercept(), m.coefficients(), m.durbin_coefficients(), m.backend())
    assert back.diagnostics_json() == m.diagnostics_json()
    assert back.predict(x.tolist(), w) == m.predict(x.tolist(), w)
    back.save(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_text() == text
    for other, other_kind in CLASSES:
        if other is not cls:
            with pytest.raises(ValueError) as e:
                other.load(str(path))
            assert str(e.value) == f"artifact contains {kind}, but {other.__name__} requires {other_kind}"


def test_load_refusals(fitted, tmp_path):
    path = tmp_path / "m.json"
    fitted[n.SpatialLagRegressor].save(str(path))
    model = json.loads(path.read_text())

    def load_edited(**members):
        edited = dict(model, **members)
        p = tmp_path / "edited.json"
        p.write_text(json.dumps(edited))
        return n.SpatialLagRegressor.load(str(p))

    cases = [
        ({"rho": None}, "serialized spatial regression model kind does not match its parameters"),
        ({"coefficients": []}, "serialized spatial regression model contains invalid numeric state"),
        ({"residuals": model["residuals"][:-1]}, "serialized spatial regression model has inconsistent dimensions"),
        ({"fitted_values": model["fitted_values"][:5], "residuals": model["residuals"][:5]},
         "serialized spatial regression model has inconsistent dimensions"),
        ({"diagnostics": dict(model["diagnostics"], total_effects=[1.0, 2.0, 3.0])},
         "serialized spatial regression model has inconsistent diagnostics"),
        ({"diagnostics": dict(model["diagnostics"], sigma2=-1e-300)},
         "serialized spatial regression model has inconsistent diagnostics"),
        # The backend names are checked as a fit checks the requested name.
        ({"backend": dict(model["backend"], selected="bogus")}, "accelerator backend error: unknown compute backend "
         "bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
        ({"backend": dict(model["backend"], requested="Bogus")}, "accelerator backend error: unknown compute backend "
         "bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
        ({"backend": dict(model["backend"], selected="auto")},
         "serialized spatial regression model selects no compute backend: auto"),
        ({"kind": "Ols", "rho": None, "diagnostics": dict(model["diagnostics"], rho=None, direct_effects=None,
                                                          indirect_effects=None, total_effects=None)},
         "artifact contains Ols, but SpatialLagRegressor requires SpatialLag"),
    ]
    for members, message in cases:
        with pytest.raises(ValueError) as e:
            load_edited(**members)
        assert str(e.value) == message
    # A file without backend loads with the CPU selection; unknown members are skipped.
    no_backend = {k: v for k, v in model.items() if k != "backend"}
    p = tmp_path / "nb.json"
    p.write_text(json.dumps(dict(no_backend, note="hand edited")))
    assert n.SpatialLagRegressor.load(str(p)).backend() == "cpu"
    p.write_text("{}")
    with pytest.raises(ValueError, match="^serialization error: missing field `kind`"):
        n.SpatialLagRegressor.load(str(p))
    p.write_text("not json")
    with pytest.raises(ValueError, match="^serialization error: "):
        n.SpatialLagRegressor.load(str(p))
    with pytest.raises(OSError, match="^io error: "):
        n.SpatialLagRegressor.load(str(tmp_path / "missing.json"))
    with pytest.raises(TypeError):
        n.SpatialLagRegressor.load(b"bytes.json")


def test_failed_save_keeps_the_previous_file(fitted, tmp_path):
    m = fitted[n.SpatialLagRegressor]
    with pytest.raises(OSError, match="^io error: "):
        m.save(str(tmp_path / "missing" / "m.json"))
    # A directory in the way of the rename: the save fails and nothing is left behind.
    target = tmp_path / "occupied"
    target.mkdir()
    (target / "keep").write_text("x")
    with pytest.raises(OSError):
        m.save(str(target))
    assert sorted(os.listdir(tmp_path)) == ["occupied"]
    assert (target / "keep").read_text() == "x"


# ---- threads and memory ------------------------------------------------------


def test_fit_holds_the_object_exclusively(lattice):
    w, x, y, _ = lattice
    side = 40
    rows, cols = rook(side)
    big_w = n.SpatialWeights(side * side, side * side, rows, cols, [1.0] * len(rows))
    rng = np.random.default_rng(3)
    bx = rng.normal(size=(side * side, 2)).tolist()
    by = (np.array(bx) @ [1.0, 2.0] + rng.normal(size=side * side)).tolist()
    m = n.SpatialLagRegressor()
    m.fit(x.tolist(), y.tolist(), w)
    started = threading.Event()
    t = threading.Thread(target=lambda: (started.set(), m.fit(bx, by, big_w)))
    t.start()
    started.wait()
    seen = set()
    while t.is_alive():
        try:
            m.coefficients()
        except RuntimeError as e:
            seen.add(str(e))
    t.join()
    assert seen == {"Already mutably borrowed"}
    assert len(m.predict(bx, big_w)) == side * side  # the new model is in place


def test_impossible_dense_matrix_is_a_memory_error():
    nodes = 400_000  # 400000^2 doubles: 1.28 TB
    rows = list(range(nodes))
    cols = [(i + 1) % nodes for i in range(nodes)]
    w = n.SpatialWeights(nodes, nodes, rows + cols, cols + rows, [1.0] * (2 * nodes))
    rng = np.random.default_rng(5)
    x = rng.normal(size=(nodes, 1)).tolist()
    y = rng.normal(size=nodes).tolist()
    m = n.SpatialLagRegressor()
    with pytest.raises(MemoryError, match="n = 400000"):
        m.fit(x, y, w)


def test_node_count_that_cannot_be_held_is_refused():
    for count in (2**64 - 1, 2**62):
        with pytest.raises(ValueError, match=f"^n_rows {count} needs more memory than this machine has$"):
            n.SpatialWeights(count, count, [], [], [])


def test_likelihood_fit_stops_for_ctrl_c():
    from child_runs import ctrl_c_run
    # Random neighbours fill the eliminated matrix in: each of the 201 grid
    # points costs about n^3 / 3 operations (a second or more), so the whole
    # fit takes about a minute; the interrupt must end it within one
    # elimination (it would otherwise be raised only once the fit returned).
    setup = """
        import numpy as np
        from ostrel import _native as n
        size, rng = 2000, np.random.default_rng(1)
        rows = np.repeat(np.arange(size), 8)
        cols = (rows + rng.integers(1, size, size=rows.size)) % size
        w = n.SpatialWeights(size, size, rows.tolist(), cols.tolist(), [1.0] * rows.size)
        x = rng.normal(size=(size, 2)).tolist()
        y = rng.normal(size=size).tolist()
        m = n.SpatialLagRegressor()
    """
    report, seconds = ctrl_c_run(setup, "m.fit(x, y, w)", delay=1.0)
    assert report == "interrupted" and seconds < 1.0, seconds
