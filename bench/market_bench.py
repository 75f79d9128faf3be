"""Market structure forecaster: fit plus a 28-step prediction with the
default settings (graph kernel, 80 head epochs, interval calibration on)
against statsforecast's AutoETS(season_length=7) fit plus forecast with
level [90] on the forward-filled log primary, on bench/market_check.py's
generated panel with 120 and 1,200 lanes x 730 days.

Each library in its own process (ours through bench_market_driver), AutoETS
after a warm-up fit (numba compilation), rounds interleaved, minimum of 3,
on 1 core (taskset; n_jobs=1) and on all cores (n_jobs=-1). Prints the time
per lane of both and their ratio with the load average.

    make bench && bench/.venv/bin/python bench/market_bench.py
    (MARKET_BENCH_CORES=1 or =all runs one setting, MARKET_BENCH_LANES=120
    or =1200 one size, MARKET_BENCH_ROUNDS another number of rounds)
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from market_check import DRIVER, HOLDOUT, market_panel, training_panel  # noqa: E402

ETS_SCRIPT = r"""
import sys, time, warnings
warnings.filterwarnings("ignore")
import numpy as np, pandas as pd
from statsforecast import StatsForecast
from statsforecast.models import AutoETS
y = np.load(sys.argv[1])
n_jobs = int(sys.argv[2])
n, L = y.shape
def frame(y):
    n, L = y.shape
    return pd.DataFrame({"unique_id": np.repeat(np.arange(L), n),
                         "ds": np.tile(pd.date_range("2020-01-01", periods=n, freq="D"), L), "y": y.T.ravel()})
StatsForecast(models=[AutoETS(season_length=7)], freq="D", n_jobs=1).forecast(df=frame(y[:, :2]), h=28, level=[90])
df = frame(y)
t0 = time.perf_counter()
StatsForecast(models=[AutoETS(season_length=7)], freq="D", n_jobs=n_jobs).forecast(df=df, h=28, level=[90])
print(f"ets {time.perf_counter() - t0:.6f}")
"""


def run_ours(panel_path, out_path, threads, cores):
    cmd = [DRIVER, panel_path, str(threads), "1", str(HOLDOUT), out_path]
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    out = dict(line.split() for line in subprocess.run(cmd, check=True, capture_output=True, text=True)
               .stdout.split("\n") if line.strip())
    return float(out["fit"]) + float(out["predict"])


def run_ets(script, y_path, n_jobs, cores):
    cmd = [sys.executable, script, y_path, str(n_jobs)]
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    env = dict(os.environ, OMP_NUM_THREADS="1", NUMBA_NUM_THREADS=str(1 if n_jobs == 1 else os.cpu_count()))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout.split()
    return float(out[-1])


def main():
    sizes = [120, 1200]
    if os.environ.get("MARKET_BENCH_LANES"):
        sizes = [int(os.environ["MARKET_BENCH_LANES"])]
    settings = (("1 core", 1, 1, "0"), (f"{os.cpu_count()} cores", 0, -1, None))
    if os.environ.get("MARKET_BENCH_CORES") == "1":
        settings = settings[:1]
    elif os.environ.get("MARKET_BENCH_CORES") == "all":
        settings = settings[1:]
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "ets.py")
        with open(script, "w") as f:
            f.write(ETS_SCRIPT)
        for lanes in sizes:
            panel, arrays = market_panel(lanes=lanes)
            n = arrays["primary"].shape[0] - HOLDOUT
            pp, op, yp = (os.path.join(tmp, f"{lanes}.{x}") for x in ("json", "out", "npy"))
            with open(pp, "w") as f:
                json.dump(training_panel(panel, arrays), f)
            import pandas as pd
            np.save(yp, pd.DataFrame(np.log(arrays["primary"][:n])).ffill().bfill().to_numpy())
            for label, threads, n_jobs, cores in settings:
                ours, ets = [], []
                load = os.getloadavg()[0]
                for _ in range(int(os.environ.get("MARKET_BENCH_ROUNDS", "3"))):
                    ours.append(run_ours(pp, op, threads, cores))
                    ets.append(run_ets(script, yp, n_jobs, cores))
                a, b = min(ours), min(ets)
                print(f"{lanes} lanes, {label}: ours {a:.2f} s ({a / lanes * 1e3:.2f} ms/lane), "
                      f"AutoETS {b:.2f} s ({b / lanes * 1e3:.2f} ms/lane), ratio {a / b:.2f} "
                      f"(load average {load:.1f})", flush=True)


if __name__ == "__main__":
    main()
