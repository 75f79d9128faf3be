"""Speed and accuracy of the automatic local forecasters against
statsforecast (--model: autoets vs AutoETS, autoarima (3, 1, 2) vs
AutoARIMA(season_length=1), optheta vs AutoTheta, autostats: AutoStatsBank(12)
vs one statsforecast call with AutoETS, AutoARIMA, AutoTheta, Naive,
SeasonalNaive, WindowAverage(7) and SeasonalWindowAverage(12, 3), whose
accuracy is compared with the best of AutoETS, AutoARIMA and AutoTheta) on a seeded
panel of monthly-like series (season 12): N series of 120 training points,
fit, then forecast horizon 12, scored on the 12 held-out points (mean MASE
with the in-sample seasonal-naive scale, and mean sMAPE).

Each library runs in its own process after a warm-up run (numba compiles
statsforecast's kernels on first use), rounds interleaved, minimum of the
rounds, on 1 core (taskset) and on all cores (statsforecast n_jobs=-1).
statsforecast fits about 100 ms per series per core, so the 1-core rounds use
a subset (--series-1core) for both libraries.

    make bench-build && /work/benchvenv/bin/python bench/classical_bench.py \
        [--model autoets] [--series 10000] [--series-1core 400] [--rounds 2]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def _driver(name):
    """The optimised bench build's driver, else the test build's (also Release)."""
    paths = [os.path.join(HERE, "..", d, "bench", name) for d in ("build-bench", "build")]
    return next((p for p in paths if os.path.exists(p)), paths[0])


DRIVER = _driver("bench_classical_driver")
BANK_DRIVER = _driver("bench_bank_driver")
LENGTH, HORIZON, SEASON = 120, 12, 12


def make_panel(n_series, seed=20):
    rng = np.random.default_rng(seed)
    t = np.arange(LENGTH + HORIZON)
    level = rng.uniform(20, 200, size=(n_series, 1))
    slope = rng.normal(0, 0.2, size=(n_series, 1))
    amp = rng.uniform(0, 0.3, size=(n_series, 1)) * level
    phase = rng.uniform(0, 2 * np.pi, size=(n_series, 1))
    walk = rng.normal(0, 1, size=(n_series, t.size)).cumsum(axis=1) * rng.uniform(0.2, 2, size=(n_series, 1))
    noise = rng.normal(0, 1, size=(n_series, t.size)) * rng.uniform(0.5, 5, size=(n_series, 1))
    y = level + slope * t + amp * np.sin(2 * np.pi * t / SEASON + phase) + walk + noise
    return y[:, :LENGTH].copy(), y[:, LENGTH:].copy()


def scores(train, actual, forecast):
    scale = np.mean(np.abs(train[:, SEASON:] - train[:, :-SEASON]), axis=1)
    mase = np.mean(np.abs(forecast - actual), axis=1) / scale
    smape = np.mean(2 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual)), axis=1) * 100
    return float(np.mean(mase)), float(np.mean(smape))


def peer_model(name):
    from statsforecast import models

    if name == "autoets":
        return models.AutoETS(season_length=SEASON)
    if name == "autoarima":
        return models.AutoARIMA(season_length=1)
    if name == "autotheta":
        return models.AutoTheta(season_length=SEASON)
    return models.OptimizedTheta(season_length=SEASON)


def pmdarima_child(train, out):
    import pmdarima

    def one(y):
        try:
            return np.asarray(pmdarima.auto_arima(y, seasonal=False, suppress_warnings=True,
                                                  error_action="ignore").predict(HORIZON))
        except ValueError:  # pmdarima refuses some series with its own internal NaN; count them as naive
            print("pmdarima failed on a series; naive forecast used", file=sys.stderr)
            return np.full(HORIZON, y[-1])

    start = time.perf_counter()
    fc = np.array([one(y) for y in train])
    np.save(out, fc)
    print(f"{time.perf_counter() - start:.6f}")


def bank_peer_models():
    from statsforecast import models

    return [models.AutoETS(season_length=SEASON), models.AutoARIMA(season_length=SEASON),
            models.AutoTheta(season_length=SEASON), models.Naive(), models.SeasonalNaive(season_length=SEASON),
            models.WindowAverage(window_size=7), models.SeasonalWindowAverage(season_length=SEASON, window_size=3)]


def bank_peer_child(path, out, n_jobs):
    """One statsforecast call with the seven models of the bank comparison;
    writes every model's forecasts (models x series x horizon) and their names."""
    import pandas as pd
    from statsforecast import StatsForecast

    train = np.load(path)
    n, length = train.shape
    df = pd.DataFrame({
        "unique_id": np.repeat(np.arange(n), length),
        "ds": np.tile(pd.date_range("2024-01-01", periods=length, freq="D"), n),
        "y": train.ravel(),
    })
    StatsForecast(models=bank_peer_models(), freq="D", n_jobs=1).forecast(df=df[df.unique_id < 8], h=HORIZON)
    start = time.perf_counter()
    fc = StatsForecast(models=bank_peer_models(), freq="D", n_jobs=n_jobs).forecast(df=df, h=HORIZON)
    seconds = time.perf_counter() - start
    fc = fc.sort_values(["unique_id", "ds"])
    columns = [c for c in fc.columns if c not in ("unique_id", "ds")]
    np.save(out, np.stack([fc[c].to_numpy().reshape(n, HORIZON) for c in columns]))
    with open(out + ".names", "w") as f:
        f.write("\n".join(columns))
    print(f"{seconds:.6f}")


