"""Fit time of NeuralPanelForecaster and LaneNeuralPanelForecaster against
neuralforecast's MLP on the same generated lane panel, before and after a
change: each library (and each build of ours) runs in its own process,
rounds interleaved, minimum over the rounds, on 1 core (taskset) and on all.

The panel is bench/lane_panel_check.py's generator (LANES lanes over 40
origins x 40 destinations, DAYS days). Ours: n_lags 14, n_forecasts 7,
ar_layers [32], EPOCHS epochs (the lane model with embedding_dim 8). The
peer: MLP(input_size=14, h=7, num_layers=1, hidden_size=32) with as many
sample presentations (max_steps x windows_batch_size = epochs x windows);
for the lane model it also reads the 3 x 8 + 4 generated lane columns as
static exogenous inputs.

    PYTHONPATH=build/python bench/.venv/bin/python bench/neural_panel_fit_bench.py \
        [BEFORE_PYTHONPATH] [AFTER_PYTHONPATH]
    (FIT_BENCH_LANES, FIT_BENCH_DAYS, FIT_BENCH_EPOCHS, FIT_BENCH_ROUNDS,
     FIT_BENCH_CORES=1|all change the size and the settings)
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lane_panel_bench import static_columns  # noqa: E402
from lane_panel_check import lane_panel  # noqa: E402

LANES = int(os.environ.get("FIT_BENCH_LANES", "1000"))
DAYS = int(os.environ.get("FIT_BENCH_DAYS", "730"))
EPOCHS = int(os.environ.get("FIT_BENCH_EPOCHS", "3"))
ROUNDS = int(os.environ.get("FIT_BENCH_ROUNDS", "3"))
DIM = 8

OURS = r"""
import sys, time, datetime
import numpy as np
from ostrel import ForecastFrame, NeuralPanelForecaster, LaneNeuralPanelForecaster
data = np.load(sys.argv[1])
ids, y = [str(s) for s in data["ids"]], data["y"]
start = datetime.date(2020, 1, 1)
stamps = [(start + datetime.timedelta(days=d)).isoformat() + "T00:00:00" for d in range(y.shape[1])]
rows = [(s, stamps[d], float(v)) for s, row in zip(ids, y) for d, v in enumerate(row)]
frame = ForecastFrame(rows, "daily")
kw = dict(n_lags=14, n_forecasts=7, ar_layers=[32], epochs=int(sys.argv[3]), seed=1)
model = LaneNeuralPanelForecaster(embedding_dim=8, **kw) if sys.argv[2] == "lane" else NeuralPanelForecaster(**kw)
c0 = time.process_time(); t0 = time.perf_counter(); model.fit(frame)
print(f"fit {time.perf_counter() - t0:.6f} {time.process_time() - c0:.6f}")
"""

PEER = r"""
import sys, time, warnings, logging
warnings.filterwarnings("ignore")
logging.disable(logging.WARNING)
import pandas as pd, torch
torch.set_num_threads(int(sys.argv[3]))
from neuralforecast import NeuralForecast
from neuralforecast.models import MLP
train = pd.read_parquet(sys.argv[1])
static = pd.read_parquet(sys.argv[2]) if sys.argv[2] != "-" else None
cols = [c for c in static.columns if c != "unique_id"] if static is not None else None
model = MLP(h=7, input_size=14, num_layers=1, hidden_size=32, stat_exog_list=cols, max_steps=int(sys.argv[4]),
            batch_size=32, windows_batch_size=1024, accelerator="cpu", enable_progress_bar=False,
            logger=False, enable_model_summary=False, enable_checkpointing=False, random_seed=1)
nf = NeuralForecast(models=[model], freq="D")
c0 = time.process_time(); t0 = time.perf_counter(); nf.fit(df=train, static_df=static)
print(f"fit {time.perf_counter() - t0:.6f} {time.process_time() - c0:.6f}")
"""


def run(cmd, cores, env=None):
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout.strip().split("\n")
    _, wall, cpu = out[-1].split()
    return np.array([float(wall), float(cpu)])


def main():
    builds = sys.argv[1:] or [os.environ.get("PYTHONPATH", "")]
    ids, y = lane_panel(origins=40, destinations=40, lanes=LANES, days=DAYS, seed=4)
    windows = len(ids) * (DAYS - 14 - 7 + 1)
    steps = max(1, round(EPOCHS * windows / 1024))
    print(f"{LANES} lanes x {DAYS} days; {EPOCHS} epochs x {windows} windows; neuralforecast {steps} steps x 1024")
    settings = (("1 core", 1, "0"), (f"{os.cpu_count()} cores", os.cpu_count(), None))
    if os.environ.get("FIT_BENCH_CORES") == "all":
        settings = settings[1:]
    elif os.environ.get("FIT_BENCH_CORES") == "1":
        settings = settings[:1]
    with tempfile.TemporaryDirectory() as tmp:
        npz, train_pq, static_pq = (os.path.join(tmp, n) for n in ("panel.npz", "train.parquet", "static.parquet"))
        ours_py, peer_py = os.path.join(tmp, "ours.py"), os.path.join(tmp, "peer.py")
        np.savez(npz, ids=np.array(ids), y=y)
        pd.DataFrame({"unique_id": np.repeat(ids, y.shape[1]),
                      "ds": np.tile(pd.date_range("2020-01-01", periods=y.shape[1], freq="D"), len(ids)),
                      "y": y.ravel()}).to_parquet(train_pq)
        static_columns(ids, y).to_parquet(static_pq)
        for path, text in ((ours_py, OURS), (peer_py, PEER)):
            with open(path, "w") as f:
                f.write(text)
        for label, threads, cores in settings:
            best = {}
            peer_env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
            for _ in range(ROUNDS):
                for model in ("plain", "lane"):
                    for b, build in enumerate(builds):
                        env = dict(os.environ, PYTHONPATH=build)
                        t = run(["python3", ours_py, npz, model, str(EPOCHS)], cores, env)
                        best[(model, b)] = np.minimum(best.get((model, b), np.inf), t)
                    static = static_pq if model == "lane" else "-"
                    t = run([sys.executable, peer_py, train_pq, static, str(threads), str(steps)], cores, peer_env)
                    best[(model, "peer")] = np.minimum(best.get((model, "peer"), np.inf), t)
                print("    round: " + ", ".join(f"{k}: {v[0]:.2f}/{v[1]:.2f}" for k, v in best.items()), flush=True)
            # Wall time is the measure; the processes' CPU time is printed
            # beside it, as on a loaded machine it is the steadier of the two
            # on one core (with all cores it sums the threads).
            for model in ("plain", "lane"):
                peer = best[(model, "peer")]
                parts = [f"build {b} {best[(model, b)][0]:.2f}s ratio {best[(model, b)][0] / peer[0]:.3f} "
                         f"(cpu {best[(model, b)][1]:.2f}s ratio {best[(model, b)][1] / peer[1]:.3f})"
                         for b in range(len(builds))]
                print(f"  {label} {model}: neuralforecast {peer[0]:.2f}s (cpu {peer[1]:.2f}s); " + "; ".join(parts),
                      flush=True)


if __name__ == "__main__":
    main()
