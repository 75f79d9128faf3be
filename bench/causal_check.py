"""Cross-checks of the geo causal functions against the NumPy oracle of their formulas.

Checks (each prints its largest deviation and fails on a breach):
  1. the three-unit example and random 50 x 20 panels: effect, means, unit
     weights, placebo effects (seeded order in uint64), design ranking,
     balance, lift and placebos, exposures and adjacent pairs, the
     representation losses and transformed rows, all at 1e-12 (relative to
     max(1, |value|));
  2. the ridge fits against numpy.linalg.solve with the 1e-6 ridge: the
     coefficients are not exposed to Python, so their held-out RMSE is
     compared, at 1e-9 relative, also on nearly collinear features;
  3. spillover distances against the haversine formula with R = 6371.0088 km
     (relative error quoted; within 1e-4 beyond 500 km);
  4. with --simulate (needs pysyncon: bench/setup), bias and RMSE of the
     effect on a simulated factor-model panel (30 units x 20 periods, tau = 2,
     200 seeds) beside plain difference-in-differences and pysyncon's
     synthetic control.

    PYTHONPATH=build/python bench/.venv/bin/python bench/causal_check.py [--simulate]
"""

import argparse
import json
import sys

import numpy as np

import causal_oracle as oracle
from ostrel import _native as n

TOL = 1e-12
worst = {}


def close(name, got, want, tol=TOL):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    dev = float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))) if got.size else 0.0
    worst[name] = max(worst.get(name, 0.0), dev)
    if not dev <= tol:
        raise SystemExit(f"{name}: deviation {dev:.3e} above {tol:.0e}")


def row(unit, time, y, treated=False, lat=None, lon=None):
    return (unit, time, float(y), bool(treated), {}, lat, lon, None)


def random_panel(rng, units=50, periods=20, n_treated=5):
    treated = set(rng.choice(units, n_treated, replace=False).tolist())
    rows = []
    for u in range(units):
        level = rng.normal(20, 5)
        for t in range(periods):
            rows.append(row(f"g{u:03d}", f"t{t:02d}", level + rng.normal() + 0.1 * t, u in treated))
    order = rng.permutation(len(rows))  # rows in no particular order
    return [rows[i] for i in order]


def check_summary(rows, intervention, seed, runs):
    s = json.loads(n.geo_causal_synthetic_did_summary(rows, [], intervention, seed, runs))
    want = oracle.Panel(rows, intervention).summary(seed, runs)
    for key in ("effect", "pre_treated_mean", "treated_post_mean", "pre_synthetic_mean", "synthetic_post_mean"):
        close("summary " + key, s[key], want[key])
    assert list(s["unit_weights"]) == list(want["unit_weights"])
    close("summary unit_weights", list(s["unit_weights"].values()), list(want["unit_weights"].values()))
    close("placebo effects", s["placebo_estimates"], want["placebo_estimates"])
    assert s["placebo_estimates"] == n.geo_causal_spatial_placebos(rows, [], intervention, seed, runs)


def check_design(rows, weights, intervention, seed, count, runs):
    d = json.loads(n.geo_causal_design_summary(rows, weights, intervention, seed, count, runs))
    want = oracle.design(rows, weights, intervention, seed, count, runs)
    assert d["candidate_test_geos"] == want["candidate_test_geos"], (d["candidate_test_geos"], want)
    close("design balance_score", d["balance_score"], want["balance_score"])
    close("design lift", d["estimated_detectable_lift"], want["estimated_detectable_lift"])
    close("design placebos", d["placebo_estimates"], want["placebo_estimates"])


def check_spillover_exposures(rows, weights):
    d = json.loads(n.geo_causal_spillover_diagnostics(rows, weights))
    pairs, t, c = oracle.exposures(rows, weights)
    assert d["adjacent_treated_control_pairs"] == pairs
    close("exposures", [d["treated_weight_exposure"], d["control_weight_exposure"]], [t, c])


def check_representation(rng, m=4, per_region=30, regions=3, collinear=False):
    x = rng.normal(size=(per_region * regions, m)) + np.repeat(rng.normal(scale=3, size=(regions, m)), per_region, 0)
    if collinear:
        x[:, 1] = x[:, 0] + rng.normal(scale=1e-4, size=len(x))
    y = x @ rng.normal(size=m) + 2.0 + rng.normal(scale=0.5, size=len(x))
    labels = [f"r{i // per_region}" for i in range(len(x))]
    rep = json.loads(n.geo_causal_representation_report_value(x.tolist(), y.tolist(), labels, "r1"))
    want = oracle.representation(x, y, labels, "r1")
    close("representation transformed rows", rep["transformed_features"], want["transformed_features"])
    close("representation smoothness", rep["losses"]["representation_smoothness_penalty"],
          want["losses"]["representation_smoothness_penalty"])
    close("representation domain shift", rep["losses"]["domain_adversarial_loss"],
          want["losses"]["domain_adversarial_loss"])
    # Losses through the ridge coefficients: the solve's conditioning decides.
    tol = 1e-9
    for key in ("raw_rmse", "invariant_rmse", "improvement"):
        close("ridge " + key, rep[key], want[key], tol)
    for key in ("supervised_outcome_loss", "invariant_risk_penalty"):
        close("ridge " + key, rep["losses"][key], want["losses"][key], tol)


