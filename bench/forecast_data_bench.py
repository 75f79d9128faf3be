"""Speed of the forecast data model on a 10,000-series daily panel of 200
rows each (2,000,000 rows, given in shuffled order), against pandas and
scikit-learn:

  frame    new_forecast_frame (stable sort, duplicates, spacing) against
           pandas sort_values + duplicated + per-series diff
  split    split_rolling_origin (horizon 14, step 14, 5 folds) against
           TimeSeriesSplit on the distinct timestamps + numpy.isin
  metrics  the point metrics of all five folds (actuals from the frame,
           matched to a naive forecast) against a pandas merge + sklearn.metrics

Each library runs in its own process, rounds interleaved, minimum of the
rounds, on 1 core (taskset) and on all cores.

    make bench-build && /work/benchvenv/bin/python bench/forecast_data_bench.py [rounds]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_forecast_data_driver")
N_SERIES, LENGTH, HORIZON, FOLDS = 10_000, 200, 14, 5


def make_data(path):
    rng = np.random.default_rng(16)
    series = np.repeat(np.arange(N_SERIES, dtype=np.int32), LENGTH)
    day = np.tile(np.arange(LENGTH, dtype=np.int32), N_SERIES)
    target = (rng.normal(0, 1, size=series.size).reshape(N_SERIES, LENGTH).cumsum(axis=1) + 50).ravel()
    order = rng.permutation(series.size)
    series, day, target = series[order], day[order], target[order]
    with open(path, "wb") as f:
        f.write(np.int64(series.size).tobytes())
        f.write(series.tobytes())
        f.write(day.tobytes())
        f.write(target.astype(np.float64).tobytes())


def peer(path, repeats):
    import pandas as pd
    from sklearn.metrics import mean_absolute_error, mean_squared_error
    from sklearn.model_selection import TimeSeriesSplit

    with open(path, "rb") as f:
        n = int(np.frombuffer(f.read(8), dtype=np.int64)[0])
        series = np.frombuffer(f.read(4 * n), dtype=np.int32)
        day = np.frombuffer(f.read(4 * n), dtype=np.int32)
        target = np.frombuffer(f.read(8 * n), dtype=np.float64)
    raw = pd.DataFrame({
        "series_id": [f"s{s:05d}" for s in series],
        "timestamp": pd.Timestamp("2024-01-01") + pd.to_timedelta(day, unit="D"),
        "target": target,
    })
    best = {"frame": 1e300, "split": 1e300, "metrics": 1e300}
    checksum = 0.0
    for _ in range(repeats):
        t0 = time.perf_counter()
        if not np.isfinite(raw["target"].to_numpy()).all():
            raise SystemExit("non-finite target")
        df = raw.sort_values(["series_id", "timestamp"], kind="stable").reset_index(drop=True)
        if df.duplicated(["series_id", "timestamp"]).any():
            raise SystemExit("duplicate")
        steps = df.groupby("series_id", sort=False)["timestamp"].diff().dropna()
        if (steps != pd.Timedelta(days=1)).any():
            raise SystemExit("irregular")
        best["frame"] = min(best["frame"], time.perf_counter() - t0)

        t0 = time.perf_counter()
        stamps = df["timestamp"].to_numpy()
        distinct = np.unique(stamps)
        folds = []
        for train, test in TimeSeriesSplit(n_splits=FOLDS, test_size=HORIZON).split(distinct):
            folds.append((np.flatnonzero(np.isin(stamps, distinct[train])),
                          np.flatnonzero(np.isin(stamps, distinct[test])), distinct[train[-1]]))
        best["split"] = min(best["split"], time.perf_counter() - t0)

        # Naive forecasts (untimed): each series' last training target at every step.
        forecasts = []
        for train_idx, _, origin in folds:
            last = df.iloc[train_idx].groupby("series_id", sort=False)["target"].last()
            forecasts.append(pd.DataFrame({
                "series_id": np.repeat(last.index.to_numpy(), HORIZON),
                "timestamp": np.tile(origin + pd.to_timedelta(np.arange(1, HORIZON + 1), unit="D").to_numpy(), len(last)),
                "prediction": np.repeat(last.to_numpy(), HORIZON),
            }))
        t0 = time.perf_counter()
        total = 0.0
        for (_, val_idx, _), forecast in zip(folds, forecasts):
            actual = df.iloc[val_idx]
            merged = forecast.merge(actual, on=["series_id", "timestamp"], how="inner", validate="one_to_one")
            if len(merged) != len(actual) or len(merged) != len(forecast):
                raise SystemExit("unmatched rows")
            y, f = merged["target"].to_numpy(), merged["prediction"].to_numpy()
            err = f - y
            denom = np.abs(f) + np.abs(y)
            keep = denom > 0
            mae = mean_absolute_error(y, f)
            _ = (np.sqrt(mean_squared_error(y, f)), np.abs(err).sum() / np.abs(y).sum(),
                 np.mean(2 * np.abs(err[keep]) / denom[keep]), err.mean(), np.sqrt(mean_squared_error(y, f)) / np.abs(y).mean())
            total += mae
        best["metrics"] = min(best["metrics"], time.perf_counter() - t0)
        checksum = total
    for k, v in best.items():
        print(f"{k} {v:.6f}")
    print(f"checksum {checksum:.12g}")


def parse(out):
    return {k: float(v) for k, v in (line.split() for line in out.strip().splitlines())}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer(sys.argv[2], int(sys.argv[3]))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "panel.bin")
        make_data(path)
        for cores, prefix in (("1 core", ["taskset", "-c", "0"]), ("all cores", [])):
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(parse(subprocess.run(prefix + [DRIVER, "bench", path, "1"], check=True,
                                                 capture_output=True, text=True).stdout))
                theirs.append(parse(subprocess.run(prefix + [sys.executable, __file__, "--peer", path, "1"], check=True,
                                                   capture_output=True, text=True).stdout))
            print(f"{cores}: (checksums ostrel {ours[0]['checksum']:.10g}, pandas {theirs[0]['checksum']:.10g})")
            for phase in ("frame", "split", "metrics"):
                a = min(r[phase] for r in ours)
                b = min(r[phase] for r in theirs)
                print(f"  {phase:8s} ostrel {a * 1e3:9.1f} ms   pandas/sklearn {b * 1e3:9.1f} ms   ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
