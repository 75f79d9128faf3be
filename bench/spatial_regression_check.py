#!/usr/bin/env python3
"""Cross-checks of the spatial regressions against spreg, esda and NumPy.

    bench/.venv/bin/python bench/spatial_regression_check.py

(bench/setup installs spreg, esda and libpysal; the ostrel module is taken
from build/python.) On libpysal's built-in Columbus data (CRIME ~ INC + HOVAL,
columbus.gal, row-standardised) and a synthetic rook lattice it compares:
lag, error and Durbin fits with spreg ML_Lag / ML_Error / ML_Lag(slx_lags=1)
for method "full" and "ord" (rho and lambda 1e-5, coefficients 1e-5
relative, log-likelihood 1e-6); the residual Moran's I with esda Moran
(1e-6); the two-stage fit with spreg GM_Lag(w_lags=1) and a NumPy IV closed
form (1e-8); predictions with numpy.linalg.solve (1e-10). Exits 1 on a
mismatch.
"""
import os
import sys
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))

from ostrel import _native as n  # noqa: E402

warnings.filterwarnings("ignore")
import esda  # noqa: E402
import libpysal  # noqa: E402
import spreg  # noqa: E402

FAILURES = []


def check(label, ours, theirs, tol, relative=False):
    ours, theirs = np.atleast_1d(np.asarray(ours, float)), np.atleast_1d(np.asarray(theirs, float))
    scale = np.maximum(np.abs(theirs), 1.0) if relative else 1.0
    err = float(np.max(np.abs(ours - theirs) / scale))
    ok = err <= tol
    print(f"  {'ok ' if ok else 'BAD'} {label:<42} max {'rel ' if relative else ''}diff {err:.2e} (tol {tol:g})")
    if not ok:
        FAILURES.append(label)


def ostrel_weights(w):
    sp = w.sparse.tocoo()
    return n.SpatialWeights(w.n, w.n, sp.row.tolist(), sp.col.tolist(), sp.data.tolist(), row_standardize=True)


def columbus():
    db = libpysal.io.open(libpysal.examples.get_path("columbus.dbf"))
    y = np.array(db.by_col("CRIME"), float)
    x = np.column_stack([db.by_col("INC"), db.by_col("HOVAL")]).astype(float)
    w = libpysal.io.open(libpysal.examples.get_path("columbus.gal")).read()
    w.transform = "r"
    return "columbus", x, y, w


def lattice(side=15, rho=0.45, seed=3):
    rng = np.random.default_rng(seed)
    w = libpysal.weights.lat2W(side, side, rook=True)
    w.transform = "r"
    x = rng.normal(size=(w.n, 2))
    mean = 1.0 + x @ [1.0, -0.5] + 0.5 * rng.normal(size=w.n)
    y = np.linalg.solve(np.eye(w.n) - rho * w.sparse.toarray(), mean)
    return f"rook lattice {side}x{side}", x, y, w


def run(name, x, y, w):
    print(name)
    ow = ostrel_weights(w)
    wd = w.sparse.toarray()
    yy = y.reshape(-1, 1)
    xs, ys = x.tolist(), y.tolist()
    nobs = len(y)
    for method in ("full", "ord"):
        lag = spreg.ML_Lag(yy, x, w=w, method=method, epsilon=1e-12)
        m = n.SpatialLagRegressor()
        m.fit(xs, ys, ow)
        d = __import__("json").loads(m.diagnostics_json())
        check(f"lag rho ({method})", d["rho"], lag.rho, 1e-5)
        check(f"lag coefficients ({method})", [m.intercept(), *m.coefficients()], lag.betas[:-1, 0], 1e-5, True)
        check(f"lag log-likelihood ({method})", d["log_likelihood"], lag.logll, 1e-6)

        dur = spreg.ML_Lag(yy, x, w=w, method=method, epsilon=1e-12, slx_lags=1)
        md = n.SpatialDurbinRegressor()
        md.fit(xs, ys, ow)
        dd = __import__("json").loads(md.diagnostics_json())
        check(f"Durbin rho ({method})", dd["rho"], dur.rho, 1e-5)
        check(f"Durbin coefficients ({method})", [md.intercept(), *md.coefficients(), *md.durbin_coefficients()],
              dur.betas[:-1, 0], 1e-5, True)
        check(f"Durbin log-likelihood ({method})", dd["log_likelihood"], dur.logll, 1e-6)

        err = spreg.ML_Error(yy, x, w=w, method=method, epsilon=1e-12)
        me = n.SpatialErrorRegressor()
        me.fit(xs, ys, ow)
        de = __import__("json").loads(me.diagnostics_json())
        check(f"error lambda ({method})", de["lambda"], err.lam, 1e-5)
        check(f"error coefficients ({method})", [me.intercept(), *me.coefficients()], err.betas[:-1, 0], 1e-5, True)
        check(f"error log-likelihood ({method})", de["log_likelihood"], err.logll, 1e-6)

    # Residual Moran's I of the lag fit against esda.
    resid = y - (m.intercept() + x @ m.coefficients() + d["rho"] * wd @ y)
    check("residual Moran's I vs esda", d["residual_morans_i"], esda.Moran(resid, w, permutations=0).I, 1e-6)

    # Two-stage least squares against spreg and the IV closed form.
    gm = spreg.GM_Lag(yy, x, w=w, w_lags=1)
    mt = n.SpatialTwoStageLeastSquares()
    mt.fit(xs, ys, ow)
    dt = __import__("json").loads(mt.diagnostics_json())
    ours = [mt.intercept(), *mt.coefficients(), dt["rho"]]
    check("two-stage vs spreg GM_Lag", ours, gm.betas[:, 0], 1e-8, True)
    h = np.column_stack([np.ones(nobs), x, wd @ x])
    z = np.column_stack([np.ones(nobs), x, wd @ y])
    zhat = h @ np.linalg.solve(h.T @ h, h.T @ z)
    check("two-stage vs NumPy IV", ours, np.linalg.solve(zhat.T @ z, zhat.T @ y), 1e-8, True)

    # Predictions against dense solves.
    eye = np.eye(nobs)
    check("lag prediction", m.predict(xs, ow), np.linalg.solve(eye - d["rho"] * wd, m.intercept() + x @ m.coefficients()),
          1e-10)
    mean = md.intercept() + x @ md.coefficients() + (wd @ x) @ md.durbin_coefficients()
    check("Durbin prediction", md.predict(xs, ow), np.linalg.solve(eye - dd["rho"] * wd, mean), 1e-10)
    check("error prediction", me.predict(xs, ow), me.intercept() + x @ me.coefficients(), 1e-10)


def main():
    for case in (columbus(), lattice()):
        run(*case)
    if FAILURES:
        print("mismatches:", ", ".join(FAILURES))
        sys.exit(1)
    print("all cross-checks passed")


if __name__ == "__main__":
    main()
