"""Cross-checks of the probabilistic scores and conformal radii against peers.

Run with the peers' environment and the development build on the path:
    PYTHONPATH=build/python bench/.venv/bin/python bench/prob_check.py

Checks: pinball and Brier with sample weights against scikit-learn; CRPS
against the NumPy formula and, for meaning, against the closed-form Gaussian
CRPS; the weighted interval score against the published WIS rescaled to our
normaliser; the split radius against NumPy's inverted-CDF quantile; the
nearest-neighbour radii against scikit-learn's NearestNeighbors; a coverage
simulation, with MAPIE's split radius on the same residuals beside ours.
"""

import math
import warnings
import sys

import numpy as np
from scipy.stats import norm
from sklearn.metrics import brier_score_loss, mean_pinball_loss
from sklearn.neighbors import NearestNeighbors

import ostrel._native as native

RNG = np.random.default_rng(2039)
warnings.filterwarnings("ignore", message="Estimator does not appear fitted")
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def scores():
    n = 10_000
    y, p = RNG.normal(size=n), RNG.normal(size=n)
    w = RNG.uniform(0, 3, size=n)
    for q in (0.1, 0.5, 0.9):
        ours = native.prob_pinball_loss_value(y, p, q, sample_weight=w)
        theirs = mean_pinball_loss(y, p, alpha=q, sample_weight=w)
        check(f"pinball q={q} vs sklearn", rel(ours, theirs) <= 1e-12, f"rel {rel(ours, theirs):.1e}")
    t = (RNG.uniform(size=n) < 0.4).astype(float)
    prob = RNG.uniform(size=n)
    ours = native.prob_brier_score_value(t, prob, sample_weight=w)
    theirs = brier_score_loss(t, prob, sample_weight=w)
    check("brier vs sklearn", rel(ours, theirs) <= 1e-12, f"rel {rel(ours, theirs):.1e}")

    # CRPS from quantile rows: the formula (2 / (n K)) sum sum rho_tau.
    levels = (np.arange(1, 100) - 0.5) / 99
    mu, sigma = RNG.normal(size=n // 10), RNG.uniform(0.5, 2.0, size=n // 10)
    obs = mu + sigma * RNG.normal(size=mu.size)
    rows = mu[:, None] + sigma[:, None] * norm.ppf(levels)[None, :]
    e = obs[:, None] - rows
    formula = 2 * np.maximum(levels * e, (levels - 1) * e).sum() / e.size
    ours = native.prob_crps_approximation_value(obs, levels, rows)
    check("crps vs numpy formula", rel(ours, formula) <= 1e-12, f"rel {rel(ours, formula):.1e}")
    z = (obs - mu) / sigma
    gaussian = np.mean(sigma * (z * (2 * norm.cdf(z) - 1) + 2 * norm.pdf(z) - 1 / math.sqrt(math.pi)))
    check("crps vs closed-form gaussian crps", rel(ours, gaussian) <= 1e-2, f"rel {rel(ours, gaussian):.1e}")

    # WIS: published form (1 / (K + 1/2)) (|y - m| / 2 + sum alpha_k / 2 IS_k),
    # rescaled by (K + 1/2) / (1/2 + sum alpha_k / 2).
    m = obs + 0.1 * RNG.normal(size=obs.size)
    alphas = [0.02, 0.1, 0.2, 0.5]
    intervals = []
    total = 0.5 * np.abs(obs - m)
    for a in alphas:
        h = norm.ppf(1 - a / 2)
        lo, hi = m - h, m + h
        intervals.append((a, lo, hi))
        total = total + a / 2 * ((hi - lo) + 2 / a * np.maximum(lo - obs, 0) + 2 / a * np.maximum(obs - hi, 0))
    published = np.mean(total / (len(alphas) + 0.5))
    rescaled = published * (len(alphas) + 0.5) / (0.5 + sum(alphas) / 2)
    ours = native.prob_weighted_interval_score_value(obs, m, intervals)
    check("wis vs published wis rescaled", rel(ours, rescaled) <= 1e-12, f"rel {rel(ours, rescaled):.1e}")


def radii():
    split = (1, 1, 2, 2)
    for m in (10, 97, 1000):
        r = RNG.exponential(size=m)
        for alpha in (0.05, 0.1, 0.25):
            k = min(max(math.ceil((1 - alpha) * (m + 1)), 1), m)
            ours = native.prob_split_conformal_residual_quantile_value(r, np.zeros(m), alpha, *split)
            a = np.sort(r)[k - 1]
            b = np.quantile(r, k / m, method="inverted_cdf")
            check(f"split radius m={m} alpha={alpha}", ours == a == b)

    m, q, k, alpha = 2000, 500, 25, 0.1
    cx, cy = RNG.uniform(0, 100, size=m), RNG.uniform(0, 100, size=m)
    qx, qy = RNG.uniform(0, 100, size=q), RNG.uniform(0, 100, size=q)
    res = RNG.exponential(size=m)
    ours = np.array(native.prob_nearest_conformal_residual_quantiles_value(
        res, np.zeros(m), cx, cy, qx, qy, k, alpha, *split))
    idx = NearestNeighbors(n_neighbors=k).fit(np.c_[cx, cy]).kneighbors(np.c_[qx, qy], return_distance=False)
    pos = min(max(math.ceil((1 - alpha) * (k + 1)), 1), k) - 1
    theirs = np.sort(res[idx], axis=1)[:, pos]
    check("nearest radii vs sklearn NearestNeighbors", np.array_equal(ours, theirs),
          f"{int((ours == theirs).sum())}/{q} equal")


class Fixed:
    """A prefit regressor that returns the prediction column it is given."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.asarray(x)[:, 0]

    def get_params(self, deep=True):
        return {}

    def __sklearn_is_fitted__(self):
        return True


def coverage_simulation():
    repeats, m, tests, alpha = 2000, 95, 100, 0.1
    covered = 0
    mapie_same = 0
    try:
        from mapie.regression import SplitConformalRegressor
    except ImportError:
        SplitConformalRegressor = None
    for rep in range(repeats):
        y = RNG.standard_t(3, size=m + tests)
        pred = np.zeros(m + tests)
        radius = native.prob_split_conformal_residual_quantile_value(y[:m], pred[:m], alpha, 1, 1, 2, 2)
        covered += int(np.sum(np.abs(y[m:] - pred[m:]) <= radius))
        if SplitConformalRegressor is not None and rep < 20:
            scr = SplitConformalRegressor(Fixed(), confidence_level=1 - alpha, prefit=True)
            scr.conformalize(pred[:m, None], y[:m])
            _, bounds = scr.predict_interval(np.zeros((1, 1)))
            theirs = float(bounds[0, 1, 0])
            mapie_same += int(math.isclose(theirs, radius, rel_tol=1e-12))
            if rep < 3:
                print(f"     repeat {rep}: our split radius {radius:.6f}, MAPIE {theirs:.6f}")
    rate = covered / (repeats * tests)
    check(f"split coverage over {repeats} repeats >= {1 - alpha}", rate >= 1 - alpha,
          f"coverage {rate:.4f} (expected {math.ceil((1 - alpha) * (m + 1)) / (m + 1):.4f})")
    if SplitConformalRegressor is not None:
        print(f"     MAPIE's split radius equals ours in {mapie_same}/20 repeats")
    else:
        print("     MAPIE not installed: its radius is not shown")


if __name__ == "__main__":
    scores()
    radii()
    coverage_simulation()
    sys.exit(1 if failures else 0)
