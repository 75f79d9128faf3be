"""Synthetic DiD summary with placebo runs: ostrel against the NumPy oracle of the same formulas.

Both sides compute the effect of a 200-unit x 52-period panel and 1,000 seeded
placebo effects. Each side runs in its own process (a fresh interpreter per
measurement), rounds interleaved, best of several runs, on one core (the
process pinned to CPU 0) and on all cores. Prints the wall times, their
ratio oracle / ostrel, the process CPU times (which a busy machine disturbs
less) and the largest difference of the placebo effects.

    PYTHONPATH=build/python bench/.venv/bin/python bench/causal_bench.py
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

WORKER = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, {here!r})
import causal_oracle as oracle
from ostrel import _native as n

units, periods, runs, side = {units}, {periods}, {runs}, {side!r}
rng = np.random.default_rng(52)
treated = set(rng.choice(units, 10, replace=False).tolist())
labels = [f"w{{t:02d}}" for t in range(periods)]
rows = []
for u in range(units):
    level = rng.normal(100, 20)
    for t in range(periods):
        y = level + 3 * np.sin(t / 8.0) + rng.normal() + (5.0 if u in treated and t >= 40 else 0.0)
        rows.append((f"geo{{u:03d}}", labels[t], float(y), u in treated, {{}}, None, None, None))
start, cpu = time.perf_counter(), time.process_time()
if side == "ostrel":
    effects = json.loads(n.geo_causal_synthetic_did_summary(rows, [], "w40", 7, runs))["placebo_estimates"]
else:
    effects = oracle.Panel(rows, "w40").summary(7, runs)["placebo_estimates"]
print(json.dumps({{"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu, "effects": effects}}))
"""


def run(side, args, cores):
    code = WORKER.format(here=str(HERE), units=args.units, periods=args.periods, runs=args.runs, side=side)
    cmd = [sys.executable, "-c", code]
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=200)
    parser.add_argument("--periods", type=int, default=52)
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    for cores in (1, os.cpu_count()):
        best = {"ostrel": float("inf"), "numpy": float("inf")}
        cpu = {"ostrel": float("inf"), "numpy": float("inf")}
        results = {}
        for _ in range(args.rounds):
            for side in ("ostrel", "numpy"):
                r = run(side, args, cores)
                best[side] = min(best[side], r["seconds"])
                cpu[side] = min(cpu[side], r["cpu"])
                results[side] = r["effects"]
        diff = max(abs(a - b) for a, b in zip(results["ostrel"], results["numpy"]))
        print(f"{cores} core(s): ostrel {best['ostrel'] * 1000:.1f} ms, NumPy oracle {best['numpy'] * 1000:.1f} ms, "
              f"ratio {best['numpy'] / best['ostrel']:.1f}x (CPU time {cpu['ostrel'] * 1000:.0f} vs "
              f"{cpu['numpy'] * 1000:.0f} ms); largest placebo difference {diff:.1e}")


if __name__ == "__main__":
    main()
