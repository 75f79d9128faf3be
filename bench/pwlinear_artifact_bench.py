"""Speed of the piecewise-linear seasonal artifact: write (to_json) and load
(read, kind/version/configuration checks, fitted-state validation) of a
fitted model of 10,000 series, each with 100 training rows (frame and history
frame), 10 changepoints and a full 18 x 18 coefficient covariance.

No other library reads or writes this format, so the yardstick is the JSON
engine's own record benchmark (bench/cpp/json_bench.cpp: a ~50 MB document
of nested boosting-model records, compact writer and text reader); the goal
is to stay within 2x of its MB/s. Each program runs in its own process,
rounds interleaved, minimum over the rounds, on 1 core (taskset -c 0) and on
all cores (both paths are single-threaded; the second run shows that).

    make bench-build && python3 bench/pwlinear_artifact_bench.py [rounds]
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "..", "build-bench", "bench")
DRIVER = os.path.join(BIN, "bench_pwlinear_artifact_driver")
ENGINE = os.path.join(BIN, "bench_json_bench")
SERIES, ROWS, CHANGEPOINTS = 10_000, 100, 10


def run(cmd, one_core):
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def ours(one_core):
    out = run([DRIVER, str(SERIES), str(ROWS), str(CHANGEPOINTS), "1"], one_core)
    v = dict(line.split() for line in out.splitlines())
    mb = int(v["bytes"]) / 1e6
    return mb / float(v["write"]), mb / float(v["load"]), mb


def engine(one_core):
    out = run([ENGINE], one_core)
    write = float(re.search(r"write compact:\s+([\d.]+)", out).group(1))
    read = float(re.search(r"read text reader:\s+([\d.]+)", out).group(1))
    return write, read


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for one_core in (True, False):
        best = {"w": 0.0, "l": 0.0, "ew": 0.0, "er": 0.0}
        size = 0.0
        for _ in range(rounds):
            w, l, size = ours(one_core)
            ew, er = engine(one_core)
            best["w"], best["l"] = max(best["w"], w), max(best["l"], l)
            best["ew"], best["er"] = max(best["ew"], ew), max(best["er"], er)
        label = "1 core" if one_core else f"all cores ({os.cpu_count()})"
        print(f"{label}: artifact {size:.1f} MB")
        print(f"  write  {best['w']:7.1f} MB/s   engine compact write {best['ew']:7.1f} MB/s   "
              f"ratio {best['ew'] / best['w']:.2f}x")
        print(f"  load   {best['l']:7.1f} MB/s   engine text read     {best['er']:7.1f} MB/s   "
              f"ratio {best['er'] / best['l']:.2f}x")


if __name__ == "__main__":
    main()
