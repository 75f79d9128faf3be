"""Tree builder against LightGBM on the same data.

Grows 100 depth-6 trees of squared-error residuals (learning rate 0.1, 255
bins, at least 20 rows per leaf) on 1M x 50 synthetic rows with ostrel's C++
tree builder (bench/cpp/tree_bench.cpp, built by `make bench-build`) and with
LightGBM, on one thread and on every core, and prints the time per tree and
the ratio. LightGBM is a peer, not a dependency: run this script with a
Python that has it (for example a separate virtual environment).

    python bench/tree_bench.py [rows] [cols] [trees]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    trees = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rng = np.random.default_rng(42)
    x = rng.uniform(-1.0, 1.0, size=(rows, cols))
    y = 2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + x[:, 2] * x[:, 3] + (x[:, 4] > 0.2) + 0.1 * (rng.random(rows) - 0.5)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = os.path.join(root, "build-bench", "bench", "bench_tree_bench")
    threads_all = os.cpu_count() or 1
    results = {}
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        np.array([rows, cols], dtype=np.uint64).tofile(f)
        np.ascontiguousarray(x, dtype=np.float64).tofile(f)
        np.ascontiguousarray(y, dtype=np.float64).tofile(f)
        path = f.name
    try:
        for threads in (1, threads_all):
            out = subprocess.run([binary, "--data", path, str(trees), str(threads)], check=True,
                                 capture_output=True, text=True).stdout
            m = re.search(r"per tree ([0-9.]+) s\s+train mse ([0-9.]+)", out)
            results[("ostrel", threads)] = (float(m.group(1)), float(m.group(2)))
    finally:
        os.unlink(path)

    import lightgbm as lgb

    for threads in (1, threads_all):
        params = dict(objective="regression", learning_rate=0.1, num_leaves=64, max_depth=6, min_data_in_leaf=20,
                      min_sum_hessian_in_leaf=0.0, lambda_l2=0.0, max_bin=255, min_gain_to_split=0.0,
                      bagging_fraction=1.0, feature_fraction=1.0, boost_from_average=False,
                      num_threads=threads, verbose=-1, deterministic=True, force_row_wise=True)
        data = lgb.Dataset(x, label=y, params=dict(max_bin=255, verbose=-1)).construct()
        start = time.perf_counter()
        booster = lgb.train(params, data, num_boost_round=trees)
        seconds = (time.perf_counter() - start) / trees
        mse = float(np.mean((booster.predict(x, num_threads=threads) - y) ** 2))
        results[("lightgbm", threads)] = (seconds, mse)

    print(f"tree_bench: {rows} x {cols}, {trees} trees, depth 6, 255 bins, learning rate 0.1")
    for threads in (1, threads_all):
        o, l = results[("ostrel", threads)], results[("lightgbm", threads)]
        print(f"threads={threads:<3} ostrel {o[0]:.4f} s/tree (mse {o[1]:.5f})  lightgbm {l[0]:.4f} s/tree "
              f"(mse {l[1]:.5f})  ostrel/lightgbm time ratio {o[0] / l[0]:.2f}")
    o1, on = results[("ostrel", 1)][0], results[("ostrel", threads_all)][0]
    l1, ln = results[("lightgbm", 1)][0], results[("lightgbm", threads_all)][0]
    print(f"scaling 1 -> {threads_all} threads: ostrel {o1 / on:.2f}x, lightgbm {l1 / ln:.2f}x")


if __name__ == "__main__":
    main()
