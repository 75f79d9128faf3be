"""Piecewise forecaster prediction: speed, inverse normal accuracy, coverage.

1. Speed. 10,000 fitted series (the synthetic states of
   bench_pwlinear_predict_driver's `bench` mode, rebuilt here), horizon 30,
   uncertainty_samples 1000, interval levels 0.8, 0.95, 0.5 and the six
   quantiles at their bounds: `predict` and the quantiles output (as a
   value tree, and as the JSON text Python's quantiles_json returns) against
   a vectorised NumPy rebuild of the same draws and bounds. Each side runs in
   its own process, rounds interleaved, minimum of several runs, on 1 core
   and on all cores. Before timing, the two sides must agree on the first
   50 series (steps 1, 15 and 30) to 1e-9 relative.
2. Acklam's inverse normal (the model's own, rebuilt in NumPy) against
   scipy.stats.norm.ppf: worst relative error on a dense grid of (0, 1).
3. Coverage. Simulated daily series (linear trend, weekly term, trend
   changes of Laplace size), fitted by the C++ fit on 365 days; the share
   of the next 30 true values inside the 0.8 and 0.95 intervals.

    /work/benchvenv/bin/python bench/pwlinear_predict_bench.py DRIVER [--series N] [--rounds R]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import pwlinear_predict_reference as ref  # noqa: E402

HORIZON = 30
SAMPLES = 1000
LEVELS = [0.8, 0.95, 0.5]
QUANTILES = [0.025, 0.1, 0.25, 0.75, 0.9, 0.975]
SEED = 14172296343723622691
M1 = np.uint64(0xbf58476d1ce4e5b9)
M2 = np.uint64(0x9e3779b97f4a7c15)
M3 = np.uint64(0x94d049bb133111eb)
CHANGEPOINTS = np.array([60.0, 120.0, 180.0, 240.0, 300.0])
N_FEATURES = 13


def bench_states(count):
    """The fitted states of the driver's bench_forecaster, as arrays."""
    k = np.arange(count)
    beta = np.zeros((count, N_FEATURES))
    beta[:, 0] = 10.0 + (k % 7)
    beta[:, 1] = 0.01 * (k % 5)
    for j in range(5):
        beta[:, 2 + j] = 0.001 * (((k + j) % 3) - 1.0)
    for j in range(6):
        beta[:, 7 + j] = 0.1 * (j + 1) * np.where(k % 2 == 0, 1.0, -1.0)
    cov = np.zeros((N_FEATURES, N_FEATURES))
    for i in range(N_FEATURES):
        cov[i, i] = 0.01 * (i + 1) / (365.0 * 365.0 if 1 <= i <= 6 else 1.0)
        if i + 1 < N_FEATURES:
            cov[i, i + 1] = cov[i + 1, i] = 1e-4
    res = 0.1 * np.sin(k[:, None] + np.arange(10)[None, :])
    rmse = np.sqrt(np.sum(res * res, axis=1) / 10)
    tds = 0.02 + 0.001 * (k % 10)
    hashes = np.array([ref.fnv1a(f"s{i:05d}") for i in range(count)], dtype=np.uint64)
    return beta, cov, rmse, tds, hashes


def design():
    t = 364.0 + np.arange(1, HORIZON + 1)
    x = np.zeros((HORIZON, N_FEATURES))
    x[:, 0] = 1.0
    x[:, 1] = t
    x[:, 2:7] = np.maximum(t[:, None] - CHANGEPOINTS[None, :], 0.0)
    for j in range(1, 4):
        theta = (j * (2.0 * np.pi)) * t / 7.0
        x[:, 7 + 2 * (j - 1)] = np.sin(theta)
        x[:, 8 + 2 * (j - 1)] = np.cos(theta)
    return t, x


def uniforms(states):
    z = states + M2
    z = (z ^ (z >> np.uint64(30))) * M1
    z = (z ^ (z >> np.uint64(27))) * M3
    z ^= z >> np.uint64(31)
    return ((z >> np.uint64(11)).astype(np.float64) + 0.5) * 2.0 ** -53


