"""Shared helpers of bench/geo_check.py and bench/geo_bench.py."""

import os
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_EXE = str(ROOT / "build-bench" / "bench" / "bench_geo_bench")


def run_ours(exe, mode, folder, threads=None, repeats=1):
    threads = threads or os.cpu_count()
    out = subprocess.run([exe, mode, str(folder), str(threads), str(repeats)], capture_output=True, text=True)
    if out.returncode:
        sys.exit(out.stderr)
    return float(out.stdout.strip().split("=")[1])


def read_folds(path):
    """folds.u64 -> list of (train, test) arrays."""
    raw = np.fromfile(path, dtype=np.uint64)
    folds, at = [], 0
    while at < len(raw):
        n_train, n_test = int(raw[at]), int(raw[at + 1])
        at += 2
        train = raw[at:at + n_train].astype(np.int64)
        at += n_train
        test = raw[at:at + n_test].astype(np.int64)
        at += n_test
        folds.append((train, test))
    return folds
