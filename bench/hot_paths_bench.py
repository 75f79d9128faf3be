"""Times the hot paths of two builds against each other: boosting fit,
ordinary kriging, the neural panel fit (linear and with a hidden layer) and
a graph transformer fit. Each timing runs in its own process with one build
first on the path; the two builds alternate within each round; the table
shows the minimum over the rounds, on 1 core (taskset -c 0, one thread for
the BLAS/OpenMP pools; the process's CPU time of the timed call) and on all
cores (wall-clock time of the timed call). Data set-up is not timed.

    python3 bench/hot_paths_bench.py BASE_PYTHONPATH NEW_PYTHONPATH [--rounds N] [workload ...]

Workloads:
  boosting_fit      OstrelRegressor (100 trees, depth 6, 255 bins) on 100,000 x 20 rows
  kriging_predict   utility_ordinary_kriging_predict, 2,000 observations, 1,000 targets
  panel_fit         NeuralPanelForecaster, 50 series x 365 days (n_lags 14, n_forecasts 7,
                    weekly order 3), 20 epochs, on the CPU backend
  panel_fit_ar      the same with ar_layers=[32], 6 epochs (an epoch costs about sixty times
                    the linear one)
  graph_transformer PaperGraphTransformerForecaster "long_short_fusion", 8 nodes x 48 steps,
                    lookback 8, hidden size 8, 2 epochs (a window's tape grows with
                    nodes^2 x lookback^2)
"""
import argparse
import datetime
import math
import os
import subprocess
import sys
import time

import numpy as np

WORKLOADS = ["boosting_fit", "kriging_predict", "panel_fit", "panel_fit_ar", "graph_transformer"]


def clock():
    return time.perf_counter(), time.process_time()


def elapsed(start):
    return time.perf_counter() - start[0], time.process_time() - start[1]


def boosting_fit(threads):
    import ostrel

    rng = np.random.default_rng(1)
    x = rng.standard_normal((100_000, 20))
    y = x @ rng.standard_normal(20) + 0.5 * np.sin(2 * x[:, 0]) * x[:, 1] + 0.1 * rng.standard_normal(len(x))
    model = ostrel.OstrelRegressor(n_estimators=100, learning_rate=0.1, max_depth=6,
                                   splitters=["axis_histogram:255"], n_threads=threads)
    start = clock()
    model.fit(x, y)
    return elapsed(start)


def kriging_predict(threads):
    from ostrel import _native as n

    rng = np.random.default_rng(2)
    xy = rng.uniform(0, 10, size=(2000, 2))
    values = np.sin(xy[:, 0]) + np.cos(0.7 * xy[:, 1]) + 0.05 * rng.standard_normal(len(xy))
    observations = [(float(a), float(b), float(v)) for (a, b), v in zip(xy, values)]
    targets = [(float(a), float(b)) for a, b in rng.uniform(0, 10, size=(1000, 2))]
    start = clock()
    n.utility_ordinary_kriging_predict(observations, targets, range=2.0, nugget=1e-3)
    return elapsed(start)


def panel_frame():
    from ostrel import ForecastFrame

    rng = np.random.default_rng(3)
    start = datetime.date(2023, 1, 1)
    stamps = [(start + datetime.timedelta(days=d)).isoformat() + "T00:00:00" for d in range(365)]
    rows = []
    for s in range(50):
        level, slope = rng.uniform(50, 150), rng.uniform(-0.03, 0.08)
        amplitude, phase = rng.uniform(3, 10), int(rng.integers(7))
        for d, stamp in enumerate(stamps):
            value = level + slope * d + amplitude * math.sin(2 * math.pi * (d + phase) / 7) + rng.normal(0, 2)
            rows.append((f"s{s:02d}", stamp, float(value)))
    return ForecastFrame(rows, "daily")


def panel_fit(threads, ar_layers=None, epochs=20):
    from ostrel import NeuralPanelForecaster

    frame = panel_frame()
    model = NeuralPanelForecaster(n_lags=14, n_forecasts=7, weekly_fourier_order=3, epochs=epochs, ar_layers=ar_layers,
                                  backend="cpu")
    start = clock()
    model.fit(frame)
    return elapsed(start)


def graph_transformer(threads):
    from ostrel import _native as n

    rng = np.random.default_rng(4)
    nodes, steps = 8, 48
    t = np.arange(steps, dtype=float)[:, None]
    target = (10.0 + 3.0 * np.sin(2 * np.pi * t / 24 + np.arange(nodes)[None, :])
              + 0.3 * rng.standard_normal((steps, nodes)))
    indices = [j for i in range(nodes) for j in ((i + 1) % nodes, (i + 3) % nodes)]
    frame = n.GraphTemporalFrame.from_numpy(
        node_ids=[f"n{i}" for i in range(nodes)], timestamps=list(range(steps)), target=target,
        indptr=list(range(0, 2 * nodes + 1, 2)), indices=indices, data=[1.0] * len(indices), horizon=1,
        frequency="weekly")
    model = n.PaperGraphTransformerForecaster("long_short_fusion", lookback=8, hidden_size=8, attention_heads=2,
                                              graph_order=2, experts=2, periodicity=4, recent_window=4, epochs=2,
                                              batch_size=16, backend="cpu")
    start = clock()
    model.fit(frame)
    return elapsed(start)


def run_worker(workload, threads):
    if workload == "panel_fit_ar":
        return panel_fit(threads, ar_layers=[32], epochs=6)
    return globals()[workload](threads)


def time_once(build, workload, one_core):
    threads = 1 if one_core else os.cpu_count()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build), OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", workload, str(threads)]
    if one_core:
        cmd = ["taskset", "-c", "0", *cmd]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    wall, cpu = (float(v) for v in out.strip().splitlines()[-1].split())
    # On one pinned core the process's CPU time is the work done, without the
    # waits that other processes on that core add to the wall clock.
    return cpu if one_core else wall


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--worker":
        wall, cpu = run_worker(sys.argv[2], int(sys.argv[3]))
        print(f"{wall:.6f} {cpu:.6f}")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("workloads", nargs="*", default=WORKLOADS)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    rows = []
    for workload in args.workloads:
        for one_core in (True, False):
            best = [math.inf, math.inf]
            for r in range(args.rounds):
                # Alternate which build goes first so neither always runs on a warmer machine.
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for i in order:
                    best[i] = min(best[i], time_once((args.base, args.new)[i], workload, one_core))
            cores = "1" if one_core else str(os.cpu_count())
            rows.append((workload, cores, best[0], best[1]))
            print(f"  {workload:18s} {cores:>5s} cores: base {best[0]:.3f} s, new {best[1]:.3f} s", file=sys.stderr,
                  flush=True)
    print(f"{'workload':18s} {'cores':>5s} {'base s':>9s} {'new s':>9s} {'new/base':>9s}")
    for workload, cores, base, new in rows:
        print(f"{workload:18s} {cores:>5s} {base:9.3f} {new:9.3f} {new / base:9.3f}")


if __name__ == "__main__":
    main()
