"""Speed of ols and mint reconciliation on a 1,000-node hierarchy (1/30/969,
28 steps, 100 residual columns) against the NumPy closed form with BLAS on
all cores. Each side runs in its own process, rounds interleaved, the best
of several runs.

    make bench-build && bench/.venv/bin/python bench/reconcile_bench.py
"""
import subprocess
import sys
import time

import numpy as np

from reconcile_common import closed_form, make_problem, mint_covariance, run_driver

ROUNDS = 3


def numpy_side(method):
    nodes, S, base, residuals = make_problem(groups=30, leaves_per_group=32, horizon=28,
                                             history=107, seed=1)
    W = np.eye(len(nodes)) if method == "ols" else mint_covariance(residuals, 0.5)
    best = 1e300
    for _ in range(3):
        start = time.perf_counter()
        closed_form(S, W if method == "ols" else mint_covariance(residuals, 0.5), base)
        best = min(best, time.perf_counter() - start)
    print(best)


if len(sys.argv) > 1:
    numpy_side(sys.argv[1])
    sys.exit(0)

nodes, S, base, residuals = make_problem(groups=30, leaves_per_group=32, horizon=28, history=107, seed=1)
print(f"nodes {len(nodes)}, leaves {S.shape[1]}, steps {base.shape[1]}, residual columns {residuals.shape[1]}")
for method in ("ols", "mint"):
    ours, theirs = [], []
    for _ in range(ROUNDS):
        ours.append(run_driver(nodes, base, residuals, method, shrinkage=0.5, repeats=3)[1])
        out = subprocess.run([sys.executable, __file__, method], check=True, capture_output=True, text=True)
        theirs.append(float(out.stdout))
    print(f"{method:5s} ours {min(ours):.3f} s  numpy closed form {min(theirs):.3f} s  ratio {min(ours) / min(theirs):.2f}")
