"""The geo causal functions: panel conversion, the five services, JSON layouts."""

import json
import math

import numpy as np
import pytest

from ostrel import _native as n


def row(unit, time, outcome, treated=False, lat=None, lon=None, covariates=None, label=None):
    return (unit, time, outcome, treated, covariates or {}, lat, lon, label)


THREE_UNITS = [
    row("T", "1", 10.0, True), row("T", "2", 10.0, True), row("T", "3", 15.0, True),
    row("c1", "1", 9.0), row("c1", "2", 9.0), row("c1", "3", 10.0),
    row("c2", "1", 12.0), row("c2", "2", 12.0), row("c2", "3", 12.0),
]


def random_panel(units=9, periods=6, treated=(0,), seed=3):
    rng = np.random.default_rng(seed)
    rows = []
    for u in range(units):
        level = rng.normal(10.0, 2.0)
        for t in range(periods):
            y = level + 0.2 * t + rng.normal(scale=0.3) + (1.5 if u in treated and t >= periods // 2 else 0.0)
            rows.append(row(f"u{u}", f"p{t}", float(y), u in treated))
    return rows


def sdid_reference(rows, intervention, treated):
    """The estimate's formulas in NumPy (row order sums, byte-ordered labels)."""
    unit = np.array([r[0] for r in rows])
    time = np.array([r[1] for r in rows])
    y = np.array([r[2] for r in rows])
    pre = np.array([t < intervention for t in time])
    in_t = np.isin(unit, list(treated))
    controls = sorted(set(unit) - set(treated))
    ptm = y[in_t & pre].mean()
    w = np.array([1.0 / (abs(y[(unit == c) & pre].mean() - ptm) + 1e-6) for c in controls])
    w = w / w.sum()
    row_w = np.array([w[controls.index(u)] if u in controls else 0.0 for u in unit])
    synth = lambda mask: (y[mask] * row_w[mask]).sum() / row_w[mask].sum()
    post = ~pre
    return (y[in_t & post].mean() - ptm) - (synth(~in_t & post) - synth(~in_t & pre))


# ---- conversions and panel validation -----------------------------------

def test_row_and_weight_conversions():
    good = [row("a", "1", 1.0, True), row("b", "1", 2.0)]
    with pytest.raises(TypeError, match=r"^argument 'rows': .*PyTuple"):
        n.geo_causal_spillover_diagnostics([list(good[0])], [])
    with pytest.raises(ValueError, match=r"^expected tuple of length 8, but got tuple of length 7$"):
        n.geo_causal_spillover_diagnostics([good[0][:7]], [])
    with pytest.raises(TypeError, match=r"^argument 'rows': Can't extract `str` to `Vec`"):
        n.geo_causal_spillover_diagnostics("rows", [])
    with pytest.raises(TypeError, match=r"^argument 'spatial_weights': .*PyTuple"):
        n.geo_causal_spillover_diagnostics(good, [["a", "b", 1.0]])
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        n.geo_causal_spillover_diagnostics(good, [("a", "b")])
    with pytest.raises(TypeError, match=r"^argument 'rows': "):
        n.geo_causal_spillover_diagnostics([("a", "1", 1.0, 1, {}, None, None, None)], [])
    # A type error of a later argument wins over a validation error of rows.
    with pytest.raises(TypeError, match=r"^argument 'intervention_time': "):
        n.geo_causal_synthetic_did_summary([], [], 3, 0, 0)
    with pytest.raises(OverflowError):
        n.geo_causal_synthetic_did_summary(THREE_UNITS, [], "3", -1, 0)
    # NumPy booleans, int outcomes, covariates and labels are accepted.
    text = n.geo_causal_spillover_diagnostics(
        [("a", "1", 3, np.bool_(True), {"x": 1.0}, None, None, "lbl"), row("b", "1", 2.0)], [])
    assert json.loads(text)["warnings"] == []
    assert n.geo_causal_synthetic_did_summary(THREE_UNITS, [], "3", 2**64 - 1, 0).startswith("{\n")


@pytest.mark.parametrize("rows, weights, message", [
    ([], [], "GeoCausalPanel requires at least one row"),
    ([row("a", "1", 1.0), row("b", "1", 1.0), row("", "1", 1.0)], [], "row 2 has an empty unit_id"),
    ([row("a", "", 1.0)], [], "row 0 has an empty time"),
    ([row("a", "1", math.nan)], [], "row 0 outcome must be finite"),
    ([row("a", "1", 1.0, lat=40.0)], [], "row 0 must provide both latitude and longitude or neither"),
    ([row("a", "1", 1.0)], [("a", "zz", 1.0)], "spatial weight references unknown units a -> zz"),
    ([row("a", "1", 1.0)], [("a", "a", -0.5)], "spatial weights must be finite and non-negative"),
    ([row("a", "1", 1.0)], [("a", "a", math.inf)], "spatial weights must be finite and non-negative"),
])
def test_panel_messages(rows, weights, message):
    with pytest.raises(ValueError) as err:
        n.geo_causal_spillover_diagnostics(rows, weights)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        n.geo_causal_design_summary(rows, weights, "1", 0, 0, 0)
    assert str(err.value) == message


# ---- synthetic DiD --------------------------------------------------------

def test_synthetic_did_three_units_and_key_order():
    text = n.geo_causal_synthetic_did_summary(THREE_UNITS, [], "3", 0, 0)
    lines = text.split("\n")
    assert lines[0] == "{" and lines[1] == '  "assumptions": ['
    keys = [l.split('"')[1] for l in lines if l.startswith('  "')]
    assert keys == ["assumptions", "backend_requested", "backend_selected", "effect", "placebo_estimates",
                    "pre_synthetic_mean", "pre_treated_mean", "synthetic_post_mean", "time_weights",
                    "treated_post_mean", "unit_weights", "warnings"]
    s = json.loads(text)
    assert s["backend_requested"] == "cpu" and s["backend_selected"] == "cpu"
    assert s["pre_treated_mean"] == 10.0 and s["treated_post_mean"] == 15.0
    assert s["unit_weights"]["c1"] == pytest.approx(0.6666666, abs=1e-6)
    assert s["unit_weights"]["c2"] == pytest.approx(0.3333334, abs=1e-6)
    assert s["time_weights"] == {"1": 0.5, "2": 0.5}
    assert s["effect"] == pytest.approx(sdid_reference(THREE_UNITS, "3", ["T"]), abs=1e-12)
    assert s["effect"] == pytest.approx(4.3333334, abs=1e-6)
    assert s["placebo_estimates"] == [] and s["warnings"] == []


def test_synthetic_did_messages():
    cases = [
        ((THREE_UNITS, [], "", 0, 0), "intervention_time must be provided"),
        (([row("a", "1", 1.0), row("a", "2", 1.0)], [], "2", 0, 0), "at least one treated unit is required"),
        ((THREE_UNITS, [], "0", 0, 0), "synthetic DID requires non-empty pre and post periods"),
        ((THREE_UNITS, [], "3", 0, 0, "cuda"),
         "requested compute backend cuda is not available in this build; available backends: {available}"),
        ((THREE_UNITS, [], "3", 0, 0, "tpu"),
         "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    ]
    # Listing first makes the list in the message deterministic.
    caps = json.loads(n.accelerator_capabilities_value())["backends"]
    listed = ", ".join(e["backend"] for e in caps if e["available"] and e["backend"] in ("cpu", "webgpu"))
    for args, message in cases:
        with pytest.raises(ValueError) as err:
            n.geo_causal_synthetic_did_summary(*args)
        assert str(err.value) == message.replace("{available}", listed)
    one_control = [row("T", "1", 1.0, True), row("T", "2", 2.0, True), row("c", "1", 1.0), row("c", "2", 1.0)]
    # placebo_n 0 skips the runs and their precondition.
    json.loads(n.geo_causal_synthetic_did_summary(one_control, [], "2", 0, 0))
    with pytest.raises(ValueError, match="^placebo tests require treated units and more control units"):
        n.geo_causal_synthetic_did_summary(one_control, [], "2", 0, 1)


def test_non_finite_coordinates_fail_as_value_error():
    rows = [row("T", "1", 1.0, True, math.nan, 0.0), row("T", "2", 2.0, True, math.nan, 0.0),
            row("c", "1", 1.0, False, 0.0, 1.0), row("c", "2", 1.0, False, 0.0, 1.0)]
    with pytest.raises(ValueError) as err:
        n.geo_causal_synthetic_did_summary(rows, [], "2", 0, 0)
    assert str(err.value) == "validated geographic panels always support CPU spillover diagnostics"


def test_placebos_agree_everywhere():
    rows = random_panel(units=12, periods=8, treated=(0, 5))
    seed = 2**64 - 2  # seeds wrap
    placebos = n.geo_causal_spatial_placebos(rows, [], "p4", seed, 6)
    assert isinstance(placebos, list) and len(placebos) == 6
    summary = json.loads(n.geo_causal_synthetic_did_summary(rows, [], "p4", seed, 6))
    assert summary["placebo_estimates"] == placebos
    # One (sequential) run equals the first of several (pool tasks).
    assert n.geo_causal_spatial_placebos(rows, [], "p4", seed, 1) == placebos[:1]
    assert n.geo_causal_spatial_placebos(rows, [], "p4", seed, 0) == []
    # Each run is the estimate on the seeded draw of controls, in uint64 arithmetic.
    controls = sorted({r[0] for r in rows} - {"u0", "u5"})
    for r, effect in enumerate(placebos):
        run_seed = (seed + r) % 2**64
        keys = []
        for c in controls:
            k = np.uint64(run_seed) ^ np.uint64(0x9E3779B97F4A7C15)
            with np.errstate(over="ignore"):
                for b in c.encode():
                    k = k * np.uint64(6364136223846793005) + np.uint64(b) + np.uint64(1442695040888963407)
            keys.append(int(k))
        drawn = [c for _, c in sorted(zip(keys, controls), key=lambda kc: kc[0])][:2]
        assert effect == pytest.approx(sdid_reference(rows, "p4", drawn), abs=1e-12)


# ---- design ----------------------------------------------------------------

def test_design_summary_layout_and_messages():
    rows = random_panel(units=10, periods=6, treated=())
    text = n.geo_causal_design_summary(rows, [("u1", "u2", 1.0)], "p3", 5, 2, 4)
    lines = text.split("\n")
    assert lines[0] == "{" and lines[1] == '  "candidate_test_geos": ['
    keys = [l.split('"')[1] for l in lines if l.startswith('  "')]
    assert keys == ["candidate_test_geos", "balance_score", "estimated_detectable_lift", "placebo_estimates",
                    "assumptions", "warnings", "metadata"]
    d = json.loads(text)
    assert list(d["metadata"]) == ["accelerated_operation", "backend_requested", "backend_selected"]
    assert d["metadata"]["backend_requested"] == "cpu"
    assert len(d["placebo_estimates"]) == 4
    x = np.array(d["placebo_estimates"])
    pre = np.array([r[2] for r in rows if r[0] in d["candidate_test_geos"] and r[1] < "p3"])
    assert d["estimated_detectable_lift"] == pytest.approx(1.96 * x.std() / abs(pre.mean()), rel=1e-12)
    with pytest.raises(ValueError) as err:
        n.geo_causal_design_summary(rows, [], "p0", 0, 0, 0)
    assert str(err.value) == "candidate_count must be positive"
    with pytest.raises(ValueError) as err:
        n.geo_causal_design_summary(rows, [], "p0", 0, 1, 0)
    assert str(err.value) == "design requires pre-period rows before intervention_time"
    with pytest.raises(ValueError, match="^unknown compute backend tpu"):
        n.geo_causal_design_summary(rows, [], "p3", 0, 0, 0, backend="tpu")


# ---- spillover -------------------------------------------------------------

def test_spillover_distances_and_exposures():
    rows = [row("t", "1", 1.0, True, 0.0, 0.0), row("c", "1", 1.0, False, 0.0, 1.0), row("d", "1", 1.0)]
    d = json.loads(n.geo_causal_spillover_diagnostics(rows, [("d", "t", 0.0), ("c", "d", 2.0)]))
    assert d["min_treated_control_distance"] == pytest.approx(111.2, abs=0.01)
    assert d["min_treated_control_distance"] == d["mean_treated_control_distance"]
    assert d["adjacent_treated_control_pairs"] == [["d", "t", 0.0]]
    assert d["treated_weight_exposure"] == 0.0 and d["control_weight_exposure"] == 2.0
    text = n.geo_causal_spillover_diagnostics([row("t", "1", 1.0, True), row("c", "1", 1.0)], [])
    assert '"min_treated_control_distance": null' in text
    assert '"treated_weight_exposure": -0.0' in text and '"control_weight_exposure": -0.0' in text
    assert text.split("\n")[1] == '  "adjacent_treated_control_pairs": [],'
    with pytest.raises(ValueError, match="^unknown compute backend tpu"):
        n.geo_causal_spillover_diagnostics([row("t", "1", 1.0, True)], [], backend="tpu")


def test_spillover_distances_match_haversine():
    rng = np.random.default_rng(4)
    lat, lon = rng.uniform(-60, 60, size=12), rng.uniform(-170, 170, size=12)
    rows = [row(f"u{i:02d}", "1", 1.0, i < 3, float(lat[i]), float(lon[i])) for i in range(12)]
    d = json.loads(n.geo_causal_spillover_diagnostics(rows, []))
    r = np.radians
    a = (np.sin((r(lat[3:])[None, :] - r(lat[:3])[:, None]) / 2) ** 2
         + np.cos(r(lat[:3]))[:, None] * np.cos(r(lat[3:]))[None, :]
         * np.sin((r(lon[3:])[None, :] - r(lon[:3])[:, None]) / 2) ** 2)
    km = 2 * 6371.0088 * np.arcsin(np.sqrt(a))
    assert d["min_treated_control_distance"] == pytest.approx(km.min(), rel=1e-4)
    assert d["mean_treated_control_distance"] == pytest.approx(km.mean(), rel=1e-4)


# ---- representation --------------------------------------------------------

def test_representation_two_regions_and_messages():
    text = n.geo_causal_representation_report_value([[0], [1], [10], [11]], [0, 1, 10, 11],
                                                    ["a", "a", "b", "b"], "b")
    assert "\n" not in text and text.startswith('{"transformed_features":[[5.0],[6.0],[5.0],[6.0]],')
    rep = json.loads(text)
    assert list(rep) == ["transformed_features", "heldout_region", "raw_rmse", "invariant_rmse", "improvement",
                         "losses", "warnings", "metadata"]
    assert rep["raw_rmse"] == pytest.approx(0.0, abs=1e-4)
    assert rep["invariant_rmse"] == pytest.approx(10.0, abs=1e-4)
    assert rep["losses"]["domain_adversarial_loss"] == 0.0
    assert rep["losses"]["representation_smoothness_penalty"] == 1.0
    assert list(rep["losses"]) == sorted(rep["losses"]) and len(rep["losses"]) == 5
    assert list(rep["metadata"]) == sorted(rep["metadata"]) and len(rep["metadata"]) == 8
    assert rep["metadata"]["backend_requested"] == "auto"
    for args, message in [
        (([[1.0], [2.0]], [1.0], ["a", "b"], "a"), "features, outcomes, and regions must have matching row counts"),
        (([[1.0, 2.0, 3.0], [1.0, 2.0]], [1.0, 2.0], ["a", "b"], "a"), "feature rows must be finite with fixed width"),
        (([[1.0], [2.0]], [1.0, 2.0], ["a", "a"], "a"), "heldout_region must have both held-out and training rows"),
    ]:
        with pytest.raises(ValueError) as err:
            n.geo_causal_representation_report_value(*args)
        assert str(err.value) == message
    with pytest.raises(TypeError, match=r"^argument 'regions': "):
        n.geo_causal_representation_report_value([[1.0]], [1.0], "a", "a")


def test_representation_matches_numpy_ridge():
    rng = np.random.default_rng(8)
    x = rng.normal(size=(60, 3)) + np.repeat(np.arange(3), 20)[:, None]
    y = x @ np.array([1.0, -2.0, 0.5]) + 3.0 + rng.normal(scale=0.1, size=60)
    regions = [f"r{i // 20}" for i in range(60)]
    rep = json.loads(n.geo_causal_representation_report_value(x.tolist(), y.tolist(), regions, "r2"))
    train, held = np.arange(40), np.arange(40, 60)
    u = np.hstack([np.ones((60, 1)), x])
    a = u[train].T @ u[train] + np.diag([0.0, 1e-6, 1e-6, 1e-6])
    beta = np.linalg.solve(a, u[train].T @ y[train])
    assert rep["raw_rmse"] == pytest.approx(np.sqrt(np.mean((u[held] @ beta - y[held]) ** 2)), rel=1e-9)


def test_placebo_runs_beyond_memory_are_refused_and_long_runs_stop_for_ctrl_c():
    rows = random_panel(units=12, periods=8, treated=(0, 5))
    for count in (2**62, 2**64 - 1):
        with pytest.raises(ValueError, match=f"^placebo run count {count} needs more memory than this machine has$"):
            n.geo_causal_spatial_placebos(rows, [], "p4", 1, count)
    from child_runs import outcome_of_ctrl_c
    setup = ("import ostrel._native as n\n"
             "rows = [(f'u{u}', f'p{t}', float(u + t), u == 0, {}, None, None, None)"
             " for u in range(12) for t in range(8)]\n")
    assert outcome_of_ctrl_c(setup, "n.geo_causal_spatial_placebos(rows, [], 'p4', 1, 10**7)") == "interrupted"


@pytest.mark.parametrize("call", [
    "n.geo_causal_synthetic_did_summary(rows, [], 't0030', 1, 10**6)",
    "n.geo_causal_design_summary(rows, [], 't0030', 1, 100, 10**5)",
])
def test_ctrl_c_during_summaries_raises_keyboard_interrupt(call):
    from child_runs import outcome_of_ctrl_c
    setup = """
        import ostrel._native as n
        rows = [(f'u{u:03d}', f't{t:04d}', float((u * 7 + t * 3) % 11), u < 20, {}, None, None, None)
                for u in range(400) for t in range(60)]
    """
    assert outcome_of_ctrl_c(setup, call) == "interrupted"
