#!/usr/bin/env python3
"""Spatial lag fit: ostrel's SpatialLagRegressor against spreg ML_Lag, and
the two-stage fit: SpatialTwoStageLeastSquares against spreg GM_Lag
(w_lags=1), at spreg's default impacts ("simple": the closed forms
1 / (1 - rho), no inverse) and with spat_impacts="full" (the trace of the
dense inverse of I - rho W, the work ostrel's exact effects need).

    bench/.venv/bin/python bench/spatial_regression_bench.py [--sizes 500,2000] [--rounds 3] [--model two_stage]
        [--before OTHER_BUILD/python]

Data: a rook lattice (libpysal lat2W, row-standardised) with 3 regressors and
y drawn from a spatial lag model with rho 0.4, the same seed everywhere. Each
library fits in its own process at its default settings (spreg with
method "full" and "ord"), rounds interleaved, minimum over the rounds, on 1
core (process affinity) and on all cores. Prints times, the ratio
ostrel / spreg and the estimated rho of each, which must agree. OSTREL_PYTHON
names the build to time (default build/python), --before another build
(timed as ostrel_before, e.g. the previous commit's); at n = 10,000 one round
takes minutes (an exact inverse of that size is tens of seconds per fit).
"""
import argparse
import json
import os
import subprocess
import sys
import time

# OpenMP/OpenBLAS spin-waiting collapses on a shared, oversubscribed machine
# (numpy's BLAS then runs many times slower than it should); passive waiting
# keeps the timings meaningful. Set OMP_WAIT_POLICY yourself to override.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHAPES = {500: (20, 25), 2000: (40, 50), 1000: (25, 40), 4000: (50, 80), 2025: (45, 45), 3600: (60, 60),
          10000: (100, 100)}


def data(n):
    import libpysal
    import numpy as np

    rows, cols = SHAPES[n]
    w = libpysal.weights.lat2W(rows, cols, rook=True)
    w.transform = "r"
    rng = np.random.default_rng(17)
    x = rng.normal(size=(n, 3))
    mean = 1.0 + x @ [1.0, -0.5, 0.25] + 0.5 * rng.normal(size=n)
    from scipy.sparse.linalg import spsolve
    from scipy.sparse import identity

    y = spsolve((identity(n) - 0.4 * w.sparse).tocsc(), mean)
    return w, x, y


def worker(library, n, cores, model="lag"):
    if cores == 1:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[v] = "1"
    w, x, y = data(n)
    if library in ("ostrel", "ostrel_before"):
        default = os.environ.get("OSTREL_PYTHON", os.path.join(ROOT, "build", "python"))
        sys.path.insert(0, os.environ["OSTREL_BEFORE_PYTHON"] if library == "ostrel_before" else default)
        from ostrel import _native as nat

        sp = w.sparse.tocoo()
        weights = nat.SpatialWeights(n, n, sp.row.tolist(), sp.col.tolist(), sp.data.tolist())
        xs, ys = x.tolist(), y.tolist()
        m = nat.SpatialTwoStageLeastSquares() if model == "two_stage" else nat.SpatialLagRegressor()
        t = time.perf_counter()
        m.fit(xs, ys, weights)
        elapsed = time.perf_counter() - t
        rho = json.loads(m.diagnostics_json())["rho"]
    else:
        import warnings

        warnings.filterwarnings("ignore")
        import spreg

        t = time.perf_counter()
        if model == "two_stage":
            impacts = "full" if library == "spreg_gmfull" else "simple"
            m = spreg.GM_Lag(y.reshape(-1, 1), x, w=w, w_lags=1, spat_impacts=impacts)
            elapsed = time.perf_counter() - t
            rho = float(m.betas[-1, 0])
        else:
            method = library.split("_", 1)[1]
            m = spreg.ML_Lag(y.reshape(-1, 1), x, w=w, method=method)
            elapsed = time.perf_counter() - t
            rho = float(m.rho)
    print(json.dumps({"seconds": elapsed, "rho": rho}))


def run_worker(library, n, cores, model):
    out = subprocess.run([sys.executable, __file__, "--worker", library, "--n", str(n), "--cores", str(cores),
                          "--model", model],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="500,2000")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--worker")
    p.add_argument("--n", type=int)
    p.add_argument("--cores", type=int, default=0)
    p.add_argument("--model", choices=["lag", "two_stage"], default="lag")
    p.add_argument("--before", help="another build's python directory, timed as ostrel_before")
    a = p.parse_args()
    if a.worker:
        worker(a.worker, a.n, a.cores, a.model)
        return
    libraries = ["ostrel", "spreg_gm", "spreg_gmfull"] if a.model == "two_stage" else ["ostrel", "spreg_full", "spreg_ord"]
    if a.before:
        os.environ["OSTREL_BEFORE_PYTHON"] = os.path.abspath(a.before)
        libraries.insert(1, "ostrel_before")
    for n in (int(s) for s in a.sizes.split(",")):
        for cores in (1, 0):
            best = {lib: None for lib in libraries}
            for _ in range(a.rounds):
                for lib in libraries:
                    r = run_worker(lib, n, cores, a.model)
                    if best[lib] is None or r["seconds"] < best[lib]["seconds"]:
                        best[lib] = r
            label = "1 core" if cores == 1 else "all cores"
            o = best["ostrel"]["seconds"]
            ratios = ", ".join(f"ostrel/{lib.split('_', 1)[1]} {o / best[lib]['seconds']:.2f}" for lib in libraries[1:])
            print(f"n={n} {label}: " + ", ".join(f"{lib} {best[lib]['seconds']:.3f}s (rho {best[lib]['rho']:.6f})"
                                                  for lib in libraries) + f"; {ratios}", flush=True)


if __name__ == "__main__":
    main()