def measure_bank(train, actual, rounds, cores, tmp):
    n = train.shape[0]
    data = os.path.join(tmp, f"panel_{n}.bin")
    with open(data, "wb") as f:
        f.write(np.int64(n).tobytes())
        f.write(np.int64(LENGTH).tobytes())
        f.write(train.astype(np.float64).tobytes())
    np.save(os.path.join(tmp, f"panel_{n}.npy"), train)
    ours_out = os.path.join(tmp, "bank.bin")
    peer_out = os.path.join(tmp, "bank_peer.npy")
    ours, peer = float("inf"), float("inf")
    for _ in range(rounds):  # interleaved; each process warms up first
        ours = min(ours, run([BANK_DRIVER, "autostats", data, ours_out, str(SEASON), str(HORIZON), "1"], cores))
        peer = min(peer, run([sys.executable, __file__, "--bank-peer", os.path.join(tmp, f"panel_{n}.npy"), peer_out,
                              "1" if cores == 1 else "-1"], cores))
    ours_fc = np.fromfile(ours_out, dtype=np.float64).reshape(n, HORIZON)
    peer_fc = np.load(peer_out)
    with open(peer_out + ".names") as f:
        names = f.read().split("\n")
    return ours, peer, scores(train, actual, ours_fc), {m: scores(train, actual, fc) for m, fc in zip(names, peer_fc)}


def peer_child(path, out, rounds, n_jobs, model="autoets"):
    import pandas as pd
    from statsforecast import StatsForecast

    train = np.load(path)
    if model == "pmdarima":
        return pmdarima_child(train, out)
    n, length = train.shape
    df = pd.DataFrame({
        "unique_id": np.repeat(np.arange(n), length),
        "ds": np.tile(pd.date_range("2024-01-01", periods=length, freq="D"), n),
        "y": train.ravel(),
    })
    warm = df[df.unique_id < 8]
    StatsForecast(models=[peer_model(model)], freq="D", n_jobs=1).forecast(df=warm, h=HORIZON)
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        sf = StatsForecast(models=[peer_model(model)], freq="D", n_jobs=n_jobs)
        fc = sf.forecast(df=df, h=HORIZON)
        best = min(best, time.perf_counter() - start)
    fc = fc.sort_values(["unique_id", "ds"])
    column = [c for c in fc.columns if c not in ("unique_id", "ds")][0]
    np.save(out, fc[column].to_numpy().reshape(n, HORIZON))
    print(f"{best:.6f}")