def sorted_quantile(s, q):
    n = s.shape[-1]
    p = min(max(q, 0.0), 1.0) * (n - 1)
    lo, hi = int(np.floor(p)), int(np.ceil(p))
    if lo == hi:
        return s[..., lo]
    f = p - lo
    return f * s[..., hi] + (1.0 - f) * s[..., lo]


def numpy_predict(states, chunk=64):
    """Means, interval bounds and quantiles of every series and step."""
    beta, cov, rmse, tds, hashes = states
    count = len(beta)
    t, x = design()
    h = np.arange(1, HORIZON + 1, dtype=np.uint64)
    idx = np.arange(SAMPLES, dtype=np.uint64) * M1
    seed = np.uint64(SEED)
    z_lv = ref.acklam([(L + 1.0) / 2.0 for L in LEVELS])
    z_q = ref.acklam(QUANTILES)
    quad = np.einsum("hi,ij,hj->h", x, cov, x)
    link = np.sqrt(np.maximum(quad, 0.0)) * 0.5   # u = 1, rho = 0.5
    mean = beta @ x.T                               # (S, H)
    sigma = np.sqrt(link[None, :] ** 2 + rmse[:, None] ** 2)
    intervals = np.empty((count, HORIZON, len(LEVELS), 2))
    quantiles = np.empty((count, HORIZON, len(QUANTILES)))
    delta = t - 364.0
    for a in range(0, count, chunk):
        b = min(count, a + chunk)
        st = (idx[None, None, :] ^ hashes[a:b, None, None]) ^ seed ^ (h * M2)[None, :, None]
        draws = ref.laplace(uniforms(st))
        g = np.sqrt(h.astype(np.float64))[None, :] * (1.0 * tds[a:b, None] * delta[None, :])
        draws = np.sort(draws * g[:, :, None], axis=-1)
        m = mean[a:b]
        sg = sigma[a:b]
        for li, L in enumerate(LEVELS):
            lo = (sorted_quantile(draws, (1.0 - L) / 2.0) + m) - z_lv[li] * sg
            hi = (sorted_quantile(draws, (1.0 + L) / 2.0) + m) + z_lv[li] * sg
            intervals[a:b, :, li, 0] = lo
            intervals[a:b, :, li, 1] = hi
        for qi, q in enumerate(QUANTILES):
            quantiles[a:b, :, qi] = m + sorted_quantile(draws, q) + z_q[qi] * sg
    return mean, intervals, quantiles


def check_agreement(driver, count=50):
    out = subprocess.run([driver, "dump", str(count)], check=True, capture_output=True, text=True).stdout
    got = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    mean, iv, qs = numpy_predict(bench_states(count))
    rows = []
    for k in range(count):
        for h in (1, 15, 30):
            rows.append(np.concatenate([[mean[k, h - 1]], iv[k, h - 1].ravel(), qs[k, h - 1]]))
    want = np.array(rows)
    worst = float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want))))
    print(f"agreement on {count} series x 3 steps: worst relative difference {worst:.3e}")
    if worst > 1e-9:
        sys.exit("C++ and NumPy disagree")


NUMPY_CHILD = r"""
import sys, time
sys.path.insert(0, {bench!r})
import pwlinear_predict_bench as b
states = b.bench_states({count})
t0 = time.perf_counter()
b.numpy_predict(states)
print(time.perf_counter() - t0)
"""


def time_numpy(count, threads):
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    code = NUMPY_CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), count=count)
    cmd = [sys.executable, "-c", code]
    if threads == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    return float(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)


def time_cpp(driver, count, threads):
    cmd = [driver, "bench", str(count), str(threads), "1"]
    if threads == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    # An older driver has no quantiles_json line.
    return float(out[1]), float(out[4]), float(out[7]) if len(out) > 7 else None


