"""Speed of ostrel's geo splits, features and cell sets against what a user would otherwise write.

- buffered spatial CV on 20,000 points (5 folds) against the scipy filter
  (cdist of each fold's training rows against its test rows, keep rows
  farther than the buffer from every test row);
- haversine distances and initial-bearing unit vectors of 10M pairs against
  vectorised NumPy;
- expand_h3_sparse_set of 10M cells with one parent resolution against
  numpy.unique over the cells and their keys, and against NumPy sort and
  dedupe (numpy.unique's hash path is very slow on these ids in NumPy 2.4).

Each library runs in its own process, rounds interleaved, best of --rounds, on
1 thread and on all threads. Prints the ratio ostrel / peer (below 1: ostrel
faster).

    cmake --build build-bench --target bench_geo_bench   (after make bench-build once)
    /work/benchvenv/bin/python bench/geo_bench.py
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from geo_common import DEFAULT_EXE, run_ours

PEER = r"""
import sys, time, numpy as np
kind, folder, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
best = float("inf")
if kind == "buffered":
    from scipy.spatial.distance import cdist
    xy = np.fromfile(folder + "/points.f64").reshape(-1, 2)
    k, buffer = np.fromfile(folder + "/buffer.f64"); k = int(k)
for _ in range(rounds):
    t = time.perf_counter()
    if kind == "buffered":
        n = len(xy)
        order = np.lexsort((xy[:, 1], xy[:, 0]))
        for d in range(k):
            s, e = d * n // k, (d + 1) * n // k
            train, test = np.concatenate([order[:s], order[e:]]), np.sort(order[s:e])
            kept = train[np.all(cdist(xy[train], xy[test]) > buffer, axis=1)]
    elif kind == "haversine":
        p = np.fromfile(folder + "/pairs.f64").reshape(-1, 4)
        t = time.perf_counter()
        lat1, lon1, lat2, lon2 = np.radians(p.T)
        h = np.sin((lat2 - lat1) / 2) ** 2 + np.cos(lat1) * np.cos(lat2) * np.sin((lon2 - lon1) / 2) ** 2
        out = 2 * 6371000.0 * np.arcsin(np.sqrt(np.clip(h, 0, 1)))
    elif kind == "bearing":
        p = np.fromfile(folder + "/pairs.f64").reshape(-1, 4)
        t = time.perf_counter()
        p1, p2 = np.radians(p[:, 0]), np.radians(p[:, 2])
        dl = np.radians(p[:, 3] - p[:, 1])
        east = np.sin(dl) * np.cos(p2)
        north = np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl)
        m = np.hypot(east, north)
        with np.errstate(invalid="ignore", divide="ignore"):
            out = np.column_stack([east / m, north / m])
    elif kind in ("expand", "expand_sort"):
        cells = np.fromfile(folder + "/cells.u64", dtype=np.uint64)
        r, p = np.fromfile(folder + "/expand.u64", dtype=np.uint64)
        t = time.perf_counter()
        keys = np.uint64(1 << 63) | (p << np.uint64(56)) | (cells >> np.uint64((3 * (r - p)) % 64))
        if kind == "expand":
            out = np.unique(np.concatenate([cells, keys]))
        else:  # what numpy.unique did before its hash path: sort, keep the first of each run
            s = np.sort(np.concatenate([cells, keys]))
            out = s[np.concatenate([[True], s[1:] != s[:-1]])]
    best = min(best, time.perf_counter() - t)
print(f"ms={best * 1000:.3f}")
"""


def peer_ms(kind, folder, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", PEER, kind, str(folder), "1"], capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(out.stderr)
    return float(out.stdout.strip().split("=")[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=DEFAULT_EXE)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--pairs", type=int, default=10_000_000)
    parser.add_argument("--cells", type=int, default=10_000_000)
    parser.add_argument("--skip", default="", help="comma list of buffered,haversine,bearing,expand")
    args = parser.parse_args()
    skip = set(args.skip.split(","))
    rng = np.random.default_rng(19)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        rng.uniform(0, 1, (20000, 2)).tofile(folder / "points.f64")
        np.array([5, 0.02]).tofile(folder / "buffer.f64")
        lat = rng.uniform(-89, 89, (args.pairs, 2))
        lon = rng.uniform(-180, 180, (args.pairs, 2))
        np.column_stack([lat[:, 0], lon[:, 0], lat[:, 1], lon[:, 1]]).tofile(folder / "pairs.f64")
        del lat, lon
        # H3-like ids at resolution 9: fixed mode and resolution bits, random cell digits.
        cells = (np.uint64(0x8900000000000000) | (rng.integers(0, 1 << 40, args.cells, dtype=np.uint64)
                                                  << np.uint64(12)) | np.uint64(0xfff))
        cells.tofile(folder / "cells.u64")
        np.array([9, 5], np.uint64).tofile(folder / "expand.u64")
        for kind, label in (("buffered", "buffered CV 20,000 points, 5 folds"),
                            ("haversine", f"haversine {args.pairs:,} pairs"),
                            ("bearing", f"initial bearing {args.pairs:,} pairs"),
                            ("expand", f"expand_h3_sparse_set {args.cells:,} cells, 1 parent")):
            if kind in skip:
                continue
            for threads in (1, args.threads):
                peers = ["expand", "expand_sort"] if kind == "expand" else [kind]
                ours, best = float("inf"), {p: float("inf") for p in peers}
                for _ in range(args.rounds):
                    ours = min(ours, run_ours(args.exe, kind, folder, threads))
                    for p in peers:
                        best[p] = min(best[p], peer_ms(p, folder, threads))
                for p in peers:
                    name = {"expand": "numpy.unique", "expand_sort": "numpy sort+dedupe"}.get(p, "peer")
                    print(f"{label}, {threads:2d} threads: ostrel {ours:9.1f} ms  {name} {best[p]:9.1f} ms  "
                          f"ratio {ours / best[p]:.2f}", flush=True)


if __name__ == "__main__":
    main()
