"""Speed of the flow head prediction and the diffusion scenarios, text included.

flow: prediction for 10^5 hidden rows x 16 columns x 100 draws with actual
values (five levels), from float64 arrays to the JSON text. diffusion: 200
scenarios x 24 horizons x 500 nodes, 2,000 edges, 5 steps, to the JSON text.
The peer is the NumPy / scipy.sparse transcription a user would write, its
text made with json.dumps. Each (library, task) runs in its own process,
rounds interleaved, minimum of several runs, on one core (taskset -c 0) and
on all cores.

    PYTHONPATH=build/python bench/.venv/bin/python bench/flow_diffusion_bench.py [--rounds 3]
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

LEVELS = [0.05, 0.25, 0.5, 0.75, 0.95]
TASKS = ["flow", "diffusion"]


def data():
    rng = np.random.default_rng(41)
    n, d = 100_000, 16
    hidden = rng.normal(size=(n, d))
    lw = rng.normal(size=d + 1) * 0.3
    sw = rng.normal(size=d + 1) * 0.05
    head = json.dumps({"quantiles": LEVELS, "sample_count": 100, "location_weights": lw.tolist(),
                       "scale_weights": sw.tolist(), "residual_scale": 1.3, "metadata": {},
                       "backend": {"requested": "cpu", "selected": "cpu", "available": ["cpu"]}},
                      separators=(",", ":"))
    actual = hidden @ lw[1:] + lw[0] + rng.normal(size=n)
    t, nodes, m = 24, 500, 2000
    pf = rng.normal(size=(t, nodes)) * 5 + 50
    edges = [(int(a), int(b), float(w)) for a, b, w in
             zip(rng.integers(0, nodes, m), rng.integers(0, nodes, m), rng.uniform(0.1, 1.0, m))]
    return dict(hidden=hidden, head=head, actual=actual, pf=pf, edges=edges)


def ostrel_task(name, d):
    import ostrel._native as native
    if name == "flow":
        return lambda: native.prob_conditional_flow_predict_value(d["head"], d["hidden"], d["actual"])
    return lambda: native.prob_diffusion_scenario_generate_value(d["pf"], d["edges"], 200, 5, 1.0)


def numpy_flow(d):
    h = json.loads(d["head"])
    x, y = np.asarray(d["hidden"]), np.asarray(d["actual"])
    lw, sw = np.asarray(h["location_weights"]), np.asarray(h["scale_weights"])
    mu = lw[0] + x @ lw[1:]
    sigma = np.maximum(np.exp(sw[0] + x @ sw[1:]), 1e-6) * h["residual_scale"]
    n, S = len(x), h["sample_count"]
    i = np.arange(n, dtype=np.uint64)[:, None]
    k = np.arange(S, dtype=np.uint64)[None, :]
    u = ((i * np.uint64(1103515245) + np.uint64(1103725110) + np.uint64(12345) * k) % np.uint64(10000)) / 10000
    samples = ((u - 0.5) * 2) * sigma[:, None] + mu[:, None]
    q = np.asarray(h["quantiles"])
    quant = np.clip(np.log(q / (1 - q)) * 0.5513, -4, 4)[None, :] * sigma[:, None] + mu[:, None]
    ll = -0.5 * (np.log(sigma**2) + (y - mu) ** 2 / sigma**2 + np.log(2 * np.pi))
    e = y[:, None] - quant
    em = y - quant[:, 2]
    out = {
        "samples": samples.tolist(),
        "log_likelihood": ll.tolist(),
        "marginal_quantiles": quant.tolist(),
        "joint_scenario_paths": samples.T.tolist(),
        "tail_risk_metrics": {"expected_shortfall_low": samples.min(axis=1).mean(), "p05_mean": quant[:, 0].mean(),
                              "p95_mean": quant[:, -1].mean()},
        "metrics": {"crps": 2 * np.maximum(q * e, (q - 1) * e).mean(),
                    "interval_coverage": ((quant[:, 0] <= y) & (y <= quant[:, -1])).mean(),
                    "interval_width": (quant[:, -1] - quant[:, 0]).mean(),
                    "joint_path_calibration": (samples.sum(axis=0) >= y.sum()).mean(),
                    "log_likelihood_mean": ll.mean(),
                    "pinball_median": np.maximum(0.5 * em, -0.5 * em).mean(),
                    "tail_event_calibration": (y > quant[:, -1]).mean()},
    }
    return json.dumps(out, separators=(",", ":"))


def numpy_diffusion(d, S=200, K=5, sigma=1.0):
    import scipy.sparse as sp
    pf = np.asarray(d["pf"])
    t, n = pf.shape
    s = np.arange(S, dtype=np.uint64)[:, None, None]
    h = np.arange(t, dtype=np.uint64)[None, :, None]
    j = np.arange(n, dtype=np.uint64)[None, None, :]
    x = (s * np.uint64(t) + h) * np.uint64(1103515245) + (j + np.uint64(K)) * np.uint64(12345) + np.uint64(1103725110)
    state = ((((x % np.uint64(10000)) / 10000 - 0.5) * 2) * sigma).reshape(S * t, n)
    e = np.asarray(d["edges"])
    src, tgt, w = e[:, 0].astype(int), e[:, 1].astype(int), e[:, 2]
    deg = np.zeros(n)
    np.add.at(deg, tgt, np.abs(w))
    a = sp.csr_matrix((0.5 * w / np.maximum(deg[tgt], 1.0), (tgt, src)), shape=(n, n))
    at = a.T.tocsr()
    for _ in range(K):
        state = state + state @ at
    scen = pf[None] + state.reshape(S, t, n)
    mean = scen.mean(axis=0)
    var = ((scen - mean) ** 2).mean(axis=0)
    z = mean - mean.mean(axis=1, keepdims=True)
    q = (z**2).sum(axis=1)
    keep = q > 1e-12
    den = q[keep].sum() * np.abs(w).sum()
    corr = float(np.clip((z[keep][:, tgt] * z[keep][:, src] * w).sum() / den, -1, 1)) if den > 1e-12 else 0.0
    out = {"scenarios": scen.tolist(), "scenario_mean": mean.tolist(), "scenario_variance": var.tolist(),
           "spatial_correlation": corr,
           "point_forecast_comparison": {"mean_absolute_delta": np.abs(mean - pf).mean(), "mean_variance": var.mean()},
           "metadata": {}}
    return json.dumps(out, separators=(",", ":"))


def numpy_task(name, d):
    return (lambda: numpy_flow(d)) if name == "flow" else (lambda: numpy_diffusion(d))


def worker(lib, name, repeats):
    d = data()
    f = (ostrel_task if lib == "ostrel" else numpy_task)(name, d)
    f()
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best}))


def run(lib, name, one_core, repeats):
    cmd = [sys.executable, __file__, "--worker", lib, name, "--repeats", str(repeats)]
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    env = dict(os.environ)
    if lib == "ostrel":
        # Only the input data touches BLAS there; its idle threads would spin
        # on the cores our pool uses.
        env["OPENBLAS_NUM_THREADS"] = "1"
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", nargs=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tasks", default=",".join(TASKS))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], args.repeats)
        return
    print(f"{'task':10s} {'cores':5s} {'ostrel ms':>10s} {'numpy ms':>10s} {'ratio':>7s}")
    for name in args.tasks.split(","):
        ours = {}
        for one_core in (True, False):
            best = {"ostrel": math.inf, "numpy": math.inf}
            for _ in range(args.rounds):  # interleaved rounds
                best["ostrel"] = min(best["ostrel"], run("ostrel", name, one_core, args.repeats))
                best["numpy"] = min(best["numpy"], run("numpy", name, one_core, args.repeats))
            ours[one_core] = best["ostrel"]
            print(f"{name:10s} {'1' if one_core else 'all':5s} {best['ostrel'] * 1e3:10.1f} {best['numpy'] * 1e3:10.1f} "
                  f"{best['ostrel'] / best['numpy']:7.2f}", flush=True)
        # How far our all-core run gains on our one-core run (the text is
        # written on the pool too).
        print(f"{name:10s} ostrel all/1 core {ours[False] / ours[True]:.2f} (load average "
              f"{os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
