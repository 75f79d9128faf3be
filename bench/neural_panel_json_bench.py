"""Stored neural panel forecaster: to_json and from_json against what a
Python user would otherwise do with the same document, json.dumps(indent=2)
and json.loads in CPython, on a fitted forecaster of 2,000 series x 365
daily rows with 3 covariates (a future regressor, a lagged regressor, an
event). Each side in its own process, rounds interleaved, minimum of 5, on
1 core (taskset) and on all cores (both readers run in the calling thread).

    make bench && python3 bench/neural_panel_json_bench.py [build]
"""
import os
import subprocess
import sys
import tempfile

SERIES, ROWS, ROUNDS = 2000, 365, 5

PY_SIDE = r"""
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
best_load = best_dump = float("inf")
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter(); obj = json.loads(text); t1 = time.perf_counter()
    json.dumps(obj, indent=2); t2 = time.perf_counter()
    best_load = min(best_load, t1 - t0); best_dump = min(best_dump, t2 - t1)
print(f"loads {best_load:.6f}"); print(f"dumps {best_dump:.6f}")
"""


def run(cmd, cores):
    if cores == "1":
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    driver = os.path.join(build, "bench", "bench_neural_panel_json_driver")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "panel.json")
        for cores in ("1", "all"):
            best = {}
            for _ in range(ROUNDS):  # interleaved: one round of each side per turn
                for k, v in run([driver, "time", str(SERIES), str(ROWS), "1", path], cores).items():
                    best[k] = min(best.get(k, v), v)
                for k, v in run([sys.executable, "-c", PY_SIDE, path, "1"], cores).items():
                    best[k] = min(best.get(k, v), v)
            size = os.path.getsize(path) / 1e6
            print(f"cores={cores} text {size:.1f} MB: to_json {best['to_json']:.3f}s vs json.dumps(indent=2) "
                  f"{best['dumps']:.3f}s (ratio {best['to_json'] / best['dumps']:.3f}); from_json "
                  f"{best['from_json']:.3f}s vs json.loads {best['loads']:.3f}s "
                  f"(ratio {best['from_json'] / best['loads']:.3f})")


if __name__ == "__main__":
    main()
