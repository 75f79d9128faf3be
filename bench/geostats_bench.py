#!/usr/bin/env python3
"""Geostatistics speed against the libraries a user would otherwise pick.

    PYTHONPATH=build/python bench/.venv/bin/python bench/geostats_bench.py [--rounds 3]

Two tasks, each library in its own process (a worker run of this script),
rounds interleaved, minimum time of the rounds, on one core (taskset -c 0,
BLAS and OpenMP limited to one thread) and on all cores:
  - nngp: NearestNeighborGPRegressor (16 neighbours) fit + predict with 5,000
    training points and 5,000 queries, against sklearn's exact
    GaussianProcessRegressor with the same fixed kernel (optimizer=None) on
    y - mean; both report hold-out RMSE.
  - semivariogram: n = 20,000 points, 12 bins, against scipy pdist (lags and
    squared differences) + np.histogram.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)
RANGE, SILL, NUGGET = 0.15, 1.0, 0.01


def nngp_data():
    rng = np.random.default_rng(11)
    x = rng.uniform(0, 1, size=(10000, 2))
    # A smooth field plus noise at the nugget's scale.
    y = np.sin(6 * x[:, 0]) * np.cos(4 * x[:, 1]) + 0.5 * x[:, 0] + rng.normal(scale=0.1, size=len(x))
    return x[:5000], y[:5000], x[5000:], y[5000:]


def semivariogram_data():
    rng = np.random.default_rng(12)
    x = rng.uniform(0, 1000, size=(20000, 2))
    return x, np.sin(x[:, 0] / 100) + rng.normal(scale=0.3, size=len(x))


def worker(lib, task):
    if task == "nngp":
        x, y, q, yq = nngp_data()
        start = time.perf_counter()
        if lib == "ostrel":
            from ostrel import _native as n
            gp = n.NearestNeighborGPRegressor(range=RANGE, sill=SILL, nugget=NUGGET, n_neighbors=16)
            gp.fit(x, y)
            pred = np.array(gp.predict(q)[0])
        else:
            from sklearn.gaussian_process import GaussianProcessRegressor
            from sklearn.gaussian_process.kernels import ConstantKernel, Matern, WhiteKernel
            kernel = ConstantKernel(SILL, "fixed") * Matern(RANGE, "fixed", nu=0.5) + WhiteKernel(NUGGET, "fixed")
            gp = GaussianProcessRegressor(kernel, optimizer=None)
            mu = y.mean()
            gp.fit(x, y - mu)
            pred = gp.predict(q) + mu
        elapsed = time.perf_counter() - start
        return {"seconds": elapsed, "rmse": float(np.sqrt(np.mean((pred - yq) ** 2)))}
    x, v = semivariogram_data()
    start = time.perf_counter()
    if lib == "ostrel":
        from ostrel import _native as n
        bins = json.loads(n.geostats_empirical_semivariogram_value(x, v, bin_count=12))
        checksum = sum(b["pair_count"] for b in bins)
    else:
        from scipy.spatial.distance import pdist
        d = pdist(x)
        s = 0.5 * pdist(v[:, None], "sqeuclidean")
        counts, _ = np.histogram(d, bins=12, range=(0, d.max()))
        sums, _ = np.histogram(d, bins=12, range=(0, d.max()), weights=s)
        checksum = int(counts.sum())
    return {"seconds": time.perf_counter() - start, "pairs": checksum}


def run(lib, task, one_core):
    env = dict(os.environ)
    cmd = [sys.executable, HERE, "--worker", lib, task]
    if one_core:
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = "1"
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--worker", nargs=2)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(*args.worker)))
        return
    peers = {"nngp": "sklearn", "semivariogram": "scipy"}
    for task, peer in peers.items():
        for one_core in (True, False):
            best = {}
            for _ in range(args.rounds):
                for lib in ("ostrel", peer):
                    r = run(lib, task, one_core)
                    if lib not in best or r["seconds"] < best[lib]["seconds"]:
                        best[lib] = r
            label = "1 core" if one_core else "all cores"
            o, p = best["ostrel"], best[peer]
            extra = ""
            if task == "nngp":
                extra = f", rmse ostrel {o['rmse']:.4f} {peer} {p['rmse']:.4f} (ratio {o['rmse'] / p['rmse']:.3f})"
            else:
                extra = f", pairs equal={o['pairs'] == p['pairs']}"
            print(f"{task:13s} {label:9s}: ostrel {o['seconds']:.3f}s, {peer} {p['seconds']:.3f}s, "
                  f"speed-up {p['seconds'] / o['seconds']:.1f}x{extra}", flush=True)


if __name__ == "__main__":
    main()
