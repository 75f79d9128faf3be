"""Speed of DCRNN fit + predict (N=2000 nodes, about 8 out-edges, T=2000,
horizon 12, default configuration) against the NumPy/SciPy reference of the
same model (bench/dcrnn_reference.py, readouts by normal equations and
numpy.linalg.solve) and against per-node AutoETS(24) from statsforecast.
Each library runs in its own process, rounds interleaved, minimum of the
rounds, on one core (taskset, one thread everywhere) and on all cores.
AutoETS is timed on the first `--ets-nodes` series and scaled to N.

    PYTHONPATH=bench bench/.venv/bin/python bench/graph_closed_form_bench.py [--rounds 3]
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
    args = ap.parse_args()
    indptr, indices, data, x = panel.diffusion_panel(args.nodes, args.steps, 8, seed=1)
    print(f"N={args.nodes} T={args.steps} edges={len(indices)} horizon={H}")
    with tempfile.TemporaryDirectory() as tmp:
        problem = os.path.join(tmp, "p.bin")
        result = os.path.join(tmp, "r.bin")
        npz = os.path.join(tmp, "p.npz")
        with open(problem, "wb") as f:
            f.write(io.dcrnn_payload(indptr, indices, data, x, H, H, io.DEFAULT_CONFIG))
        np.savez(npz, indptr=indptr, indices=indices, data=data, x=x)
        ref_script = os.path.join(tmp, "ref.py")
        ets_script = os.path.join(tmp, "ets.py")
        open(ref_script, "w").write(REFERENCE)
        open(ets_script, "w").write(ETS)
        for single in (True, False):
            label = "1 core" if single else f"all cores ({os.cpu_count()})"
            best = {"ostrel": 1e300, "numpy": 1e300}
            for _ in range(args.rounds):
                r = run([io.driver_path(), "dcrnn", problem, result, "1", "1" if single else "0"], single)
                best["ostrel"] = min(best["ostrel"], r["fit"] + r["predict"])
                r = run([sys.executable, ref_script, npz, HERE], single)
                best["numpy"] = min(best["numpy"], r["seconds"])
            ets = run([sys.executable, ets_script, npz, str(args.ets_nodes), "1" if single else "-1"], single)
            best["ets"] = ets["seconds"] * args.nodes / args.ets_nodes
            print(f"{label}: ostrel {best['ostrel']:.2f}s, NumPy reference {best['numpy']:.2f}s "
                  f"(ratio {best['ostrel'] / best['numpy']:.2f}), per-node AutoETS {best['ets']:.1f}s scaled from "
                  f"{args.ets_nodes} nodes (ratio {best['ostrel'] / best['ets']:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
