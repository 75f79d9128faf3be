#!/usr/bin/env python3
"""Cross-checks of the geostatistics functions against scipy, scikit-learn,
libpysal and NumPy on the same data.

    PYTHONPATH=build/python bench/.venv/bin/python bench/geostats_check.py

Checks (each prints its worst deviation and PASS/FAIL; the exit status is
the number of failures):
  - semivariogram vs scipy pdist + np.histogram: exact pair counts,
    semivariances to 1e-12 relative;
  - weighted least-squares fit vs a NumPy grid: same argmin, SSE to 1e-12;
  - NearestNeighborGPRegressor with n_neighbors >= n vs sklearn's exact
    GaussianProcessRegressor with the same fixed kernel on y - mean: means
    and variances to 1e-8 (Matern nu 0.5, 1.5, 2.5 and RBF);
  - with 16 neighbours, hold-out RMSE within 5% of the exact GP on a field
    simulated at libpysal's baltim points;
  - deterministic neighbours vs scipy cKDTree.query on tie-free points;
  - lane distances vs NumPy to 1e-12.
"""
import json
import math
import sys

import numpy as np
from scipy.spatial import cKDTree
from scipy.spatial.distance import pdist
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, Matern, WhiteKernel

import libpysal
from ostrel import _native as n

failures = 0


def report(name, ok, detail):
    global failures
    failures += 0 if ok else 1
    print(f"{'PASS' if ok else 'FAIL'}  {name}: {detail}")


def check_semivariogram(rng):
    for trial in range(3):
        x = rng.uniform(0, 1000, size=(400 + 100 * trial, 2))
        v = rng.normal(scale=3, size=len(x))
        bins_n = [5, 12, 31][trial]
        bins = json.loads(n.geostats_empirical_semivariogram_value(x, v, bin_count=bins_n))
        d = pdist(x)
        s = 0.5 * pdist(v[:, None], "sqeuclidean")
        counts, _ = np.histogram(d, bins=bins_n, range=(0, d.max()))
        sums, _ = np.histogram(d, bins=bins_n, range=(0, d.max()), weights=s)
        keep = counts > 0
        ours_counts = [b["pair_count"] for b in bins]
        rel = np.max(np.abs(np.array([b["semivariance"] for b in bins]) - sums[keep] / counts[keep]) / (sums[keep] / counts[keep]))
        report(f"semivariogram n={len(x)} bins={bins_n}", ours_counts == counts[keep].tolist() and rel <= 1e-12,
               f"pair counts equal={ours_counts == counts[keep].tolist()}, max rel semivariance diff {rel:.2e}")


def check_fit(rng):
    x = rng.uniform(0, 30, size=(300, 2))
    v = np.sin(x[:, 0] / 4) + np.cos(x[:, 1] / 5) + rng.normal(scale=0.2, size=len(x))
    bins = json.loads(n.geostats_empirical_semivariogram_value(x, v, bin_count=15))
    ranges, sills, nuggets = list(np.linspace(0.5, 20, 25)), list(np.linspace(0.1, 2, 20)), list(np.linspace(0, 0.3, 7))
    kernels = ["exponential", "squared_exponential", "matern_3_2", "matern_5_2"]
    fit = json.loads(n.geostats_fit_variogram_wls_value(bins, kernels, ranges, sills, nuggets, "cpu"))
    h = np.array([b["lag_center"] for b in bins])
    g = np.array([b["semivariance"] for b in bins])
    w = np.array([b["pair_count"] for b in bins], dtype=float)
    s3, s5 = math.sqrt(3), math.sqrt(5)
    rho = {
        "exponential": lambda r: np.exp(-r),
        "squared_exponential": lambda r: np.exp(-r * r),
        "matern_3_2": lambda r: (s3 * r + 1) * np.exp(-s3 * r),
        "matern_5_2": lambda r: ((s5 * r) ** 2 / 3 + (s5 * r + 1)) * np.exp(-s5 * r),
    }
    best = None
    for k in kernels:
        for r in ranges:
            for s in sills:
                for nu in nuggets:
                    gamma = (1 - rho[k](np.abs(h) / r) * s / s) * s + nu
                    sse = float(np.sum(w * (g - gamma) ** 2))
                    if best is None or sse < best[0]:
                        best = (sse, k, r, s, nu)
    same = (fit["kernel"], fit["range"], fit["sill"], fit["nugget"]) == best[1:]
    rel = abs(fit["weighted_sse"] - best[0]) / best[0]
    report("variogram WLS fit vs NumPy grid", same and rel <= 1e-12, f"same argmin={same}, SSE rel diff {rel:.2e}")


def sklearn_kernel(kind, range_, sill, nugget):
    if kind == "squared_exponential":
        base = RBF(range_ / math.sqrt(2), "fixed")
    else:
        base = Matern(range_, "fixed", nu={"exponential": 0.5, "matern_3_2": 1.5, "matern_5_2": 2.5}[kind])
    return ConstantKernel(sill, "fixed") * base + WhiteKernel(nugget, "fixed")


