"""MarketStructureForecaster from Python: the constructor's conversions and
checks, the refusals before a fit, a fit with its JSON outputs, persistence
and the refusal of hand-edited files."""

import json
import os
import threading

import numpy as np
import pytest

from child_runs import outcome_of_ctrl_c
from ostrel import _native as nat

MSF = nat.MarketStructureForecaster
FRAME_ERR = "invalid graph temporal frame: "
CONFIG = FRAME_ERR + "invalid market structure configuration"
LEVELS = FRAME_ERR + "quantile levels must be strictly increasing values in (0, 1)"
NOT_FIT = "model must be fit before prediction"


def panel(lanes=6, steps=60, calendar=True):
    rng = np.random.default_rng(3)
    ids = ["ab", "ba", "ac", "ca", "bc", "cb"][:lanes]
    primary = rng.uniform(50, 150, lanes) * np.exp(
        0.05 * rng.normal(size=(steps, lanes)) + 0.1 * np.sin(np.arange(steps)[:, None] * 2 * np.pi / 7))
    missing = rng.uniform(size=(steps, lanes)) < 0.1
    missing[:, 0] = False  # the labelled lane is always observed
    primary[missing] = np.nan
    labels = [{"lane_id": "ab", "timestamp": t, "shift": s, "version": "v"}
              for t, s in [(10, "market"), (20, "market"), (30, "no_shift"), (40, "no_shift")]]
    return nat.MarketPanelFrame(
        ids, list(range(steps)), ["rate", "volume"], primary.tolist(),
        rng.poisson(5, size=(steps, lanes)).astype(float).tolist(), [x[0] for x in ids], [x[1] for x in ids],
        [[0.0, 0.0, 1.0, 1.0]] * lanes, [[float(t % 7 == 5)] if calendar else [] for t in range(steps)],
        hierarchy_groups=[["all"]] * lanes, expert_labels_json=json.dumps(labels))


@pytest.fixture(scope="module")
def fitted():
    m = MSF(neural_epochs=5)
    m.fit(panel())
    return m


def test_signature_defaults_and_backend():
    assert MSF.__text_signature__ == (
        "(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, head_learning_rate=0.02, "
        "huber_delta=1.0, quantile_levels=None, graph_strength=0.55, local_strength=0.35, correlation_floor=0.10, "
        "shift_zscore=2.0, calibrate_intervals=True, backend=\"cpu\")")
    m = MSF()
    assert m.backend() == "cpu"
    config = json.loads(m.to_json())["config"]
    assert config["quantile_levels"] == [0.1, 0.5, 0.9] and config["top_k"] == 8
    # "auto" is stored as the backend selected for the dense operation.
    assert MSF(backend="auto").backend() != "auto"


@pytest.mark.parametrize("kw, message", [
    (dict(top_k=0), CONFIG),
    (dict(top_k=9), CONFIG),
    (dict(graph_strength=0.7), CONFIG),  # 0.7 + 0.35 > 1
    (dict(neural_hidden_dim=0), CONFIG),
    (dict(head_epochs=0), CONFIG),
    (dict(head_learning_rate=float("nan")), CONFIG),
    (dict(shift_zscore=0.0), CONFIG),
    (dict(quantile_levels=[0.5, 0.5]), LEVELS),
    (dict(quantile_levels=[0.0, 0.5]), LEVELS),
    (dict(quantile_levels=[0.5, 1.0]), LEVELS),
    (dict(quantile_levels=[]), LEVELS),
    (dict(backend="no-such-backend"), FRAME_ERR + "invalid market accelerator backend: "),
])
def test_configuration_refusals(kw, message):
    with pytest.raises(ValueError) as e:
        MSF(**kw)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("kw", [
    dict(top_k=8), dict(top_k=1), dict(graph_strength=0.65), dict(neural_epochs=0),
    dict(quantile_levels=(0.05, 0.95)), dict(calibrate_intervals=np.False_), dict(correlation_floor=-1.0),
])
def test_configurations_accepted(kw):
    MSF(**kw)


@pytest.mark.parametrize("kw, error", [
    (dict(quantile_levels="0.5"), TypeError),
    (dict(top_k=-1), OverflowError),
    (dict(top_k=1.5), TypeError),
    (dict(calibrate_intervals=1), TypeError),
    (dict(backend=None), TypeError),
])
def test_argument_kinds(kw, error):
    with pytest.raises(error):
        MSF(**kw)


def test_outputs_refused_before_fit(tmp_path):
    m = MSF()
    for call in (lambda: m.predict_json(1, None), lambda: m.weekly_rollups_json(1, None), m.nowcast_json,
                 lambda: m.explorer_json(1), m.relationships_json):
        with pytest.raises(ValueError, match=f"^{NOT_FIT}$"):
            call()
    # Unfitted models still write and read back.
    again = MSF.from_json(m.to_json())
    assert again.to_json() == m.to_json()
    with pytest.raises(TypeError, match="^argument 'frame': "):
        m.fit("frame")


