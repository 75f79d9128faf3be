"""NumPy rebuild of the piecewise forecaster's step prediction and bounds.

A hand-made fitted series (intercept, slope, two changepoints; no seasonal
columns) is stepped three days past its history under linear, flat and
logistic growth. For each step the script rebuilds, from the model's own
formulas: the mean, the linear predictor, both coefficient standard errors,
the interval bounds of three levels and the quantiles of three levels, and
the component sums. It prints them as C++ initialisers; the piecewise
predict tests hold a copy, and bench/cpp/pwlinear_predict_driver prints the
C++ values of the same fixture for `--compare`.

    python bench/pwlinear_predict_reference.py            # C++ table
    python bench/pwlinear_predict_reference.py --compare DRIVER
"""
import math
import subprocess
import sys

import numpy as np

M64 = (1 << 64) - 1

# The fixture (mirrored in tests/cpp/forecast/pwlinear_predict_reference_test.cpp).
SERIES_ID = "s1"
COEF = np.array([2.0, 0.3, -0.15, 0.05])
CHANGEPOINTS = [3.0, 7.5]
COV = np.array([[0.30, 0.02, -0.01, 0.00],
                [0.02, 0.05, 0.01, -0.004],
                [-0.01, 0.01, 0.08, 0.002],
                [0.00, -0.004, 0.002, 0.06]])
RESIDUALS = np.array([0.4, -0.25, 0.1, 0.35, -0.5, 0.2])
RHO = 0.4               # transformed_residual_scale
DELTA_SCALE = 0.05      # trend_delta_scale
LAST_ELAPSED = 9.0
SAMPLES = 50
SEED = 14172296343723622691
TREND_SCALE = 1.0
COEF_SCALE = 1.0
LEVELS = [0.8, 0.95, 0.5]
QUANTILES = [0.05, 0.5, 0.9]
CAP, FLOOR = 30.0, 1.0
GROWTHS = ["linear", "flat", "logistic"]
STEPS = [1, 2, 3]


def fnv1a(text):
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) & M64
    return h


def uniform(x):
    z = (x + 0x9e3779b97f4a7c15) & M64
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M64
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M64
    z ^= z >> 31
    return (float(z >> 11) + 0.5) * 2.0 ** -53


A = [-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
     1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00]
B = [-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
     6.680131188771972e+01, -1.328068155288572e+01]
C = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
     -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00]
D = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
     3.754408661907416e+00]


def acklam(p):
    """Acklam's rational approximation, no refinement; works on arrays."""
    p = np.asarray(p, dtype=float)
    out = np.empty_like(p)
    lo = p < 0.02425
    hi = p > 1 - 0.02425
    mid = ~(lo | hi)
    q = p[mid] - 0.5
    r = q * q
    out[mid] = (((((A[0] * r + A[1]) * r + A[2]) * r + A[3]) * r + A[4]) * r + A[5]) * q / \
        (((((B[0] * r + B[1]) * r + B[2]) * r + B[3]) * r + B[4]) * r + 1.0)

    def tail(q):
        return (((((C[0] * q + C[1]) * q + C[2]) * q + C[3]) * q + C[4]) * q + C[5]) / \
            ((((D[0] * q + D[1]) * q + D[2]) * q + D[3]) * q + 1.0)
    out[lo] = tail(np.sqrt(-2.0 * np.log(p[lo])))
    out[hi] = -tail(np.sqrt(-2.0 * np.log(1.0 - p[hi])))
    out[p <= 0] = -np.inf
    out[p >= 1] = np.inf
    return out


def laplace(u):
    u = np.asarray(u, dtype=float)
    return np.where(u < 0.5, np.log(2.0 * u), -np.log(2.0 * (1.0 - u)))


def noise(h_series, step, seed, count, policy="laplace"):
    u = np.array([uniform(((i * 0xbf58476d1ce4e5b9) & M64) ^ h_series ^ seed ^
                          ((step * 0x9e3779b97f4a7c15) & M64)) for i in range(count)])
    return laplace(u) if policy == "laplace" else acklam(u)


def sigmoid(x):
    return 1.0 / (1.0 + math.exp(-x)) if x >= 0 else math.exp(x) / (1.0 + math.exp(x))


def logistic(x):
    return FLOOR + (CAP - FLOOR) * sigmoid(x)


def quantile(sorted_draws, q):
    n = len(sorted_draws)
    if n == 0:
        return 0.0
    p = min(max(q, 0.0), 1.0) * (n - 1)
    lo, hi = math.floor(p), math.ceil(p)
    if lo == hi:
        return sorted_draws[lo]
    f = p - lo
    return f * sorted_draws[hi] + (1.0 - f) * sorted_draws[lo]


