"""Speed of the spatial piecewise kriging forecaster.

1,000 series x 120 daily points, mode residual_kriging, max_neighbors 32,
horizon 12: ostrel fit and predict, and the leave-one-series-out residual
stage alone against pykrige OrdinaryKriging (n_closest_points=32, loop
backend) computing the same 1,000 estimates from the residual levels ostrel
fitted (one model per held-out series; timed on --peer-targets targets and
scaled to all). The variogram mapping: pykrige sill = sill + nugget,
range = 3 x range (its exponential model decays as exp(-3 d / range)).

Each library runs in its own process, rounds interleaved, best of --rounds,
on 1 thread and on all threads. Prints the ratio ostrel / peer (below 1:
ostrel faster) and the largest estimate difference (targets sit away from
the observations, so both must agree to about 1e-8).

    make bench-build JOBS=2   (or: cmake --build build-bench --target bench_kriging_forecast_driver)
    /work/benchvenv/bin/python bench/kriging_forecast_bench.py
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
folder, count = sys.argv[1], int(sys.argv[2])
from pykrige.ok import OrdinaryKriging
xy = np.fromfile(folder + "/coords.f64").reshape(-1, 2); z = np.fromfile(folder + "/levels.f64")
n = len(z)
out = np.empty(count)
t = time.perf_counter()
for i in range(count):
    keep = np.arange(n) != i
    ok = OrdinaryKriging(xy[keep, 0], xy[keep, 1], z[keep], variogram_model="exponential",
                         variogram_parameters={"sill": 1.0 + 1e-6, "range": 3.0, "nugget": 1e-6})
    out[i] = ok.execute("points", xy[i:i + 1, 0], xy[i:i + 1, 1], backend="loop", n_closest_points=32)[0][0]
ms = (time.perf_counter() - t) * 1000 * n / count
out.tofile(folder + "/peer_out.f64")
print(f"ms={ms:.3f}")
"""


def peer_ms(folder, threads, count):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", PEER, str(folder), str(count)], capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(out.stderr)
    return float(out.stdout.strip().split("=")[1])


def ours(exe, folder, threads, repeats):
    out = subprocess.run([exe, str(folder), str(threads), str(repeats)], capture_output=True, text=True)
    if out.returncode:
        sys.exit(out.stderr)
    return {k: float(v) for k, v in (p.split("=") for p in out.stdout.split())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build-bench" / "bench" / "bench_kriging_forecast_driver"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--peer-targets", type=int, default=100)
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    n, length = args.series, 120
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        xy = rng.uniform(0, 10, (n, 2))
        t = np.arange(length)
        level = np.sin(xy[:, 0] / 2)[:, None] + np.cos(xy[:, 1] / 3)[:, None]
        y = 10 + level + 0.02 * t[None, :] + np.sin(2 * np.pi * t / 7)[None, :] + 0.3 * rng.standard_normal((n, length))
        np.array([n, length], np.uint64).tofile(folder / "shape.u64")
        xy.tofile(folder / "coords.f64")
        y.tofile(folder / "targets.f64")
        for threads in (1, args.threads):
            best = {}
            peer = float("inf")
            for _ in range(args.rounds):
                r = ours(args.exe, folder, threads, 1)
                best = {k: min(v, best.get(k, v)) for k, v in r.items()}
                peer = min(peer, peer_ms(folder, threads, args.peer_targets))
            got = np.fromfile(folder / "loo_out.f64")[: args.peer_targets]
            want = np.fromfile(folder / "peer_out.f64")
            print(f"{threads:2d} threads: fit {best['fit_ms']:8.1f} ms  predict(12) {best['predict_ms']:8.1f} ms  "
                  f"loo stage {best['loo_ms']:8.1f} ms  pykrige loo {peer:9.1f} ms  ratio {best['loo_ms'] / peer:.3f}  "
                  f"max |diff| {np.max(np.abs(got - want)):.2e}")


if __name__ == "__main__":
    main()
