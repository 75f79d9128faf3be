"""Speed of fit + predict of DCRNN, the propagation-delay forecaster,
GraphWaveNet and STAEformer (N=2000 nodes, about 8 out-edges, T=2000,
horizon 12, default configurations, lookback 8) against NumPy/SciPy
references of the same models (bench/dcrnn_reference.py with readouts by
normal equations and numpy.linalg.solve; bench/graph_closed_form_reference.py
with vectorised features and numpy.linalg.lstsq readouts) and against
per-node AutoETS(24) from statsforecast.
Each library runs in its own process, rounds interleaved, minimum of the
rounds, on one core (taskset, one thread everywhere) and on all cores.
AutoETS is timed on the first `--ets-nodes` series and scaled to N.

    PYTHONPATH=bench bench/.venv/bin/python bench/graph_closed_form_bench.py [--rounds 3]
        [--models dcrnn,delay,wavenet,stae]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import graph_st_io as io
import graph_st_panel as panel

HERE = os.path.dirname(os.path.abspath(__file__))
H = 12

REFERENCE = r"""
import sys, time, json
import numpy as np
sys.path.insert(0, sys.argv[2])
import dcrnn_reference as ref
p = np.load(sys.argv[1])
t0 = time.perf_counter()
m = ref.Dcrnn().fit(p["indptr"], p["indices"], p["data"], p["x"], 12)
f = m.predict(12)
print(json.dumps({"seconds": time.perf_counter() - t0}))
"""

CLOSED_FORM = r"""
import sys, time, json
import numpy as np
sys.path.insert(0, sys.argv[2])
import graph_closed_form_reference as ref
p = np.load(sys.argv[1])
model = sys.argv[3]
t0 = time.perf_counter()
if model == "delay":
    ref.PropagationDelay().fit(p["indptr"], p["indices"], p["data"], p["x"]).predict(12)
elif model == "wavenet":
    ref.GraphWaveNet().fit(p["indptr"], p["indices"], p["data"], p["x"], 12).predict(12)
else:
    ref.Staeformer().fit(p["indptr"], p["indices"], p["data"], p["x"], 12).predict(12)
print(json.dumps({"seconds": time.perf_counter() - t0}))
"""

ETS = r"""
import sys, time, json
import numpy as np, pandas as pd
from statsforecast import StatsForecast
from statsforecast.models import AutoETS
p = np.load(sys.argv[1])
x = p["x"][:, : int(sys.argv[2])]
t, n = x.shape
ds = pd.date_range("2024-01-01", periods=t, freq="h")
df = pd.DataFrame({"unique_id": np.repeat(np.arange(n), t), "ds": np.tile(ds, n), "y": x.T.ravel()})
jobs = int(sys.argv[3])
StatsForecast(models=[AutoETS(season_length=24)], freq="h", n_jobs=1).forecast(df=df[df.unique_id < 2], h=12)
t0 = time.perf_counter()
StatsForecast(models=[AutoETS(season_length=24)], freq="h", n_jobs=jobs).forecast(df=df, h=12)
print(json.dumps({"seconds": time.perf_counter() - t0}))
"""


def one_core_env():
    env = dict(os.environ)
    for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
        env[k] = "1"
    return env


def run(cmd, single):
    prefix = ["taskset", "-c", "0"] if single else []
    out = subprocess.run(prefix + cmd, check=True, capture_output=True, text=True,
                         env=one_core_env() if single else None).stdout.strip().splitlines()[-1]
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--ets-nodes", type=int, default=100)
    ap.add_argument("--nodes", type=int, default=2000)
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--models", default="dcrnn,delay,wavenet,stae")
    args = ap.parse_args()
    models = args.models.split(",")
    indptr, indices, data, x = panel.diffusion_panel(args.nodes, args.steps, 8, seed=1)
    print(f"N={args.nodes} T={args.steps} edges={len(indices)} horizon={H}")
    with tempfile.TemporaryDirectory() as tmp:
        result = os.path.join(tmp, "r.bin")
        npz = os.path.join(tmp, "p.npz")
        problems = {}
        payloads = {
            "dcrnn": lambda: io.dcrnn_payload(indptr, indices, data, x, H, H, io.DEFAULT_CONFIG),
            "delay": lambda: io.delay_payload(indptr, indices, data, x, H, H, 1, 1e-6, []),
            "wavenet": lambda: io.window_payload(indptr, indices, data, x, H, H, 8, 3, 1e-4),
            "stae": lambda: io.window_payload(indptr, indices, data, x, H, H, 8, 4, 1e-4),
        }
        for model in models:
            problems[model] = os.path.join(tmp, f"{model}.bin")
            with open(problems[model], "wb") as f:
                f.write(payloads[model]())
        np.savez(npz, indptr=indptr, indices=indices, data=data, x=x)
        ref_script = os.path.join(tmp, "ref.py")
        closed_script = os.path.join(tmp, "closed.py")
        ets_script = os.path.join(tmp, "ets.py")
        open(ref_script, "w").write(REFERENCE)
        open(closed_script, "w").write(CLOSED_FORM)
        open(ets_script, "w").write(ETS)
        for single in (True, False):
            label = "1 core" if single else f"all cores ({os.cpu_count()})"
            best = {(m, lib): 1e300 for m in models for lib in ("ostrel", "numpy")}
            for _ in range(args.rounds):
                for model in models:
                    r = run([io.driver_path(), model, problems[model], result, "1", "1" if single else "0"], single)
                    best[model, "ostrel"] = min(best[model, "ostrel"], r["fit"] + r["predict"])
                    cmd = ([sys.executable, ref_script, npz, HERE] if model == "dcrnn"
                           else [sys.executable, closed_script, npz, HERE, model])
                    r = run(cmd, single)
                    best[model, "numpy"] = min(best[model, "numpy"], r["seconds"])
            ets = run([sys.executable, ets_script, npz, str(args.ets_nodes), "1" if single else "-1"], single)
            ets_seconds = ets["seconds"] * args.nodes / args.ets_nodes
            for model in models:
                mine, numpy_s = best[model, "ostrel"], best[model, "numpy"]
                print(f"{label} {model}: ostrel {mine:.2f}s, NumPy reference {numpy_s:.2f}s "
                      f"(ratio {mine / numpy_s:.2f}), per-node AutoETS {ets_seconds:.1f}s scaled from "
                      f"{args.ets_nodes} nodes (ratio {mine / ets_seconds:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