def check_distances(rng, pairs=400):
    rel_far, rel_near, near_km = [], [], []
    for i in range(pairs):
        lat1, lon1 = rng.uniform(-70, 70), rng.uniform(-180, 180)
        if i % 2:
            lat2, lon2 = lat1 + rng.normal(scale=0.05), lon1 + rng.normal(scale=0.05)
        else:
            lat2, lon2 = rng.uniform(-70, 70), rng.uniform(-180, 180)
        rows = [row("a", "1", 1.0, True, lat1, lon1), row("b", "1", 1.0, False, lat2, lon2)]
        got = json.loads(n.geo_causal_spillover_diagnostics(rows, []))["min_treated_control_distance"]
        want = oracle.haversine_km(lat1, lon1, lat2, lon2)
        rel = abs(got - want) / want
        if want > 500:
            rel_far.append(rel)
        else:
            rel_near.append(rel)
            near_km.append(want)
        if want > 500 and rel > 1e-4:
            raise SystemExit(f"distance {want:.1f} km off by {rel:.2e}")
    print(f"spillover distances vs haversine: max relative error {max(rel_far):.2e} beyond 500 km "
          f"({len(rel_far)} pairs), {max(rel_near):.2e} below ({len(rel_near)} pairs of "
          f"{min(near_km):.2f} to {max(near_km):.1f} km)")


def simulate(seeds=200, units=30, periods=20, n_treated=5, tau=2.0, start=15):
    """Factor-model panel: y_it = a_i + b_t + l_i . f_t + e_it, treated units
    picked with larger loadings (so parallel trends fail), tau added after `start`."""
    try:
        import pandas as pd
        from pysyncon import Synth
    except ImportError:
        print("simulation skipped: pysyncon is not installed (bench/setup)")
        return
    labels = [f"t{t:02d}" for t in range(periods)]
    intervention = labels[start]
    errs = {"ostrel synthetic DiD": [], "plain DiD": [], "pysyncon synthetic control": []}
    for seed in range(seeds):
        rng = np.random.default_rng(1000 + seed)
        load = rng.normal(size=(units, 2))
        factors = np.cumsum(rng.normal(scale=0.5, size=(periods, 2)), axis=0)
        y = (rng.normal(10, 2, size=(units, 1)) + rng.normal(size=(1, periods)) + load @ factors.T
             + rng.normal(scale=0.5, size=(units, periods)))
        treated = np.argsort(-load[:, 0] + rng.normal(scale=0.5, size=units))[:n_treated]
        is_t = np.zeros(units, dtype=bool)
        is_t[treated] = True
        y[np.ix_(is_t, np.arange(start, periods))] += tau
        rows = [row(f"u{u:02d}", labels[t], y[u, t], is_t[u]) for u in range(units) for t in range(periods)]
        s = json.loads(n.geo_causal_synthetic_did_summary(rows, [], intervention, 0, 0))
        errs["ostrel synthetic DiD"].append(s["effect"] - tau)
        did = (y[is_t, start:].mean() - y[is_t, :start].mean()) - (y[~is_t, start:].mean() - y[~is_t, :start].mean())
        errs["plain DiD"].append(did - tau)
        # One treated series (the treated units' mean) against the controls,
        # fitted on the pre-period outcomes. The predictors are those same
        # outcomes, so V is fixed to the identity (pysyncon's own V search,
        # a Nelder-Mead over 15 dimensions, takes minutes per panel).
        y1 = y[is_t].mean(axis=0)
        y0 = pd.DataFrame(y[~is_t].T, index=range(periods), columns=[f"c{u}" for u in range(units - n_treated)])
        pre = list(range(start))
        synth = Synth()
        synth.fit(X0=y0.loc[pre], X1=pd.Series(y1[:start], index=pre, name="treated"), Z0=y0.loc[pre],
                  Z1=pd.Series(y1[:start], index=pre, name="treated"), custom_V=np.ones(start))
        w = np.asarray(synth.W, dtype=np.float64)
        gap = y1 - y0.to_numpy() @ w
        errs["pysyncon synthetic control"].append(gap[start:].mean() - tau)
    print(f"factor-model panel, {units} units x {periods} periods, tau = {tau}, {seeds} seeds:")
    for name, e in errs.items():
        e = np.asarray(e)
        print(f"  {name:28s} bias {e.mean():+.4f}  RMSE {np.sqrt(np.mean(e ** 2)):.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulate", action="store_true")
    parser.add_argument("--seeds", type=int, default=200)
    args = parser.parse_args()

    three = [row("T", "1", 10, True), row("T", "2", 10, True), row("T", "3", 15, True),
             row("c1", "1", 9), row("c1", "2", 9), row("c1", "3", 10),
             row("c2", "1", 12), row("c2", "2", 12), row("c2", "3", 12)]
    check_summary(three, "3", 0, 0)
    rng = np.random.default_rng(20260517)
    for k in range(6):
        rows = random_panel(rng)
        units = sorted({r[0] for r in rows})
        weights = [(units[i], units[j], float(rng.uniform(0, 2))) for i, j in rng.integers(0, 50, size=(40, 2))]
        check_summary(rows, "t12", int(rng.integers(0, 2**63)) * 2 + k, 25)
        check_design(rows, weights, "t12", 17 + k, 5, 25)
        check_spillover_exposures(rows, weights)
        check_representation(rng, collinear=k % 2 == 1)
    for name, dev in worst.items():
        print(f"{name:40s} max deviation {dev:.2e}")
    check_distances(rng)
    if args.simulate:
        simulate(seeds=args.seeds)
    print("causal cross-checks passed")


if __name__ == "__main__":
    sys.exit(main())
