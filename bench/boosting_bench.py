#!/usr/bin/env python3
"""Boosting benchmark: ostrel's Python classes against LightGBM and XGBoost.

Every measurement runs in a fresh process of its own that imports one
library only, so no two thread pools share a process. Rounds are
interleaved (ostrel, LightGBM, XGBoost, ostrel, ...) and the minimum over the
rounds is reported, on all cores and on one thread.

Squared error (`--task l2`): 100 trees of depth 6 (LightGBM: max_depth 6 with
64 leaves), 255 bins, learning rate 0.1, every other setting at the
library's default. Fit (including each library's binning / dataset
construction) and predict are timed separately.

Quantiles (`--task quantile`): a default QuantileRegressorSet([0.1, 0.5, 0.9])
with 300 trees against LightGBM's quantile objective fitted once per level
with matched trees (300 trees of depth 4 with 16 leaves, learning rate 0.05,
at least 20 rows a leaf, 255 bins against our exact splits), with the mean
pinball loss of each on held-out rows. `--task l1,huber`: OstrelRegressor with
loss "l1" / "huber" (delta 1.0) and otherwise default settings against
LightGBM's l1 / huber (alpha 1.0) objectives with the same matched trees,
`--reg-trees` trees each (default 100), scored by mean absolute error.

`--before PATH` adds ostrel from another build (PYTHONPATH=PATH) as
"ostrel_before", in the same interleaved rounds, to quote a change.

    bench/setup                       # peers into bench/.venv
    PYTHONPATH=build/python python3 bench/boosting_bench.py [--task l2,quantile] [--rounds 3]

`--peer-python` picks the interpreter with the peers (default
bench/.venv/bin/python); ostrel runs under this interpreter with the
PYTHONPATH it was given.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREES, LR, DEPTH, BINS = 100, 0.1, 6, 255
QUANTILES = (0.1, 0.5, 0.9)
Q_TREES = 300
# LightGBM's trees matched to ostrel's defaults for the quantile, L1 and
# Huber comparisons (depth 4, learning rate 0.05, 20 rows a leaf).
LGB_MATCHED = dict(max_depth=4, num_leaves=16, learning_rate=0.05, min_data_in_leaf=20)


# ---- data -----------------------------------------------------------------

def make_regression(seed, rows, cols):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    w = rng.standard_normal(cols) / np.sqrt(cols)
    y = x @ w + 0.5 * np.sin(2 * x[:, 0]) * x[:, 1] + 0.3 * (x[:, 2] > 0.5) + 0.1 * rng.standard_normal(rows)
    return x, y


def make_quantile(seed, rows, cols):
    # Heteroscedastic noise, so the three levels differ in shape, not only shift.
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + (0.3 + 0.4 * np.abs(x[:, 2])) * rng.standard_normal(rows)
    return x, y


def pinball(y, pred, q):
    d = y - pred
    return float(np.mean(np.maximum(q * d, (q - 1) * d)))


# ---- workers (one library per process) --------------------------------------

def worker_l2(lib, threads, data):
    z = np.load(data)
    xtr, ytr, xte = z["xtr"], z["ytr"], z["xte"]
    if lib.startswith("ostrel"):
        import ostrel

        model = ostrel.OstrelRegressor(n_estimators=TREES, learning_rate=LR, max_depth=DEPTH,
                                       splitters=[f"axis_histogram:{BINS}"], n_threads=threads)
        t0, c0 = time.perf_counter(), time.process_time()
        model.fit_arrays(xtr, ytr)
        fit_s, cpu_s = time.perf_counter() - t0, time.process_time() - c0
        t1 = time.perf_counter()
        pred = model.predict_arrays(xte)
        pred_s = time.perf_counter() - t1
    elif lib == "lightgbm":
        import lightgbm as lgb

        params = dict(objective="regression", learning_rate=LR, max_depth=DEPTH, num_leaves=2 ** DEPTH,
                      max_bin=BINS, num_threads=threads, verbose=-1)
        t0, c0 = time.perf_counter(), time.process_time()
        booster = lgb.train(params, lgb.Dataset(xtr, label=ytr), num_boost_round=TREES)
        fit_s, cpu_s = time.perf_counter() - t0, time.process_time() - c0
        t1 = time.perf_counter()
        pred = booster.predict(xte, num_threads=threads)
        pred_s = time.perf_counter() - t1
    else:
        import xgboost as xgb

        params = dict(objective="reg:squarederror", eta=LR, max_depth=DEPTH, max_bin=BINS, tree_method="hist",
                      nthread=threads, verbosity=0)
        t0, c0 = time.perf_counter(), time.process_time()
        dtrain = xgb.QuantileDMatrix(xtr, label=ytr, max_bin=BINS)
        booster = xgb.train(params, dtrain, num_boost_round=TREES)
        fit_s, cpu_s = time.perf_counter() - t0, time.process_time() - c0
        t1 = time.perf_counter()
        pred = booster.inplace_predict(xte)
        pred_s = time.perf_counter() - t1
    rmse = float(np.sqrt(np.mean((z["yte"] - np.asarray(pred)) ** 2)))
    return {"fit_s": fit_s, "fit_cpu_s": cpu_s, "predict_s": pred_s, "rmse": rmse}


def worker_quantile(lib, threads, data):
    z = np.load(data)
    xtr, ytr, xte, yte = z["xtr"], z["ytr"], z["xte"], z["yte"]
    if lib.startswith("ostrel"):
        import ostrel

        model = ostrel.QuantileRegressorSet(list(QUANTILES), n_estimators=Q_TREES, n_threads=threads)
        t0 = time.perf_counter()
        model.fit(xtr, ytr)
        fit_s = time.perf_counter() - t0
        pred = np.asarray(model.predict_quantiles(xte))
        if pred.shape[0] != len(QUANTILES):
            pred = pred.T
    else:
        import lightgbm as lgb

        t0 = time.perf_counter()
        boosters = [lgb.train(dict(objective="quantile", alpha=q, num_threads=threads, verbose=-1, **LGB_MATCHED),
                              lgb.Dataset(xtr, label=ytr), num_boost_round=Q_TREES) for q in QUANTILES]
        fit_s = time.perf_counter() - t0
        pred = np.stack([b.predict(xte, num_threads=threads) for b in boosters])
    losses = [pinball(yte, pred[i], q) for i, q in enumerate(QUANTILES)]
    return {"fit_s": fit_s, "pinball": losses}


def worker_robust(lib, threads, data, task, trees):
    z = np.load(data)
    xtr, ytr, xte, yte = z["xtr"], z["ytr"], z["xte"], z["yte"]
    if lib.startswith("ostrel"):
        import ostrel

        model = ostrel.OstrelRegressor(n_estimators=trees, loss=task, n_threads=threads)
        t0 = time.perf_counter()
        model.fit_arrays(xtr, ytr)
        fit_s = time.perf_counter() - t0
        pred = np.asarray(model.predict_arrays(xte))
    else:
        import lightgbm as lgb

        extra = dict(alpha=1.0) if task == "huber" else {}
        t0 = time.perf_counter()
        booster = lgb.train(dict(objective=task, num_threads=threads, verbose=-1, **LGB_MATCHED, **extra),
                            lgb.Dataset(xtr, label=ytr), num_boost_round=trees)
        fit_s = time.perf_counter() - t0
        pred = booster.predict(xte, num_threads=threads)
    return {"fit_s": fit_s, "mae": float(np.mean(np.abs(yte - pred)))}


# ---- driver -----------------------------------------------------------------

def run_worker(python, lib, task, threads, data, reg_trees, env=None):
    cmd = [python, os.path.abspath(__file__), "--worker", lib, "--task", task, "--threads", str(threads),
           "--data", data, "--reg-trees", str(reg_trees)]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", default="l2,quantile")
    ap.add_argument("--shapes", default="300000x30,1000000x50", help="l2 training shapes, rows x cols")
    ap.add_argument("--threads", default=f"{os.cpu_count()},1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--libs", default="ostrel,lightgbm,xgboost")
    ap.add_argument("--peer-python", default=os.path.join(ROOT, "bench", ".venv", "bin", "python"))
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--reg-trees", type=int, default=100, help="trees of the l1 and huber regressors")
    ap.add_argument("--before", help="PYTHONPATH of another ostrel build, run as ostrel_before")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        if args.task in ("l1", "huber"):
            out = worker_robust(args.worker, int(args.threads), args.data, args.task, args.reg_trees)
        else:
            fn = worker_l2 if args.task == "l2" else worker_quantile
            out = fn(args.worker, int(args.threads), args.data)
        print(json.dumps(out))
        return

    libs = args.libs.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    if args.before:
        libs = ["ostrel_before"] + libs
    pythons = {lib: sys.executable if lib.startswith("ostrel") else args.peer_python for lib in libs}
    envs = {lib: None for lib in libs}
    if args.before:
        envs["ostrel_before"] = dict(os.environ, PYTHONPATH=args.before)
    with tempfile.TemporaryDirectory() as tmp:
        for task in args.task.split(","):
            if task == "l2":
                shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]
            else:
                shapes = [(15_000, 10)]
                libs_here = [lib for lib in libs if lib.startswith("ostrel") or lib == "lightgbm"]
            for rows, cols in shapes:
                test_rows = max(1000, rows // 5)
                make = make_regression if task == "l2" else make_quantile  # l1, huber: the quantile data
                x, y = make(args.seed, rows + test_rows, cols)
                data = os.path.join(tmp, f"{task}_{rows}x{cols}.npz")
                np.savez(data, xtr=x[:rows], ytr=y[:rows], xte=x[rows:], yte=y[rows:])
                del x, y
                here = libs if task == "l2" else libs_here
                for t in threads:
                    best = {}
                    for _ in range(args.rounds):
                        for lib in here:
                            r = run_worker(pythons[lib], lib, task, t, data, args.reg_trees, envs[lib])
                            if lib not in best or r["fit_s"] < best[lib]["fit_s"]:
                                best[lib] = {**best.get(lib, {}), **r}
                            best[lib]["predict_s"] = min(best[lib].get("predict_s", np.inf), r.get("predict_s", np.inf))
                    load = os.getloadavg()[0]
                    print(f"\n{task} {rows} x {cols} (+{test_rows} test rows), {t} thread(s), min of {args.rounds} "
                          f"(load average {load:.1f}):")
                    for lib in here:
                        b = best[lib]
                        line = f"  {lib:11s} fit {b['fit_s']:8.3f} s"
                        if task == "l2":
                            # CPU time of the fastest round's fit, all threads together.
                            line += f" (cpu {b['fit_cpu_s']:7.3f} s)  predict {b['predict_s']:7.4f} s  rmse {b['rmse']:.5f}"
                        elif task == "quantile":
                            line += "  pinball " + " ".join(f"{v:.5f}" for v in b["pinball"])
                        else:
                            line += f"  mae {b['mae']:.5f}"
                        if lib != "ostrel" and "ostrel" in best:
                            o = best["ostrel"]
                            line += f"   ostrel/{lib}: fit x{o['fit_s'] / b['fit_s']:.2f}"
                            if task == "l2":
                                line += f", predict x{o['predict_s'] / b['predict_s']:.2f}"
                        print(line, flush=True)


if __name__ == "__main__":
    main()
