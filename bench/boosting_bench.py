#!/usr/bin/env python3
"""Boosting benchmark: ostrel's C++ estimators against LightGBM and XGBoost.

Run `bench/setup` once (creates bench/.venv with lightgbm and xgboost), build
the C++ side with `make bench-build JOBS=3`, then

    bench/.venv/bin/python bench/boosting_bench.py [--scale 1.0] [--tasks regression,binary,multiclass]

The data is generated here with a fixed seed and written to temporary binary
files; the ostrel executable and the peers fit and predict on the same rows at
matched settings (100 trees, learning rate 0.05, depth 6, 20 rows per leaf,
255 bins, no sampling, L2 regularisation 0, all cores). Fit times include each
library's own binning / dataset construction. The script prints held-out RMSE
or log loss for each library and the ratios ostrel / peer.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# OpenMP spin-waiting collapses on a shared, oversubscribed machine (the
# peers then run many times slower than they should); passive waiting keeps
# their timings meaningful. Set OMP_WAIT_POLICY yourself to override.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = os.path.join(ROOT, "build-bench", "bench", "bench_boosting_bench")
TREES, LR, DEPTH, MIN_LEAF, BINS = 100, 0.05, 6, 20, 255


def make_regression(rng, rows, cols):
    x = rng.standard_normal((rows, cols))
    w = rng.standard_normal(cols) / np.sqrt(cols)
    y = x @ w + 0.5 * np.sin(2 * x[:, 0]) * x[:, 1] + 0.3 * (x[:, 2] > 0.5) + 0.1 * rng.standard_normal(rows)
    return x, y


def make_classification(rng, rows, cols, classes):
    x = rng.standard_normal((rows, cols))
    w = rng.standard_normal((cols, classes)) / np.sqrt(cols) * 2.0
    logits = x @ w + 0.8 * np.sin(2 * x[:, :1]) * x[:, 1:2]
    if classes == 2:
        z = logits[:, 1] - logits[:, 0]
        y = (rng.random(rows) < 1 / (1 + np.exp(-z))).astype(np.float64)
    else:
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        u = rng.random((rows, 1))
        y = (u > np.cumsum(p, axis=1)).sum(axis=1).astype(np.float64)
        y = np.minimum(y, classes - 1)
    return x, y


def write_table(path, x, y):
    with open(path, "wb") as f:
        np.array([x.shape[0], x.shape[1]], dtype=np.uint64).tofile(f)
        np.ascontiguousarray(x, dtype=np.float64).tofile(f)
        np.ascontiguousarray(y, dtype=np.float64).tofile(f)


def error_of(task, y, pred):
    if task == "regression":
        return "rmse", float(np.sqrt(np.mean((y - pred) ** 2)))
    if task == "binary":
        p = np.clip(pred, 1e-15, 1 - 1e-15)
        return "logloss", float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    p = np.clip(pred[np.arange(len(y)), y.astype(int)], 1e-15, 1.0)
    return "logloss", float(-np.mean(np.log(p)))


def run_ostrel(task, tmp, xtr, ytr, xte, yte, classes):
    train, test, out = (os.path.join(tmp, n) for n in ("train.bin", "test.bin", "pred.bin"))
    write_table(train, xtr, ytr)
    write_table(test, xte, yte)
    args = [EXE, task, train, test, out, str(TREES), str(LR), str(DEPTH), str(MIN_LEAF), str(BINS)]
    res = subprocess.run(args, check=True, capture_output=True, text=True)
    info = json.loads(res.stdout.strip().splitlines()[-1])
    pred = np.fromfile(out, dtype=np.float64)
    if task == "multiclass":
        pred = pred.reshape(len(yte), classes)
    return info["fit_s"], info["predict_s"], pred


def run_lightgbm(task, xtr, ytr, xte, classes):
    import lightgbm as lgb

    params = dict(learning_rate=LR, max_depth=DEPTH, num_leaves=2 ** DEPTH, min_data_in_leaf=MIN_LEAF,
                  max_bin=BINS, lambda_l2=0.0, lambda_l1=0.0, min_gain_to_split=0.0, min_sum_hessian_in_leaf=0.0,
                  bagging_fraction=1.0, feature_fraction=1.0, num_threads=os.cpu_count(), verbose=-1,
                  force_row_wise=True, deterministic=True)
    if task == "regression":
        params["objective"] = "regression"
    elif task == "binary":
        params["objective"] = "binary"
    else:
        params.update(objective="multiclass", num_class=classes)
    t0 = time.perf_counter()
    booster = lgb.train(params, lgb.Dataset(xtr, label=ytr, params={"max_bin": BINS}), num_boost_round=TREES)
    fit_s = time.perf_counter() - t0
    t1 = time.perf_counter()
    pred = booster.predict(xte, num_threads=os.cpu_count())
    return fit_s, time.perf_counter() - t1, pred


def run_xgboost(task, xtr, ytr, xte, classes):
    import xgboost as xgb

    params = dict(eta=LR, max_depth=DEPTH, max_bin=BINS, tree_method="hist", reg_lambda=0.0, reg_alpha=0.0,
                  subsample=1.0, colsample_bytree=1.0, nthread=os.cpu_count(), verbosity=0)
    if task == "regression":
        params.update(objective="reg:squarederror", min_child_weight=MIN_LEAF)
    elif task == "binary":
        params.update(objective="binary:logistic", min_child_weight=0.0)
    else:
        params.update(objective="multi:softprob", num_class=classes, min_child_weight=0.0)
    t0 = time.perf_counter()
    dtrain = xgb.QuantileDMatrix(xtr, label=ytr, max_bin=BINS)
    booster = xgb.train(params, dtrain, num_boost_round=TREES)
    fit_s = time.perf_counter() - t0
    t1 = time.perf_counter()
    pred = booster.inplace_predict(xte)
    return fit_s, time.perf_counter() - t1, pred


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the default row counts")
    ap.add_argument("--tasks", default="regression,binary,multiclass")
    ap.add_argument("--seed", type=int, default=20261213)
    args = ap.parse_args()
    if not os.path.exists(EXE):
        sys.exit(f"{EXE} not found: run `make bench-build JOBS=3` first")
    rng = np.random.default_rng(args.seed)
    specs = {"regression": (1_000_000, 0), "binary": (200_000, 2), "multiclass": (200_000, 5)}
    print(f"settings: trees={TREES} lr={LR} depth={DEPTH} min_leaf={MIN_LEAF} bins={BINS} cores={os.cpu_count()}")
    with tempfile.TemporaryDirectory() as tmp:
        for task in args.tasks.split(","):
            rows, classes = specs[task]
            rows = max(1000, int(rows * args.scale))
            test_rows = max(1000, rows // 5)
            if task == "regression":
                x, y = make_regression(rng, rows + test_rows, 50)
            else:
                x, y = make_classification(rng, rows + test_rows, 50, classes)
            xtr, ytr, xte, yte = x[:rows], y[:rows], x[rows:], y[rows:]
            results = {"ostrel": run_ostrel(task, tmp, xtr, ytr, xte, yte, classes)}
            for name, runner in (("lightgbm", run_lightgbm), ("xgboost", run_xgboost)):
                try:
                    results[name] = runner(task, xtr, ytr, xte, classes)
                except ImportError:
                    print(f"  {name} not installed (run bench/setup)")
            print(f"\n{task}: {rows} train rows, {test_rows} test rows, 50 features")
            ours_fit, ours_pred, _ = results["ostrel"]
            for name, (fit_s, pred_s, pred) in results.items():
                metric, err = error_of(task, yte, np.asarray(pred))
                line = f"  {name:9s} fit {fit_s:8.3f} s  predict {pred_s:7.3f} s  held-out {metric} {err:.6f}"
                if name != "ostrel":
                    line += f"   ostrel/{name}: fit x{ours_fit / fit_s:.2f}, predict x{ours_pred / pred_s:.2f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