def test_fit_outputs(fitted):
    cal = [[0.0]] * 4
    rows = json.loads(fitted.predict_json(4, cal))
    assert len(rows) == 4 * 6 and rows[0]["timestamp"] == 60 and rows[-1]["horizon"] == 4
    assert all(r["primary_lower"] <= r["primary"] <= r["primary_upper"] for r in rows)
    assert json.loads(fitted.weekly_rollups_json(4, cal))[0]["days"] >= 1
    assert len(json.loads(fitted.nowcast_json())) == 6
    assert set(json.loads(fitted.explorer_json(2))) == {"explanations", "forecasts", "kernels", "lanes", "target_names"}
    kinds = {k for r in json.loads(fitted.relationships_json()) for k in r["kinds"]}
    assert "reverse_lane" in kinds
    with pytest.raises(ValueError, match=f"^{FRAME_ERR}forecast horizon must be positive$"):
        fitted.predict_json(0, cal)
    with pytest.raises(ValueError, match=f"^{FRAME_ERR}future calendar is required because calendar features were fitted$"):
        fitted.predict_json(2, None)
    with pytest.raises(ValueError, match="^" + FRAME_ERR + "future calendar must provide finite features"):
        fitted.weekly_rollups_json(2, [[float("nan")], [0.0]])


def test_failed_fit_leaves_the_model(fitted):
    before = fitted.to_json()
    nan = float("nan")
    other = nat.MarketPanelFrame(["x"], [0, 1], ["p", "s"], [[nan], [nan]], [[0.0], [0.0]], ["o"], ["d"],
                                 [[0.0] * 4], [[], []], hierarchy_groups=[["g"]])
    with pytest.raises(ValueError, match="lane 'x' has no observed primary values in any supplied hierarchy group"):
        fitted.fit(other)
    assert fitted.to_json() == before


def test_a_diverging_fit_fails_and_changes_nothing():
    m = MSF(head_learning_rate=1e6, neural_epochs=0)
    before = m.to_json()
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: market (joint heads|interval calibration) "
                                         r"diverged: .*; lower head_learning_rate \(got 1000000\)$"):
        m.fit(panel())
    assert m.to_json() == before
    with pytest.raises(ValueError, match=f"^{NOT_FIT}$"):
        m.predict_json(1, None)


def test_persistence_round_trip(fitted, tmp_path):
    text = fitted.to_json()
    path = tmp_path / "market.json"
    fitted.save(path)  # path-like
    assert path.read_text(encoding="utf-8") == text
    loaded = MSF.load(str(path))
    assert loaded.to_json() == text
    # Outputs after load equal those before save.
    cal = [[1.0]] * 3
    assert loaded.predict_json(3, cal) == fitted.predict_json(3, cal)
    assert loaded.nowcast_json() == fitted.nowcast_json()
    assert loaded.explorer_json(3) == fitted.explorer_json(3)
    with pytest.raises(ValueError, match="^serialization error: trailing characters"):
        MSF.from_json(text + " x")
    with pytest.raises(ValueError, match="^io error: "):
        MSF.load(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="^io error: "):
        fitted.save(tmp_path / "no" / "such" / "m.json")


@pytest.mark.parametrize("edit, member", [
    (lambda m: m["primary_means"].pop(), "`primary_means` holds 5 entries"),
    (lambda m: m["weekly_primary"][2].append(0.0), "`weekly_primary` row 2 holds 7 entries"),
    (lambda m: m["relationships"][0][0].update(target_lane_id="zz"), "`relationships[0][0]` names lane \"zz\""),
    (lambda m: m["joint_heads"]["primary_quantiles"].pop(), "`joint_heads.primary_quantiles` holds 2 entries"),
])
def test_hand_edited_files_are_refused(fitted, tmp_path, edit, member):
    model = json.loads(fitted.to_json())
    edit(model)
    path = tmp_path / "edited.json"
    path.write_text(json.dumps(model), encoding="utf-8")
    with pytest.raises(ValueError, match="^serialization error: " + member.replace("[", r"\[").replace("]", r"\]")):
        MSF.load(path)


def test_stored_configuration_is_checked_at_the_next_fit(fitted):
    model = json.loads(fitted.to_json())
    model["config"]["top_k"] = 100
    edited = MSF.from_json(json.dumps(model))  # read as written
    with pytest.raises(ValueError, match=f"^{CONFIG}$"):
        edited.fit(panel())


def test_outputs_run_at_once_from_threads(fitted):
    cal = [[0.0]] * 50
    expected = fitted.predict_json(50, cal)
    results = []
    threads = [threading.Thread(target=lambda: results.append(fitted.predict_json(50, cal))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4



def test_ctrl_c_during_a_fit_keeps_the_earlier_fit():
    setup = f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from test_market_forecaster import panel
        from ostrel import _native as nat
        frame = panel()
        quick = nat.MarketStructureForecaster(neural_epochs=0, head_epochs=2, calibrate_intervals=False)
        quick.fit(frame)
        # The same fitted model, now set to train its heads for ever.
        m = nat.MarketStructureForecaster.from_json(quick.to_json().replace('"head_epochs":2', '"head_epochs":10000000000'))
        before = m.predict_json(3, [[0.0]] * 3)

        def fit_again():
            try:
                m.fit(frame)
            except KeyboardInterrupt:
                assert m.predict_json(3, [[0.0]] * 3) == before
                raise
        """
    assert outcome_of_ctrl_c(setup, "fit_again()") == "interrupted"