def check_exact_gp(rng):
    x = rng.uniform(0, 10, size=(150, 2))
    y = np.sin(x[:, 0]) + 0.3 * x[:, 1] + rng.normal(scale=0.1, size=len(x))
    q = rng.uniform(-1, 11, size=(200, 2))
    for kind in ["exponential", "matern_3_2", "matern_5_2", "squared_exponential"]:
        gp = n.NearestNeighborGPRegressor(kernel=kind, range=2.0, sill=1.3, nugget=0.05, n_neighbors=len(x))
        gp.fit(x, y)
        means, variances, _ = gp.predict(q)
        ref = GaussianProcessRegressor(sklearn_kernel(kind, 2.0, 1.3, 0.05), optimizer=None, alpha=1e-14)
        ref.fit(x, y - y.mean())
        rm, rs = ref.predict(q, return_std=True)
        rm = rm + y.mean()
        dm = np.max(np.abs(np.array(means) - rm) / np.maximum(np.abs(rm), 1e-300))
        dv = np.max(np.abs(np.array(variances) - rs ** 2))
        report(f"NN-GP all neighbours vs sklearn exact GP ({kind})", dm <= 1e-8 and dv <= 1e-8,
               f"means max rel diff {dm:.2e}, variances max abs diff {dv:.2e}")


def check_baltim(rng):
    db = libpysal.io.open(libpysal.examples.get_path("baltim.dbf"))
    table = np.array(db[:])
    x = np.unique(table[:, [db.header.index("X"), db.header.index("Y")]].astype(float), axis=0)
    # A field simulated from the same exponential covariance the models use.
    range_, sill, nugget = 40.0, 1.0, 0.02
    d = np.linalg.norm(x[:, None] - x[None, :], axis=2)
    cov = sill * np.exp(-d / range_) + 1e-10 * np.eye(len(x))
    y = 5.0 + np.linalg.cholesky(cov) @ rng.normal(size=len(x)) + rng.normal(scale=math.sqrt(nugget), size=len(x))
    rmse = {"nn": [], "exact": []}
    for fold in range(5):
        test = np.arange(len(x)) % 5 == fold
        gp = n.NearestNeighborGPRegressor(range=range_, sill=sill, nugget=nugget, n_neighbors=16)
        gp.fit(x[~test], y[~test])
        rmse["nn"].append(np.sqrt(np.mean((np.array(gp.predict(x[test])[0]) - y[test]) ** 2)))
        ref = GaussianProcessRegressor(sklearn_kernel("exponential", range_, sill, nugget), optimizer=None)
        mu = y[~test].mean()
        ref.fit(x[~test], y[~test] - mu)
        rmse["exact"].append(np.sqrt(np.mean((ref.predict(x[test]) + mu - y[test]) ** 2)))
    nn, ex = np.mean(rmse["nn"]), np.mean(rmse["exact"])
    report(f"baltim hold-out RMSE, k=16 vs exact GP ({len(x)} points)", nn <= 1.05 * ex,
           f"NN-GP {nn:.4f}, exact {ex:.4f}, ratio {nn / ex:.4f}")


def check_neighbors(rng):
    c = rng.uniform(0, 100, size=(3000, 2))
    t = rng.uniform(0, 100, size=(500, 2))
    ours = np.array(n.geostats_deterministic_neighbors_value(c, t, 10))
    _, ref = cKDTree(c).query(t, k=10)
    report("deterministic neighbours vs cKDTree.query", np.array_equal(ours, ref), f"equal={np.array_equal(ours, ref)}")


def check_lanes(rng):
    lanes = rng.uniform(-80, 80, size=(150, 4))
    worst = 0.0
    for mode in ["forward", "crossed", "minimum"]:
        m = np.array(n.geostats_directional_lane_distance_matrix_value(lanes, mode, 0.7, 1.9))
        o, dd = lanes[:, :2], lanes[:, 2:]
        dist = lambda a, b: np.hypot(a[:, None, 0] - b[None, :, 0], a[:, None, 1] - b[None, :, 1])
        fwd = 1.9 * dist(dd, dd) + 0.7 * dist(o, o)
        crs = 1.9 * dist(dd, o) + 0.7 * dist(o, dd)
        ref = {"forward": fwd, "crossed": crs, "minimum": np.minimum(fwd, crs)}[mode]
        worst = max(worst, float(np.max(np.abs(m - ref) / np.maximum(ref, 1e-300))))
    report("lane distances vs NumPy", worst <= 1e-12, f"max rel diff {worst:.2e}")


if __name__ == "__main__":
    rng = np.random.default_rng(20240611)
    check_semivariogram(rng)
    check_fit(rng)
    check_exact_gp(rng)
    check_baltim(rng)
    check_neighbors(rng)
    check_lanes(rng)
    sys.exit(failures)