def run(cmd, cores):
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return float(res.stdout.strip().splitlines()[-1])


# (ours, the statsforecast model it is timed against, our season argument)
PAIRS = {"autoets": ("autoets", "autoets", SEASON), "autoarima": ("autoarima", "autoarima", 0),
         "optheta": ("optheta", "autotheta", SEASON)}


def measure(train, actual, rounds, cores, tmp, pair="autoets"):
    ours_model, peer_name, season = PAIRS[pair]
    n = train.shape[0]
    data = os.path.join(tmp, f"panel_{n}.bin")
    with open(data, "wb") as f:
        f.write(np.int64(n).tobytes())
        f.write(np.int64(LENGTH).tobytes())
        f.write(train.astype(np.float64).tobytes())
    np.save(os.path.join(tmp, f"panel_{n}.npy"), train)
    ours_out = os.path.join(tmp, "ours.bin")
    peer_out = os.path.join(tmp, "peer.npy")
    ours, peer = float("inf"), float("inf")
    for _ in range(rounds):  # interleaved; each call warms up and keeps its own minimum
        ours = min(ours, run([DRIVER, ours_model, data, ours_out, str(season), str(HORIZON), "1"], cores))
        peer = min(peer, run([sys.executable, __file__, "--peer", os.path.join(tmp, f"panel_{n}.npy"), peer_out,
                              "1", "1" if cores == 1 else "-1", peer_name], cores))
    ours_fc = np.fromfile(ours_out, dtype=np.float64).reshape(n, HORIZON)
    peer_fc = np.load(peer_out)
    return ours, peer, scores(train, actual, ours_fc), scores(train, actual, peer_fc)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--bank-peer":
        bank_peer_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), *sys.argv[6:7])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=10_000)
    ap.add_argument("--series-1core", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--skip-1core", action="store_true")
    ap.add_argument("--model", choices=sorted(PAIRS) + ["autostats"], default="autoets",
                    help="autoets vs AutoETS, autoarima (3, 1, 2) vs AutoARIMA, optheta vs AutoTheta, "
                         "autostats: AutoStatsBank(12) vs seven statsforecast models in one call")
    args = ap.parse_args()
    train, actual = make_panel(args.series)
    with tempfile.TemporaryDirectory() as tmp:
        runs = [("all cores", args.series, os.cpu_count())]
        if not args.skip_1core:
            runs.insert(0, ("1 core", args.series_1core, 1))
        for label, n, cores in runs:
            if args.model == "autostats":
                ours, peer, (om, os_), peers = measure_bank(train[:n], actual[:n], args.rounds, cores, tmp)
                best = min(("AutoETS", "AutoARIMA", "AutoTheta"), key=lambda m: peers[m][0])
                print(f"autostats {label:9s} {n:6d} series: ostrel AutoStatsBank(12) {ours:8.3f} s  statsforecast "
                      f"(7 models, one call) {peer:8.3f} s  ratio {peer / ours:7.1f}x")
                print(f"    ostrel AutoStatsBank(12)   MASE {om:.4f}  sMAPE {os_:.3f}")
                for m, (pm, ps) in peers.items():
                    print(f"    statsforecast {m:22s} MASE {pm:.4f}  sMAPE {ps:.3f}")
                print(f"    vs best of AutoETS/AutoARIMA/AutoTheta ({best}): MASE x{om / peers[best][0]:.3f}, "
                      f"sMAPE x{os_ / peers[best][1]:.3f}")
                continue
            ours, peer, (om, os_), (pm, ps) = measure(train[:n], actual[:n], args.rounds, cores, tmp, args.model)
            print(f"{args.model} {label:9s} {n:6d} series: ostrel {ours:8.3f} s  statsforecast {peer:8.3f} s  "
                  f"ratio {peer / ours:7.1f}x | MASE {om:.4f} vs {pm:.4f}  sMAPE {os_:.3f} vs {ps:.3f}")


if __name__ == "__main__":
    main()
