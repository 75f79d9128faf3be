"""Prediction of a 500-tree depth-6 ensemble on 1M rows x 20 features: ostrel's
flattened ensemble against LightGBM's own predictor, on the same trees.

LightGBM trains the ensemble; its trees are exported to the C++ benchmark
(built by `make bench-build`), which predicts with ostrel's flattened form.
Both report the best of three runs on one thread and on every thread; the
script prints rows per second per core, the ratio ostrel / LightGBM time
(below 1 means ostrel is faster) and the largest difference of the two
prediction vectors. LightGBM comes from a separate bench environment:

    make bench-build JOBS=3
    python3 -m venv --system-site-packages /tmp/benchenv && /tmp/benchenv/bin/pip install lightgbm
    /tmp/benchenv/bin/python bench/predict_bench.py
"""

import argparse
import os
import pathlib
import re
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def export_trees(booster, path):
    """Pre-order node lists: is_leaf feature threshold left right value."""
    dump = booster.dump_model()
    lines = [str(len(dump["tree_info"]))]
    for info in dump["tree_info"]:
        nodes = []

        def walk(node):
            index = len(nodes)
            if "leaf_value" in node:
                nodes.append([1, 0, 0.0, 0, 0, node["leaf_value"]])
                return index
            assert node["decision_type"] == "<="
            nodes.append([0, node["split_feature"], node["threshold"], 0, 0, 0.0])
            nodes[index][3] = walk(node["left_child"])
            nodes[index][4] = walk(node["right_child"])
            return index

        walk(info["tree_structure"])
        lines.append(str(len(nodes)))
        lines.extend(f"{n[0]} {n[1]} {float(n[2])!r} {n[3]} {n[4]} {float(n[5])!r}" for n in nodes)
    path.write_text("\n".join(lines) + "\n")


def best_seconds(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    import lightgbm as lgb

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build-bench" / "bench" / "bench_predict_bench"))
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--train-threads", type=int, default=2)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] ** 2 + rng.standard_normal(args.rows) * 0.1
    train = slice(0, min(args.rows, 200_000))
    params = dict(objective="regression", max_depth=6, num_leaves=64, learning_rate=0.05, min_data_in_leaf=20,
                  verbose=-1, num_threads=args.train_threads)
    start = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(x[train], y[train]), num_boost_round=args.trees)
    print(f"LightGBM trained the ensemble in {time.perf_counter() - start:.1f} s", flush=True)

    threads_all = args.threads
    peer = {}
    for threads in (1, threads_all):
        peer[threads] = best_seconds(lambda: booster.predict(x, num_threads=threads))
    peer_pred = booster.predict(x, num_threads=threads_all)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        export_trees(booster, tmp / "model.txt")
        np.ascontiguousarray(x, dtype=np.float64).tofile(tmp / "x.bin")
        run = subprocess.run([args.exe, str(tmp / "model.txt"), str(tmp / "x.bin"), str(tmp / "out.bin"),
                              str(args.rows), str(args.cols), str(threads_all)], check=True, capture_output=True, text=True)
        ours = {int(t): float(s) for t, s in re.findall(r"threads=(\d+) seconds=([0-9.]+)", run.stdout)}
        our_pred = np.fromfile(tmp / "out.bin", dtype=np.float64)

    print(f"{args.trees} trees (max depth 6), {args.rows} rows x {args.cols} features")
    for threads in (1, threads_all):
        o, p = ours[threads], peer[threads]
        print(f"  {threads:2d} thread(s): ostrel {args.rows / o / threads:,.0f} rows/s/core, "
              f"LightGBM {args.rows / p / threads:,.0f} rows/s/core, ratio ostrel/LightGBM time {o / p:.3f}")
    print(f"  largest prediction difference: {np.max(np.abs(our_pred - peer_pred)):.3g}")


if __name__ == "__main__":
    main()
