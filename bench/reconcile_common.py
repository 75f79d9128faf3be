"""Shared pieces of the reconciliation check and benchmark: a synthetic
hierarchy with seasonal-naive base forecasts and their in-sample residuals,
the NumPy closed forms, and a runner for the C++ driver."""
import json
import os
import subprocess
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build-bench", "bench", "bench_reconcile_driver")


def make_problem(groups, leaves_per_group, horizon=12, history=120, season=7, seed=0):
    """total -> groups -> leaves; seasonal-naive forecasts of a synthetic panel."""
    rng = np.random.default_rng(seed)
    nodes = [["total", None]]
    for g in range(groups):
        nodes.append([f"g{g}", "total"])
    leaf_ids = []
    for g in range(groups):
        for l in range(leaves_per_group):
            nodes.append([f"g{g}_l{l}", f"g{g}"])
            leaf_ids.append(len(nodes) - 1)
    k, m = len(nodes), len(leaf_ids)
    S = np.zeros((k, m))
    index = {n[0]: i for i, n in enumerate(nodes)}
    for c, leaf in enumerate(leaf_ids):
        i = leaf
        while i is not None:
            S[i, c] = 1.0
            parent = nodes[i][1]
            i = index[parent] if parent is not None else None
    t = np.arange(history + horizon)
    bottom = (10 + rng.gamma(2.0, 2.0, (m, 1)) * (1 + 0.3 * np.sin(2 * np.pi * t / season))
              + rng.normal(0, 1.0, (m, len(t))))
    series = S @ bottom
    observed = series[:, :history]
    base = np.stack([observed[:, history - season + (h % season)] for h in range(horizon)], axis=1)
    base = base + rng.normal(0, 0.5, base.shape)  # incoherent base forecasts
    # In-sample errors of the seasonal-naive forecasts, plus each node's own
    # model noise: errors of exactly coherent forecasts would make the sample
    # covariance singular (the aggregates' errors are sums of the leaves').
    residuals = observed[:, season:] - observed[:, :-season]
    residuals = residuals + rng.normal(0, 0.3, residuals.shape)
    return nodes, S, base, residuals


def closed_form(S, W, base):
    Winv = np.linalg.inv(W)
    G = np.linalg.solve(S.T @ Winv @ S, S.T @ Winv)
    return S @ (G @ base)


def mint_covariance(residuals, shrinkage):
    C = np.cov(residuals, ddof=1)
    return C * (1 - shrinkage) + np.diag(np.diag(C)) * shrinkage


def run_driver(nodes, base, residuals, method, shrinkage=0.5, variances=None, repeats=1):
    problem = {"nodes": nodes, "base": base.tolist(), "residuals": residuals.tolist(),
               "variances": (variances if variances is not None else np.ones(len(nodes))).tolist(),
               "shrinkage": shrinkage}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(problem, f)
        path = f.name
    try:
        out = subprocess.run([DRIVER, path, method, str(repeats)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    doc = json.loads(out.stdout)
    return np.array(doc["rows"], dtype=float), doc["seconds"]
