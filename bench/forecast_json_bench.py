"""Speed of the forecast JSON forms against pandas, on 1,000,000 predictions
(5,000 daily series of 200 steps) with intervals at the levels 0.8 and 0.95,
and on a 1,000,000-row frame:

  result_write  forecast_result_to_json (pretty records text)
                against DataFrame.to_json(orient="records") of the same table
  result_read   forecast_result_from_json (records form, validated)
                against pandas.read_json(orient="records")
  frame_write   the frame's JSON text against DataFrame.to_json(orient="records")
                of (series_id, timestamp, target)
  frame_read    the frame reader against pandas.read_json of that text

Each library runs in its own process, rounds interleaved, minimum of the
rounds, on 1 core (taskset) and on all cores.

    make bench-build && /work/benchvenv/bin/python bench/forecast_json_bench.py [rounds]
"""
import io
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_forecast_json_driver")
N_SERIES, LENGTH = 5_000, 200


def make_data(path):
    rng = np.random.default_rng(17)
    series = np.repeat(np.arange(N_SERIES, dtype=np.int32), LENGTH)
    day = np.tile(np.arange(LENGTH, dtype=np.int32), N_SERIES)
    mean = rng.normal(100, 20, series.size)
    target = mean + rng.normal(0, 5, series.size)
    with open(path, "wb") as f:
        f.write(np.int64(series.size).tobytes())
        f.write(series.tobytes())
        f.write(day.tobytes())
        f.write(mean.tobytes())
        f.write(target.tobytes())


def peer(path, repeats):
    import pandas as pd

    with open(path, "rb") as f:
        n = int(np.frombuffer(f.read(8), dtype=np.int64)[0])
        series = np.frombuffer(f.read(4 * n), dtype=np.int32)
        day = np.frombuffer(f.read(4 * n), dtype=np.int32)
        mean = np.frombuffer(f.read(8 * n), dtype=np.float64)
        target = np.frombuffer(f.read(8 * n), dtype=np.float64)
    ids = np.array([f"s{s:05d}" for s in range(series.max() + 1)], dtype=object)[series]
    stamps = (pd.Timestamp("2024-01-01") + pd.to_timedelta(day, unit="D")).strftime("%Y-%m-%dT%H:%M:%S")
    result = pd.DataFrame({
        "series_id": ids, "timestamp": stamps, "horizon": 1, "model": "naive", "prediction": mean,
        "prediction_lower_p80": mean - 1.2815515655446004, "prediction_upper_p80": mean + 1.2815515655446004,
        "prediction_lower_p95": mean - 1.959963984540054, "prediction_upper_p95": mean + 1.959963984540054,
    })
    frame = pd.DataFrame({"series_id": ids, "timestamp": stamps, "target": target})
    best = {"result_write": 1e300, "result_read": 1e300, "frame_write": 1e300, "frame_read": 1e300}
    checksum = 0.0
    for _ in range(repeats):
        t0 = time.perf_counter()
        text = result.to_json(orient="records", double_precision=15)
        best["result_write"] = min(best["result_write"], time.perf_counter() - t0)
        t0 = time.perf_counter()
        back = pd.read_json(io.StringIO(text), orient="records", convert_dates=False)
        best["result_read"] = min(best["result_read"], time.perf_counter() - t0)
        t0 = time.perf_counter()
        ftext = frame.to_json(orient="records", double_precision=15)
        best["frame_write"] = min(best["frame_write"], time.perf_counter() - t0)
        t0 = time.perf_counter()
        fback = pd.read_json(io.StringIO(ftext), orient="records", convert_dates=False)
        best["frame_read"] = min(best["frame_read"], time.perf_counter() - t0)
        checksum = float(back["prediction_upper_p95"].iloc[-1]) + float(fback["target"].iloc[-1]) + len(text)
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
                theirs.append(parse(subprocess.run(prefix + [sys.executable, __file__, "--peer", path, "1"],
                                                   check=True, capture_output=True, text=True).stdout))
            print(f"{cores}:")
            for phase in ("result_write", "result_read", "frame_write", "frame_read"):
                a = min(r[phase] for r in ours)
                b = min(r[phase] for r in theirs)
                print(f"  {phase:13s} ostrel {a * 1e3:9.1f} ms   pandas {b * 1e3:9.1f} ms   ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
