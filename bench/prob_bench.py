"""Speed of the probabilistic scores and the nearest-neighbour radii.

Each score runs on 10^6 rows given as float64 arrays, conversion included,
against the NumPy expression a user would write; the nearest-neighbour radii
(10^4 queries x 10^4 calibration points, 50 neighbours) against scikit-learn's
NearestNeighbors plus a per-row quantile. Every (library, task) runs in its
own process, rounds interleaved, minimum of several runs, on one core
(taskset -c 0) and on all cores.

    PYTHONPATH=build/python bench/.venv/bin/python bench/prob_bench.py [--rounds 3]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

N = 1_000_000
LEVELS = np.array([0.05, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.95])
ALPHA = 0.1
SPLIT = (1, 1, 2, 2)
TASKS = ["pinball", "pinball_weighted", "coverage", "width", "brier", "crps", "wis", "pit", "nearest"]


def data():
    rng = np.random.default_rng(7)
    a, p = rng.normal(size=N), rng.normal(size=N)
    w = rng.uniform(0, 2, size=N)
    t = (rng.uniform(size=N) < 0.3).astype(float)
    prob = rng.uniform(size=N)
    from_levels = np.sqrt(2) * np.array([-1.645, -1.28, -0.674, -0.253, 0.0, 0.253, 0.674, 1.28, 1.645])
    rows = p[:, None] + from_levels[None, :]
    m, q = 10_000, 10_000
    pts = rng.uniform(0, 1000, size=(4, max(m, q)))
    return dict(a=a, p=p, w=w, t=t, prob=prob, rows=rows, lo=p - 1.0, hi=p + 1.2, lo2=p - 0.4, hi2=p + 0.5,
                cx=pts[0, :m], cy=pts[1, :m], qx=pts[2, :q], qy=pts[3, :q], res=np.abs(rng.normal(size=m)))


def ostrel_task(name, d):
    import ostrel._native as n
    if name == "pinball":
        return lambda: n.prob_pinball_loss_value(d["a"], d["p"], 0.3)
    if name == "pinball_weighted":
        return lambda: n.prob_pinball_loss_value(d["a"], d["p"], 0.3, sample_weight=d["w"])
    if name == "coverage":
        return lambda: n.prob_interval_coverage_value(d["a"], d["lo"], d["hi"])
    if name == "width":
        return lambda: n.prob_mean_interval_width_value(d["lo"], d["hi"])
    if name == "brier":
        return lambda: n.prob_brier_score_value(d["t"], d["prob"])
    if name == "crps":
        return lambda: n.prob_crps_approximation_value(d["a"], LEVELS, d["rows"])
    if name == "wis":
        return lambda: n.prob_weighted_interval_score_value(
            d["a"], d["p"], [(0.2, d["lo"], d["hi"]), (0.5, d["lo2"], d["hi2"])])
    if name == "pit":
        return lambda: n.prob_pit_bins_value(d["a"], LEVELS, d["rows"], 10)
    if name == "nearest":
        m = d["cx"].size
        return lambda: n.prob_nearest_conformal_residual_quantiles_value(
            d["res"], np.zeros(m), d["cx"], d["cy"], d["qx"], d["qy"], 50, ALPHA, *SPLIT)
    raise KeyError(name)


def numpy_task(name, d):
    a, p = d["a"], d["p"]
    if name == "pinball":
        def f():
            e = a - p
            return np.mean(np.maximum(0.3 * e, (0.3 - 1) * e))
        return f
    if name == "pinball_weighted":
        def f():
            e = a - p
            return np.sum(d["w"] * np.maximum(0.3 * e, (0.3 - 1) * e)) / np.sum(d["w"])
        return f
    if name == "coverage":
        return lambda: np.mean((d["lo"] <= a) & (a <= d["hi"]))
    if name == "width":
        return lambda: np.mean(d["hi"] - d["lo"])
    if name == "brier":
        return lambda: np.mean((d["prob"] - d["t"]) ** 2)
    if name == "crps":
        def f():
            e = a[:, None] - d["rows"]
            return 2 * np.maximum(LEVELS * e, (LEVELS - 1) * e).mean()
        return f
    if name == "wis":
        def f():
            s = 0.5 * np.abs(a - p).sum()
            norm = 0.5
            for alpha, lo, hi in [(0.2, d["lo"], d["hi"]), (0.5, d["lo2"], d["hi2"])]:
                s += alpha / 2 * ((hi - lo) + 2 / alpha * np.maximum(lo - a, 0) + 2 / alpha * np.maximum(a - hi, 0)).sum()
                norm += alpha / 2
            return s / (norm * a.size)
        return f
    if name == "pit":
        def f():
            idx = (a[:, None] >= d["rows"]).sum(axis=1)  # rows are sorted here
            pit = np.where(idx == 0, 0.0, LEVELS[np.maximum(idx - 1, 0)])
            return np.bincount(np.minimum(np.floor(pit * 10), 9).astype(int), minlength=10)
        return f
    if name == "nearest":
        from sklearn.neighbors import NearestNeighbors
        k = 50
        pos = min(max(math.ceil((1 - ALPHA) * (k + 1)), 1), k) - 1

        def f():
            nn = NearestNeighbors(n_neighbors=k).fit(np.c_[d["cx"], d["cy"]])
            idx = nn.kneighbors(np.c_[d["qx"], d["qy"]], return_distance=False)
            return np.sort(d["res"][idx], axis=1)[:, pos]
        return f
    raise KeyError(name)


def worker(lib, name, repeats):
    d = data()
    f = (ostrel_task if lib == "ostrel" else numpy_task)(name, d)
    f()
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best}))


def run(lib, name, one_core, repeats):
    cmd = [sys.executable, __file__, "--worker", lib, name, "--repeats", str(repeats)]
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", nargs=2)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tasks", default=",".join(TASKS))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], args.repeats)
        return
    print(f"{'task':18s} {'cores':5s} {'ostrel ms':>10s} {'peer ms':>10s} {'ratio':>7s}")
    for name in args.tasks.split(","):
        for one_core in (True, False):
            best = {"ostrel": math.inf, "peer": math.inf}
            for _ in range(args.rounds):  # interleaved rounds
                best["ostrel"] = min(best["ostrel"], run("ostrel", name, one_core, args.repeats))
                best["peer"] = min(best["peer"], run("numpy", name, one_core, args.repeats))
            print(f"{name:18s} {'1' if one_core else 'all':5s} {best['ostrel'] * 1e3:10.2f} {best['peer'] * 1e3:10.2f} "
                  f"{best['ostrel'] / best['peer']:7.2f}", flush=True)


if __name__ == "__main__":
    main()
