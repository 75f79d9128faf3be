"""Cross-checks of the market forecaster's read-only views on the committed
fitted text: the nowcast against a NumPy evaluation of its formulas, weekly
rollups against a plain grouping of the forecast rows, the explorer's member
order, and the text round trip. They run once the forecaster class is in the
module."""

import json
import math
import pathlib

import numpy as np
import pytest

from ostrel import _native as nat

pytestmark = pytest.mark.skipif(not hasattr(nat, "MarketStructureForecaster"),
                                reason="the market forecaster class is not in this build")

FIXTURE = pathlib.Path(__file__).parents[1] / "cpp" / "graph_st" / "fixtures" / "market_fitted.json"


def fixture():
    return json.loads(FIXTURE.read_text(encoding="utf-8"))


def load(model):
    return nat.MarketStructureForecaster.from_json(json.dumps(model))


def nowcast_reference(m):
    """The decomposition rows of every lane, from the model's members."""
    ids = m["lane_ids"]
    H = np.array(m["primary_history"], dtype=float)
    O = np.array(m["primary_observed"], dtype=bool)
    mp = np.array(m["primary_means"])
    T, L = H.shape
    last = [max((r for r in range(T) if O[r, j]), default=None) for j in range(L)]
    x = np.array([H[last[j], j] if last[j] is not None else mp[j] for j in range(L)])
    u = np.array(m["mix_coefficients"]) * np.array(m["last_mix"]) if m["last_mix"] is not None else np.zeros(L)
    y = x - u
    mix_active = m["last_mix"] is not None and any(abs(v) > 1e-12 for v in m["last_mix"])
    k = sum(w * c for w, c in zip(m["primary_calendar_weights"], m["last_calendar"]))
    z, gs = m["config"]["shift_zscore"], m["config"]["graph_strength"]
    cal = m["expert_shift_calibration"]
    rows = []
    for l in range(L):
        observed = last[l] is not None
        t = m["timestamps"][last[l]] if observed else m["timestamps"][-1]
        stale = observed and last[l] != T - 1
        d = t % 7
        w = m["weekly_primary"][d][l]
        g = 0.0
        for r in m["relationships"][l]:
            if r["target_lane_id"] in ids:
                j = ids.index(r["target_lane_id"])
                f = r["periodic_weights"][d] if d < len(r["periodic_weights"]) else 1.0
                g += r["weight"] * f * (y[j] - mp[j])
        e = g * gs + (mp[l] + w) + k
        local = x[l] - e
        resid = local - u[l]
        s = max(m["primary_scales"][l], 1e-8)
        seen = [r for r in range(T) if O[r, l]]
        change = abs(H[seen[-1], l] - H[seen[-2], l]) if len(seen) >= 2 else 0.0
        shift = "no_shift"
        if observed and not stale and not change / s < 1.0:
            if abs(g) / s >= z and not mix_active and abs(resid) / s < z:
                shift = "market"
            elif abs(local) / s >= z or abs(u[l]) / s >= z:
                shift = "local_or_mix"
        if cal is not None:
            triple = (abs(g) / s, abs(local) / s, abs(u[l]) / s)
            best = None
            for mode in ("market", "local_or_mix", "no_shift"):
                if cal[mode] is None:
                    continue
                dist = sum((a - b) ** 2 for a, b in zip(triple, cal[mode]))
                if best is None or dist < best:
                    best, shift = dist, mode
        label = next((x for x in m["expert_labels"] if x["lane_id"] == ids[l] and x["timestamp"] == t), None)
        rows.append(dict(lane_id=ids[l], timestamp=t, observed_primary=math.exp(x[l]) if observed else None,
                         support="lane" if observed else "hierarchy", smoothed_primary=math.exp(e),
                         market_component=math.exp(mp[l] + w + k), local_or_mix_component=local,
                         seasonal_component=w + k, residual_component=resid, uncertainty=s, shift=shift,
                         top_relationships=m["relationships"][l], expert_label=label))
    return rows


@pytest.mark.parametrize("edit", [
    lambda m: None,
    lambda m: m.update(last_mix=[5.0, 0.0, 1.0, 0.0]),
    lambda m: m.update(expert_shift_calibration={"market": [0, 0, 0], "local_or_mix": None, "no_shift": [4, 0.75, 0]}),
])
def test_nowcast_matches_the_reference(edit):
    m = fixture()
    edit(m)
    got = json.loads(load(m).nowcast_json())
    want = nowcast_reference(m)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert list(g) == list(w)  # member order of the row
        for key, value in w.items():
            if isinstance(value, float):
                assert g[key] == pytest.approx(value, abs=1e-12, rel=1e-12), key
            else:
                assert g[key] == value, key


def test_nowcast_of_a_fit_matches_the_reference():
    from test_market_forecaster import panel

    fitted = nat.MarketStructureForecaster(neural_epochs=3)
    fitted.fit(panel())
    m = json.loads(fitted.to_json())
    assert m["expert_shift_calibration"] is not None  # the panel's labels calibrate the shift
    got = json.loads(fitted.nowcast_json())
    for g, w in zip(got, nowcast_reference(m), strict=True):
        assert g["shift"] == w["shift"]
        for key in ("smoothed_primary", "market_component", "local_or_mix_component", "seasonal_component",
                    "residual_component", "uncertainty"):
            assert g[key] == pytest.approx(w[key], abs=1e-12, rel=1e-12), key


def test_weekly_rollups_group_the_forecast_rows():
    model = load(fixture())
    calendar = [[1.0, 0.5]] * 10
    forecasts = json.loads(model.predict_json(10, calendar))
    groups = {}
    for r in forecasts:
        groups.setdefault((r["lane_id"].encode(), r["timestamp"] - r["timestamp"] % 7), []).append(r)
    got = json.loads(model.weekly_rollups_json(10, calendar))
    assert [(g["lane_id"].encode(), g["week_start_timestamp"]) for g in got] == sorted(groups)
    for g in got:
        rows = groups[(g["lane_id"].encode(), g["week_start_timestamp"])]
        assert g["days"] == len(rows)
        for key in ("primary", "primary_lower", "primary_upper"):
            assert g[key] == pytest.approx(sum(r[key] for r in rows) / len(rows), abs=1e-12, rel=1e-12)
        assert g["secondary"] == pytest.approx(sum(r["secondary"] for r in rows), abs=1e-12, rel=1e-12)
    # Last fitted timestamp 14: steps 15..24 fall in the weeks starting 14 and 21.
    assert sorted({g["week_start_timestamp"] for g in got}) == [14, 21]


def test_explorer_members_are_sorted_everywhere():
    text = load(fixture()).explorer_json(3)

    def keys_sorted(pairs):
        names = [k for k, _ in pairs]
        assert names == sorted(names)
        return dict(pairs)

    doc = json.loads(text, object_pairs_hook=keys_sorted)
    assert list(doc) == ["explanations", "forecasts", "kernels", "lanes", "target_names"]
    assert len(doc["forecasts"]) == 3 * 4 and doc["target_names"] == ["price", "volume"]


def test_text_round_trip_is_byte_identical(tmp_path):
    text = FIXTURE.read_text(encoding="utf-8")
    model = nat.MarketStructureForecaster.from_json(text)
    assert model.to_json() == text
    model.save(str(tmp_path / "m.json"))
    assert (tmp_path / "m.json").read_text(encoding="utf-8") == text
    assert nat.MarketStructureForecaster.load(str(tmp_path / "m.json")).to_json() == text
