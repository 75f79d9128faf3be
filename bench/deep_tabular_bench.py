"""Speed of the deep tabular models against the libraries a user would
otherwise pick, each library in its own process, rounds interleaved, the
minimum of the rounds, on 1 core and on all cores:

  * event fit, 10,000 x 8 logistic rows, against the same per-sample
    PyTorch f64 loop (its time over 2 epochs scaled to the 240 epochs);
  * tanh scoring of 1,000,000 x 8 rows against NumPy in f32;
  * the softmax of 1,000,000 candidates in 100,000 decisions against
    scipy.special.softmax and a NumPy segment softmax;
  * constrained selection, text to text, against a pandas transcription.

    make build JOBS=3 && bench/setup
    bench/.venv/bin/python bench/deep_tabular_bench.py [--rounds 3]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from deep_tabular_common import (TMP, candidates, logistic_rows, pandas_select, run_driver, write_raw,
                                 write_text)

CORES = os.cpu_count()


# ---- peers, each run in a process of its own -------------------------------

def peer_torch_fit(data, threads):
    import torch

    torch.set_num_threads(threads)
    x, y = np.load(data["x"]), np.load(data["y"])
    f64 = torch.float64
    n, d = x.shape
    h = min(max(d, 2), 8)
    w1 = torch.tensor([[((((j + 1) * (k + 3)) % 7) - 3) * 0.03 for k in range(d)] for j in range(h)], dtype=f64)
    b1, w2 = torch.zeros(h, dtype=f64), torch.tensor([0.05 - 0.1 * (j % 2) for j in range(h)], dtype=f64)
    p = float(np.clip(y.mean(), 1e-6, 0.999999))
    b2 = torch.tensor(np.log(p / (1 - p)), dtype=f64)
    for t in (w1, b1, w2, b2):
        t.requires_grad_(True)
    v = torch.tensor(x - x.mean(axis=0), dtype=f64)
    tt = torch.tensor(y, dtype=f64)
    epochs = 2
    start = time.perf_counter()
    for _ in range(epochs):
        for r in range(n):
            out = b2 + w2 @ torch.tanh(w1 @ v[r] + b1)
            loss = torch.nn.functional.binary_cross_entropy_with_logits(out, tt[r])
            g = torch.autograd.grad(loss, (w1, b1, w2, b2))
            with torch.no_grad():
                w1 -= 0.05 * (1e-4 * w1 + g[0])
                b1 -= 0.05 * g[1]
                w2 -= 0.05 * (1e-4 * w2 + g[2])
                b2 -= 0.05 * g[3]
    return (time.perf_counter() - start) * 240 / epochs


def peer_numpy_scoring(data, threads):
    a = json.loads(open(data["artifact"]).read())
    x = np.fromfile(data["rows"], dtype=np.float64).reshape(-1, 8)
    start = time.perf_counter()
    v = (x - np.array(a["feature_means"])).astype(np.float32)
    w = np.array(a["hidden_weights"], dtype=np.float32).T
    act = np.tanh(v @ w + np.array(a["hidden_biases"], dtype=np.float32)).astype(np.float64)
    scores = act @ np.array(a["output_weights"]) + a["intercept"]
    elapsed = time.perf_counter() - start
    assert scores.shape[0] == x.shape[0]
    return elapsed


def peer_scipy_softmax(data, threads):
    from scipy.special import softmax

    logits = np.fromfile(data["logits"], dtype=np.float32).reshape(-1, 10)
    start = time.perf_counter()
    p = softmax(logits, axis=1)
    elapsed = time.perf_counter() - start
    assert p.shape == logits.shape
    return elapsed


def peer_numpy_segment_softmax(data, threads):
    logits = np.fromfile(data["logits"], dtype=np.float32)
    offsets = np.fromfile(data["offsets"], dtype=np.uint32)[:-1].astype(np.int64)
    start = time.perf_counter()
    sizes = np.diff(np.append(offsets, len(logits)))
    top = np.repeat(np.maximum.reduceat(logits, offsets), sizes)
    e = np.exp(logits - top)
    p = e / np.repeat(np.add.reduceat(e, offsets), sizes)
    elapsed = time.perf_counter() - start
    assert p.shape == logits.shape
    return elapsed


def peer_pandas_select(data, threads):
    text = open(data["candidates"]).read()
    start = time.perf_counter()
    rows = json.dumps(pandas_select(text, 0.5, 0.15))
    elapsed = time.perf_counter() - start
    assert rows
    return elapsed


PEERS = {f.__name__[5:]: f for f in (peer_torch_fit, peer_numpy_scoring, peer_scipy_softmax,
                                     peer_numpy_segment_softmax, peer_pandas_select)}


def run_peer(name, data, threads):
    env = dict(os.environ)
    for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(k, None)
    for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[k] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--peer", name, "--data", json.dumps(data),
                          "--threads", str(threads)], check=True, capture_output=True, text=True, env=env).stdout
    return float(out)


# ---- the comparisons ---------------------------------------------------------

def prepare():
    x, y = logistic_rows(10000, 8, 11)
    np.save(TMP / "x.npy", x)
    np.save(TMP / "y.npy", y)
    fit = {"features_json": json.dumps(x.tolist()), "labels": y.tolist()}
    _, artifact = run_driver("event_fit", fit)
    big, _ = logistic_rows(1_000_000, 8, 12)
    rows = write_raw("big.f64", big)
    rng = np.random.default_rng(13)
    logits = rng.normal(size=1_000_000).astype(np.float32)
    offsets = np.arange(0, 1_000_001, 10, dtype=np.uint32)
    cands = json.dumps(candidates(20000, 6, 14))
    return {
        "fit": (fit, {"x": str(TMP / "x.npy"), "y": str(TMP / "y.npy")}),
        "score": ({"artifact": artifact, "rows_file": rows, "n": 1_000_000, "d": 8},
                  {"artifact": write_text("artifact.json", artifact), "rows": rows}),
        "softmax": ({"logits_file": write_raw("logits.f32", logits), "offsets_file": write_raw("offsets.u32", offsets)},
                    {"logits": str(TMP / "logits.f32"), "offsets": str(TMP / "offsets.u32")}),
        "select": ({"candidates_file": write_text("cands.json", cands), "objective": "expected_value",
                    "constraints_json": json.dumps({"max_risk_score": 0.15}), "fallback": "best_effort",
                    "risk_aversion": 0.5}, {"candidates": str(TMP / "cands.json")}),
    }


COMPARISONS = [
    # (label, driver mode, input key, peers)
    ("event fit 10k x 8", "event_fit", "fit", ["torch_fit"]),
    ("scoring 1M x 8", "event_predict", "score", ["numpy_scoring"]),
    ("softmax 1M in 100k decisions", "softmax", "softmax", ["scipy_softmax", "numpy_segment_softmax"]),
    ("selection 120k candidates, text to text", "select", "select", ["pandas_select"]),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peer")
    parser.add_argument("--data")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--only", help="run the comparisons whose label contains this text")
    args = parser.parse_args()
    if args.peer:
        print(PEERS[args.peer](json.loads(args.data), args.threads))
        return
    inputs = prepare()
    for label, mode, key, peers in COMPARISONS:
        if args.only and args.only not in label:
            continue
        ours_input, peer_input = inputs[key]
        for threads in (1, CORES):
            best = {"ostrel": float("inf"), **{p: float("inf") for p in peers}}
            for _ in range(args.rounds):
                best["ostrel"] = min(best["ostrel"], run_driver(mode, ours_input, 1, threads)[0])
                for p in peers:
                    best[p] = min(best[p], run_peer(p, peer_input, threads))
            ratios = ", ".join(f"{p} {best[p]:.4f}s ({best[p] / best['ostrel']:.1f}x)" for p in peers)
            print(f"{label}, {threads} core(s): ostrel {best['ostrel']:.4f}s; {ratios}")


if __name__ == "__main__":
    main()