def step(growth, h):
    t = LAST_ELAPSED + h   # one day per step from the last training day
    flat = growth == "flat"
    x = np.array([1.0, 0.0 if flat else t] +
                 [0.0 if flat else max(t - c, 0.0) for c in CHANGEPOINTS])
    trend_linear = COEF[0] if flat else COEF[0] + COEF[1] * t + sum(
        COEF[2 + j] * max(t - c, 0.0) for j, c in enumerate(CHANGEPOINTS))
    tau = logistic(trend_linear) if growth == "logistic" else trend_linear
    eta = 0.0
    for k in range(len(x)):
        eta += x[k] * COEF[k]
    base = logistic(eta) if growth == "logistic" else eta
    mean = ((base + 1.0 * tau) - tau) + 0.0
    form = 0.0
    for i in range(len(x)):
        inner = 0.0
        for j in range(len(x)):
            inner += COV[i][j] * x[j]
        form += x[i] * inner
    link = math.sqrt(max(form, 0.0)) * (COEF_SCALE * RHO)
    slope = 1.0
    if growth == "logistic":
        s = sigmoid(eta)
        slope = abs((1.0 - s) * ((CAP - FLOOR) * s))
    se = link * slope
    # Trend draws: spread g, slope factor w (the linear predictor under additive mode).
    delta = max(t - LAST_ELAPSED, 0.0)
    raw = np.array([])
    if not flat and delta > 0:
        g = math.sqrt(float(h)) * (TREND_SCALE * DELTA_SCALE * delta)
        raw = noise(fnv1a(SERIES_ID), h, SEED, SAMPLES) * g
    resp = raw * slope
    rmse = math.sqrt(float(np.sum(RESIDUALS ** 2)) / len(RESIDUALS))
    link_scale = RHO if RHO > 0 else rmse
    sigma = math.sqrt(se * se + rmse * rmse)
    sigma_link = math.sqrt(link * link + link_scale * link_scale)
    rs, ls = sorted(resp), sorted(raw)
    intervals = []
    for L in LEVELS:
        z = float(acklam([(L + 1.0) / 2.0])[0])
        a, b = (1.0 - L) / 2.0, (1.0 + L) / 2.0
        if growth == "logistic":
            lo = (quantile(ls, a) + eta) if ls else eta
            hi = (quantile(ls, b) + eta) if ls else eta
            lo, hi = logistic(lo - z * sigma_link), logistic(hi + z * sigma_link)
            lo, hi = max(lo, FLOOR), min(hi, CAP)
        elif rs:
            lo = (quantile(rs, a) + mean) - z * sigma
            hi = (quantile(rs, b) + mean) + z * sigma
        else:
            lo, hi = mean - z * sigma, mean + z * sigma
        intervals += [lo, hi]
    quantiles = []
    eps = max(abs(CAP - FLOOR) * 1e-12, 2.0 ** -52)
    for q in QUANTILES:
        z = float(acklam([q])[0])
        if growth == "logistic":
            y = logistic(eta + quantile(ls, q) + z * sigma_link)
            quantiles.append(min(max(y, FLOOR + eps), CAP - eps))
        else:
            quantiles.append(mean + quantile(rs, q) + z * sigma)
    # Component sums: the whole trend (changepoints included) and its changepoint part.
    cp_part = sum(x[2 + j] * COEF[2 + j] for j in range(len(CHANGEPOINTS)))
    trend_part = x[0] * COEF[0] + x[1] * COEF[1] + cp_part
    assert abs(trend_part - eta) <= 1e-12 * max(1.0, abs(eta))  # no other columns
    return [mean, eta, se, link] + intervals + quantiles + [trend_part, cp_part]


def rows():
    return [(g, h, step(g, h)) for g in GROWTHS for h in STEPS]


def cpp_table():
    out = []
    for g, h, v in rows():
        out.append("    {%s, %d, {%s}}," % ("Growth::" + g.capitalize(), h,
                                           ", ".join(repr(float(x)) for x in v)))
    return "\n".join(out)


def compare(driver):
    text = subprocess.run([driver, "reference"], check=True, capture_output=True, text=True).stdout.split()
    got = [float(x) for x in text]
    want = [float(x) for _, _, v in rows() for x in v]
    assert len(got) == len(want), (len(got), len(want))
    worst = max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(got, want))
    print(f"{len(want)} values, worst relative difference {worst:.3e}")
    return worst <= 1e-12


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--compare":
        sys.exit(0 if compare(sys.argv[2]) else 1)
    print(cpp_table())
