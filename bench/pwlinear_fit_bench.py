"""Speed of the piecewise-linear seasonal series fit: 10,000 daily series x
120 points, default configuration (25 changepoints, weekly order 3) plus one
extra regressor, against the same ridge solves rebuilt in NumPy (stacked
design matrices, normal equations by einsum, one batched numpy.linalg.solve
over all systems), the nearest thing a user would write without this library.

Each side runs in its own process, on 1 core and on all cores, rounds
interleaved, minimum of the rounds; the checksum (sum of all coefficients)
of both sides is compared.

    make bench-build && /work/benchvenv/bin/python bench/pwlinear_fit_bench.py [--series N] [--rounds R]
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_pwlinear_fit_driver")
LENGTH = 120


def write_panel(path, series):
    rng = np.random.default_rng(7)
    t = np.arange(LENGTH, dtype=float)
    level = rng.normal(50, 10, (series, 1))
    slope = rng.normal(0, 0.2, (series, 1))
    season = rng.normal(0, 3, (series, 1)) * np.sin(2 * np.pi * t / 7)
    x = rng.normal(0, 1, (series, LENGTH))
    y = level + slope * t + season + 0.5 * x + rng.normal(0, 1, (series, LENGTH))
    with open(path, "wb") as f:
        np.array([series, LENGTH], dtype=np.int64).tofile(f)
        y.astype(np.float64).tofile(f)
        x.astype(np.float64).tofile(f)


def read_panel(path):
    with open(path, "rb") as f:
        series, length = np.fromfile(f, dtype=np.int64, count=2)
        y = np.fromfile(f, dtype=np.float64, count=series * length).reshape(series, length)
        x = np.fromfile(f, dtype=np.float64, count=series * length).reshape(series, length)
    return y, x


def numpy_fit(y, x):
    """The default configuration's ridge fit of every series at once."""
    series, n = y.shape
    t = np.arange(n, dtype=float)
    span = min(n - 2, max(math.floor(n - 1), 1))
    k = min(max(span - 1, 1), 25)
    cps = [t[min(max(i * span // (k + 1), 1), span)] for i in range(1, k + 1)]
    common = [np.ones(n), t] + [np.maximum(t - c, 0) for c in cps]
    for j in range(1, 4):
        th = (j * 2 * math.pi) * t / 7.0
        common += [np.sin(th), np.cos(th)]
    base = np.column_stack(common)
    mean = x.mean(axis=1, keepdims=True)
    sd = np.sqrt(((x - mean) ** 2).mean(axis=1, keepdims=True))
    xs = np.concatenate([np.broadcast_to(base, (series, n, base.shape[1])), ((x - mean) / sd)[..., None]], axis=2)
    lam = np.array([0.0] + [0.05] * (1 + k) + [0.01] * 6 + [0.01])
    a = np.einsum("sni,snj->sij", xs, xs)
    idx = np.arange(1, xs.shape[2])
    a[:, idx, idx] += lam[1:]
    r = np.einsum("sni,sn->si", xs, y)
    return np.linalg.solve(a, r[..., None])[..., 0]


def run_peer(path, rounds):
    y, x = read_panel(path)
    best = math.inf
    b = None
    for _ in range(rounds + 1):
        start = time.perf_counter()
        b = numpy_fit(y, x)
        best = min(best, time.perf_counter() - start)
    print(f"{best:.6f} {float(b.sum()):.17g}")


def run(cmd, threads):
    env = dict(os.environ)
    for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[v] = str(threads)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stdout.split()
    return float(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peer", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer:
        run_peer(args.peer, args.rounds)
        return
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "panel.bin")
        write_panel(path, args.series)
        for threads in sorted({1, cores}):
            ours, peer = math.inf, math.inf
            for _ in range(args.rounds):
                o, osum = run([DRIVER, "bench", path, str(threads), "1"], threads)
                p, psum = run([sys.executable, __file__, "--peer", path, "--rounds", "1"], threads)
                ours, peer = min(ours, o), min(peer, p)
            agree = abs(osum - psum) / max(1.0, abs(psum))
            print(f"{args.series} series x {LENGTH}, {threads:2d} thread(s): ostrel {ours:.3f} s, "
                  f"numpy stacked solve {peer:.3f} s, ratio numpy/ostrel {peer / ours:.2f} "
                  f"(checksum relative difference {agree:.1e})")


if __name__ == "__main__":
    main()