def speed(driver, count, rounds):
    cores = os.cpu_count()
    for threads in (1, cores):
        best_np, best_pred, best_q, best_text = 1e300, 1e300, 1e300, None
        for _ in range(rounds):   # interleaved rounds
            p, q, text = time_cpp(driver, count, threads)
            best_pred, best_q = min(best_pred, p), min(best_q, q)
            if text is not None:
                best_text = text if best_text is None else min(best_text, text)
            best_np = min(best_np, time_numpy(count, threads))
        print(f"{count} series, {threads} thread(s): C++ predict {best_pred:.3f} s, quantiles {best_q:.3f} s; "
              f"NumPy (both) {best_np:.3f} s; ratio NumPy / (C++ predict + quantiles) "
              f"{best_np / (best_pred + best_q):.2f}")
        if best_text is not None:
            print(f"  quantiles as JSON text (Python's quantiles_json) {best_text:.3f} s; ratio NumPy / "
                  f"(C++ predict + quantiles text) {best_np / (best_pred + best_text):.2f}")


def acklam_accuracy():
    from scipy.stats import norm
    p = np.concatenate([np.logspace(-300, -1, 20000), np.linspace(1e-6, 1 - 1e-6, 200001),
                        1.0 - np.logspace(-16, -1, 20000)])
    p = p[(p > 0) & (p < 1)]
    mine, theirs = ref.acklam(p), norm.ppf(p)
    keep = theirs != 0.0
    rel = np.abs(mine[keep] - theirs[keep]) / np.abs(theirs[keep])
    worst = float(rel.max())
    print(f"Acklam vs scipy norm.ppf on {keep.sum()} points: worst relative error {worst:.3e} "
          f"at p = {p[keep][rel.argmax()]:.6g} (goal below 1.2e-9)")
    at_half = ref.acklam([0.5])[0]
    print(f"  inverse normal at 0.5: {at_half!r}")


def coverage(driver, series=400, length=365, seed=7):
    rng = np.random.default_rng(seed)
    total = length + HORIZON
    t = np.arange(total, dtype=float)
    ys = np.empty((series, total))
    for s in range(series):
        slope = rng.normal(0.05, 0.02)
        trend = 10.0 + slope * t
        # Trend changes: a changepoint every 30 days on average, Laplace sizes.
        for c in np.flatnonzero(rng.random(total) < 1 / 30):
            trend += rng.laplace(0.0, 0.01) * np.maximum(t - c, 0.0)
        weekly = rng.normal(0, 1.0) * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.5) * np.cos(2 * np.pi * t / 7)
        ys[s] = trend + weekly + rng.normal(0, 0.5, total)
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(struct.pack("<qq", series, length))
        f.write(ys[:, :length].astype("<f8").tobytes())
        path = f.name
    try:
        out = subprocess.run([driver, "coverage", path, str(HORIZON)], check=True, capture_output=True,
                             text=True).stdout
    finally:
        os.unlink(path)
    got = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    # Columns: series, horizon, lower 0.8, upper 0.8, lower 0.95, upper 0.95.
    actual = ys[got[:, 0].astype(int), length + got[:, 1].astype(int) - 1]
    for level, (lo, hi) in ((0.8, (2, 3)), (0.95, (4, 5))):
        inside = (actual >= got[:, lo]) & (actual <= got[:, hi])
        early = inside[got[:, 1] <= 7].mean()
        late = inside[got[:, 1] > 23].mean()
        print(f"coverage at level {level}: {inside.mean():.3f} over {len(inside)} points "
              f"(steps 1-7: {early:.3f}, steps 24-30: {late:.3f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--series", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--skip-speed", action="store_true")
    a = ap.parse_args()
    check_agreement(a.driver)
    acklam_accuracy()
    coverage(a.driver)
    if not a.skip_speed:
        speed(a.driver, a.series, a.rounds)


if __name__ == "__main__":
    main()
