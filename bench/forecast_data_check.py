"""Cross-check of the forecast point metrics and rolling-origin folds.

Metrics on random data against sklearn.metrics (mean_absolute_error, the
square root of mean_squared_error) and NumPy formulas for wape, smape (a
fraction), bias and the pooled MASE, to 1e-12 relative. Folds against
sklearn.model_selection.TimeSeriesSplit(n_splits=K, test_size=h,
max_train_size=M) on one series (step h, min_train_size c - K*h, expanding
and sliding) and on a panel whose series share their timestamps (the
splitter on the distinct timestamps, mapped to rows): index sets equal.

    make bench-build && /work/benchvenv/bin/python bench/forecast_data_check.py
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.metrics import mean_absolute_error, mean_squared_error
from sklearn.model_selection import TimeSeriesSplit

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_forecast_data_driver")
failures = []


def run(mode, text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        return subprocess.run([DRIVER, mode, path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)


def relative(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def check_metrics(rng, n_series, length, m):
    series = np.repeat(np.arange(n_series), length)
    day = np.tile(np.arange(length), n_series)
    actual = rng.normal(10, 5, size=series.size)
    forecast = actual + rng.normal(0, 2, size=series.size)
    actual[rng.random(series.size) < 0.05] = 0.0  # exercise the smape guard
    train_len = length + 5
    train_series = np.repeat(np.arange(n_series), train_len)
    train_day = np.tile(np.arange(train_len), n_series)
    train = rng.normal(0, 3, size=train_series.size).cumsum()
    lines = [f"{m}", f"{series.size}"]
    lines += [f"s{s} {d} {float(f)!r} {float(a)!r}" for s, d, f, a in zip(series, day, forecast, actual)]
    lines += [f"{train_series.size}"] + [f"s{s} {d} {float(v)!r}" for s, d, v in zip(train_series, train_day, train)]
    text = run("metrics", "\n".join(lines) + "\n")
    if text.startswith("ERR"):
        sys.exit(f"driver refused the metrics input: {text}")
    ours = text.split()
    err = forecast - actual
    denom = np.abs(forecast) + np.abs(actual)
    keep = denom > 0
    mae = mean_absolute_error(actual, forecast)
    rmse = np.sqrt(mean_squared_error(actual, forecast))
    scale = np.mean(np.concatenate([np.abs(train[train_series == s][m:] - train[train_series == s][:-m])
                                    for s in range(n_series)]))
    ref = {
        "mae": mae,
        "rmse": rmse,
        "normalized_rmse": rmse / np.mean(np.abs(actual)),
        "wape": np.abs(err).sum() / np.abs(actual).sum(),
        "smape": np.mean(2 * np.abs(err[keep]) / denom[keep]),
        "bias": err.mean(),
        "mase": mae / scale,
    }
    worst = 0.0
    for (name, value), text in zip(ref.items(), ours):
        rel = relative(float(text), value)
        worst = max(worst, rel)
        if rel > 1e-12:
            failures.append(f"metrics {name}: ours {text} reference {value!r}")
    print(f"metrics  series={n_series:3d} length={length:3d} m={m}: max relative difference {worst:.2e}")


def check_folds(name, ids, c, k, h, max_train):
    rows = [(s, d) for s in sorted(ids) for d in range(c)]
    window = "sliding" if max_train else "expanding"
    header = f"{h} {h} {c - k * h} {max_train or 0} {k} {window}\n{len(rows)}\n"
    out = run("split", header + "".join(f"{s} {d}\n" for s, d in rows)).splitlines()
    ours = [(set(map(int, out[i].split()[1:])), set(map(int, out[i + 1].split()[1:]))) for i in range(0, len(out), 2)]
    days = np.array([d for _, d in rows])
    ref = []
    for train, test in TimeSeriesSplit(n_splits=k, test_size=h, max_train_size=max_train).split(np.arange(c)):
        ref.append((set(np.flatnonzero(np.isin(days, train)).tolist()), set(np.flatnonzero(np.isin(days, test)).tolist())))
    ok = ours == ref
    if not ok:
        failures.append(f"folds {name}: {len(ours)} folds against {len(ref)}, index sets differ")
    print(f"folds    {name:28s} {len(ours)} folds: {'equal' if ok else 'DIFFERENT'}")


rng = np.random.default_rng(16)
for n_series, length, m in [(1, 50, 1), (7, 30, 7), (40, 14, 3)]:
    check_metrics(rng, n_series, length, m)
check_folds("one series, expanding", ["s"], 60, 4, 5, None)
check_folds("one series, sliding", ["s"], 60, 4, 5, 42)
check_folds("panel of 5, expanding", [f"p{i}" for i in range(5)], 40, 3, 7, None)
check_folds("panel of 5, sliding", [f"p{i}" for i in range(5)], 40, 3, 7, 22)
print("FAIL:\n  " + "\n  ".join(failures) if failures else "OK: metrics within 1e-12, fold index sets equal")
sys.exit(1 if failures else 0)
