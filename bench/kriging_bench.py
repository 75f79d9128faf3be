"""Speed of ostrel's kriging and Kalman numerics against the libraries a user would otherwise pick.

- prediction: 2,000 observations, 10,000 targets, exponential variogram,
  against pykrige OrdinaryKriging(...).execute("points", backend="vectorized");
- leave-one-out at n = 250, 500, 1,000 against a NumPy closed-form
  leave-one-out (one inverse of the full system: residual_i = (A^-1 z)_i /
  (A^-1)_ii); ostrel factors one (n - 1 + p) system per observation, O(n^4),
  so the point is the growth;
- Kalman local level and local linear trend filter + smoother on 10,000 series
  of 500 points against a loop of statsmodels UnobservedComponents(...).smooth
  (timed on --sm-series series and scaled to 10,000).

Each library runs in its own process, rounds interleaved, best of --rounds, on
1 thread and on all threads (ostrel's pool size; OPENBLAS/OMP threads for the
peers). Prints the ratio ostrel / peer (below 1: ostrel faster).

    make bench-build JOBS=2
    /work/benchvenv/bin/python bench/kriging_bench.py
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent

PEER = r"""
import sys, time, numpy as np
kind, folder, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
best = float("inf")
if kind == "pykrige":
    from pykrige.ok import OrdinaryKriging
    obs = np.fromfile(folder + "/obs.f64").reshape(-1, 3); tg = np.fromfile(folder + "/targets.f64").reshape(-1, 2)
    c = np.fromfile(folder + "/config.f64")
    for _ in range(rounds):
        t = time.perf_counter()
        ok = OrdinaryKriging(obs[:, 0], obs[:, 1], obs[:, 2], variogram_model="exponential",
                             variogram_parameters={"sill": c[3] + c[2], "range": 3 * c[1], "nugget": c[2]})
        ok.execute("points", tg[:, 0], tg[:, 1], backend="vectorized")
        best = min(best, time.perf_counter() - t)
elif kind == "numpy_loo":
    obs = np.fromfile(folder + "/obs.f64").reshape(-1, 3); c = np.fromfile(folder + "/config.f64")
    for _ in range(rounds):
        t = time.perf_counter()
        xy, z = obs[:, :2], obs[:, 2]; n = len(z)
        d = np.sqrt(((xy[:, None, :] - xy[None, :, :]) ** 2).sum(-1))
        a = np.zeros((n + 1, n + 1)); a[:n, :n] = c[2] + c[3] * (1 - np.exp(-d / c[1]))
        np.fill_diagonal(a, 0.0); a[:n, n] = 1; a[n, :n] = 1
        inv = np.linalg.inv(a)
        resid = (inv[:n, :n] @ z) / np.diag(inv)[:n]
        best = min(best, time.perf_counter() - t)
elif kind in ("sm_llevel", "sm_lltrend"):
    import statsmodels.api as sm
    y = np.fromfile(folder + "/series.f64").reshape(-1, 500)[: int(sys.argv[4])]
    T = np.array([[1.0, 1.0], [0.0, 1.0]])
    for _ in range(rounds):
        t = time.perf_counter()
        for s in y:
            if kind == "sm_llevel":
                sm.tsa.UnobservedComponents(s, "llevel", use_exact_diffuse=True).smooth([1.0, 0.05])
            else:
                m = sm.tsa.UnobservedComponents(s[1:], "lltrend")
                m.ssm.initialize_known(np.array([s[0], 0.0]), T @ T.T + np.diag([0.05, 0.005]))
                m.smooth([1.0, 0.05, 0.005])
        best = min(best, time.perf_counter() - t)
print(f"ms={best * 1000:.3f}")
"""


def peer_ms(kind, folder, threads, rounds, *extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", PEER, kind, str(folder), "1", *map(str, extra)],
                         capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(out.stderr)
    return float(out.stdout.strip().split("=")[1])


def ours_ms(exe, mode, folder, threads):
    out = subprocess.run([exe, mode, str(folder), str(threads), "1"], capture_output=True, text=True)
    if out.returncode:
        sys.exit(out.stderr)
    return float(out.stdout.strip().split("=")[1])


def interleaved(rounds, a, b):
    best_a = best_b = float("inf")
    for _ in range(rounds):
        best_a = min(best_a, a())
        best_b = min(best_b, b())
    return best_a, best_b


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build-bench" / "bench" / "bench_kriging_bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--loo-sizes", default="250,500,1000")
    parser.add_argument("--sm-series", type=int, default=200)
    parser.add_argument("--skip", default="", help="comma list of predict,loo,kalman")
    args = parser.parse_args()
    skip = set(args.skip.split(","))
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        config = np.array([0, 25.0, 0.05, 1.2, 0.0, 1.0])
        config.tofile(folder / "config.f64")
        if "predict" not in skip:
            xy = rng.uniform(0, 100, (2000, 2))
            z = np.sin(xy[:, 0] / 15) + np.cos(xy[:, 1] / 20)
            np.column_stack([xy, z]).tofile(folder / "obs.f64")
            (rng.uniform(0, 100, (10000, 2)) + 0.013).tofile(folder / "targets.f64")
            for threads in (1, args.threads):
                ours, peer = interleaved(args.rounds, lambda: ours_ms(args.exe, "predict", folder, threads),
                                         lambda: peer_ms("pykrige", folder, threads, 1))
                print(f"predict 2000 x 10000, {threads:2d} threads: ostrel {ours:9.1f} ms  pykrige {peer:9.1f} ms  ratio {ours / peer:.2f}")
        if "loo" not in skip:
            for n in map(int, args.loo_sizes.split(",")):
                xy = rng.uniform(0, 100, (n, 2))
                np.column_stack([xy, np.sin(xy[:, 0] / 15)]).tofile(folder / "obs.f64")
                for threads in (1, args.threads) if n <= 500 else (args.threads,):
                    ours, peer = interleaved(1 if n > 500 else args.rounds,
                                             lambda: ours_ms(args.exe, "loo", folder, threads),
                                             lambda: peer_ms("numpy_loo", folder, threads, 1))
                    print(f"leave-one-out n={n:5d}, {threads:2d} threads: ostrel {ours:10.1f} ms  numpy closed form {peer:8.1f} ms  ratio {ours / peer:.1f}")
        if "kalman" not in skip:
            series = np.cumsum(rng.standard_normal((10000, 500)), axis=1)
            series.tofile(folder / "series.f64")
            np.array([10000, 500], np.uint64).tofile(folder / "shape.u64")
            for mode, params in (("llevel", [0.05, 1.0]), ("lltrend", [0.05, 0.005, 1.0])):
                np.array(params).tofile(folder / "params.f64")
                for threads in (1, args.threads):
                    ours, peer = interleaved(args.rounds, lambda: ours_ms(args.exe, mode, folder, threads),
                                             lambda: peer_ms("sm_" + mode, folder, threads, 1, args.sm_series))
                    peer_full = peer * 10000 / args.sm_series
                    print(f"kalman {mode} 10000 x 500, {threads:2d} threads: ostrel {ours:8.1f} ms  statsmodels loop "
                          f"{peer_full:9.1f} ms (scaled from {args.sm_series})  ratio {ours / peer_full:.4f}")


if __name__ == "__main__":
    main()
