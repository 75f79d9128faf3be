"""Speed of the pair, entity and field forecasters against the library a
user would otherwise pick, each library in its own process, rounds
interleaved, the minimum of the rounds, on 1 core and on all cores:

  * pair-network training (20,000 rows, 2,000 sources and targets, 4
    features, 50 epochs) against the same per-sample loop in PyTorch on the
    CPU (its time over one epoch scaled to 50);
  * shrinkage effects on 1,000,000 rows against a pandas groupby
    transcription;
  * the temporal entity fit (2,000 entities, 400 steps, L = 12, H = 7)
    against NumPy (vectorised features, einsum Gram matrices, batched
    numpy.linalg.solve);
  * the graph operator (100,000 nodes, 1,000,000 edges, 24 rows) against
    scipy.sparse.

    make bench JOBS=3 && bench/setup
    bench/.venv/bin/python bench/deep_forecasters_bench.py [--rounds 3] [--only NAME]
"""

import argparse
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / os.environ.get("OSTREL_BUILD", "build") / "bench" / "bench_deep_forecasters_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_forecasters_bench_"))
CORES = os.cpu_count()


# ---- data -------------------------------------------------------------------

def pair_rows(n, ids, width, seed):
    rng = np.random.default_rng(seed)
    s, t = rng.integers(ids, size=n), rng.integers(ids, size=n)
    x = rng.normal(size=(n, width))
    y = 0.001 * (s % 97) - 0.002 * (t % 53) + x @ np.linspace(0.5, -0.5, width) + rng.normal(0, 0.3, n)
    return s, t, x, y


def rows_text(s, t, x, y):
    return json.dumps([{"source_id": f"s{a}", "target_id": f"t{b}", "features": xi.tolist(), "target": float(yi)}
                       for a, b, xi, yi in zip(s, t, x, y)])


# ---- peers, each run in a process of its own --------------------------------

def peer_torch_pair(path, threads):
    import torch

    torch.set_num_threads(threads)
    d = np.load(path)
    s, t, x, y = d["s"], d["t"], d["x"], d["y"]
    e, h, b, w = 4, 12, 64, x.shape[1]
    f64 = torch.float64
    smap, tmap = {}, {}
    si = np.array([smap.setdefault(v, len(smap) + 1) for v in s])
    ti = np.array([tmap.setdefault(v, len(tmap) + 1) for v in t])
    bucket = (si * 31 + ti) % (b - 1) + 1
    params = {
        "S": torch.randn(len(smap) + 1, e, dtype=f64) * 0.05, "T": torch.randn(len(tmap) + 1, e, dtype=f64) * 0.05,
        "B": torch.randn(b, e, dtype=f64) * 0.05, "P": torch.randn(w, e, dtype=f64) * 0.05,
        "W": torch.randn(h, 6 * e, dtype=f64) * 0.05, "hb": torch.zeros(h, dtype=f64),
        "ow": torch.randn(h, dtype=f64) * 0.05, "bias": torch.tensor(float(y.mean()), dtype=f64)}
    for p in params.values():
        p.requires_grad_(True)
    opt = torch.optim.AdamW(list(params.values()), lr=0.018, weight_decay=0.0001)
    xc = torch.tensor(x - x.mean(axis=0), dtype=f64)
    yt = torch.tensor(y, dtype=f64)
    n = len(y)
    start = time.perf_counter()
    for r in np.random.default_rng(0).permutation(n):
        sv, tv, bv = params["S"][si[r]], params["T"][ti[r]], params["B"][bucket[r]]
        z = torch.cat([sv, tv, bv, sv - tv, sv * tv, xc[r] @ params["P"]])
        out = params["bias"] + params["ow"] @ torch.tanh(params["W"] @ z + params["hb"])
        loss = (out - yt[r]) ** 2
        opt.zero_grad()
        loss.backward()
        opt.step()
    return (time.perf_counter() - start) * 50  # one epoch, scaled to 50


def peer_pandas_shrinkage(path, threads):
    import pandas as pd

    d = np.load(path)
    start = time.perf_counter()
    df = pd.DataFrame({"s": d["s"], "t": d["t"], "y": d["y"]})
    x = d["x"]
    m = df["y"].mean()
    df["d"] = df["y"] - m
    df["pair"] = df["s"].astype(np.int64) * 1_000_003 + df["t"]
    eff = {}
    for key, pseudo in (("pair", 2.0), ("s", 4.0), ("t", 4.0)):
        g = df.groupby(key)["d"].agg(["sum", "count"])
        eff[key] = df[key].map(g["sum"] / (g["count"] + pseudo)).to_numpy()
    r = df["y"].to_numpy() - m - eff["pair"] - eff["s"] - eff["t"]
    xc = x - x.mean(axis=0)
    rc = r - r.mean()
    sxx = (xc * xc).sum(axis=0)
    weights = np.where(sxx > 0, (xc * rc[:, None]).sum(axis=0) / (sxx + 1e-9), 0.0)
    return time.perf_counter() - start


def peer_numpy_temporal(path, threads):
    d = np.load(path)
    panel, q, k = d["panel"], d["q"], d["k"]
    l, h = 12, 7
    start = time.perf_counter()
    t_count, e_count = panel.shape
    n = t_count - l - h + 1
    win = np.lib.stride_tricks.sliding_window_view(panel, l, axis=0)[:n]  # n, E, L
    means = panel.mean(axis=1)
    mwin = np.lib.stride_tricks.sliding_window_view(means, l)[:n]  # n, L

    def pool(v, qh, kh):
        z = np.tanh(qh * v + kh)
        w = np.exp(z - z.max(axis=-1, keepdims=True))
        w /= np.maximum(w.sum(axis=-1, keepdims=True), 1e-12)
        return (w * v).sum(axis=-1)
    feats = [win[:, :, -1], np.repeat(mwin[:, -1:], e_count, axis=1), np.ones((n, e_count))]
    for hh in range(q.shape[0]):
        feats += [pool(win, q[hh], k[hh]), np.repeat(pool(mwin, q[hh], k[hh])[:, None], e_count, axis=1)]
    x = np.stack(feats, axis=-1).transpose(1, 0, 2)  # E, n, F
    g = np.einsum("enf,eng->efg", x, x) + 1e-4 * np.eye(x.shape[-1])
    y = np.stack([panel[l + s: l + s + n] for s in range(h)], axis=-1).transpose(1, 0, 2)  # E, n, H
    b = np.einsum("enf,enh->efh", x, y)
    np.linalg.solve(g, b)
    return time.perf_counter() - start


def peer_scipy_operator(path, threads):
    import scipy.sparse as sp

    d = np.load(path)
    field, coords, src, dst, w = d["field"], d["coords"], d["src"], d["dst"], d["w"]
    start = time.perf_counter()
    n = field.shape[1]
    adj = sp.csr_matrix((w, (dst, src)), shape=(n, n))
    denom = np.maximum(1.0 + np.bincount(dst, weights=np.abs(w), minlength=n), 1.0)
    diffused = (field + (adj @ field.T).T) / denom
    g = (np.sin(2 * math.pi * coords[:, 0]) + 0.25 * np.cos(2 * math.pi * coords[:, 1])) * 0.5
    prev = np.vstack([field[:1], field[:-1]])
    future = ((field + (field - prev)) * 0.7 + diffused * 0.3) + g
    np.abs(future - diffused) + 1e-9
    return time.perf_counter() - start


PEERS = {"torch_pair": peer_torch_pair, "pandas_shrinkage": peer_pandas_shrinkage,
         "numpy_temporal": peer_numpy_temporal, "scipy_operator": peer_scipy_operator}


# ---- runners --------------------------------------------------------------------

def pinned(cmd, threads):
    if threads == 1 and shutil.which("taskset"):
        return ["taskset", "-c", "0"] + cmd
    return cmd


def run_ours(mode, input_path, threads):
    out = subprocess.run(pinned([str(DRIVER), mode, str(input_path), "1", str(threads)], threads), check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["seconds"]


def run_peer(name, data_path, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    out = subprocess.run(pinned([sys.executable, __file__, "--peer", name, str(data_path), str(threads)], threads),
                         check=True, capture_output=True, text=True, env=env).stdout
    return float(out.strip().splitlines()[-1])


def prepare(only):
    cases = {}
    want = lambda label: only is None or only in label
    if want("pair network"):
        prepare_pair(cases)
    if want("shrinkage"):
        prepare_shrinkage(cases)
    if want("temporal"):
        prepare_temporal(cases)
    if want("operator"):
        prepare_operator(cases)
    return cases


def prepare_pair(cases):
    s, t, x, y = pair_rows(20_000, 2_000, 4, 1)
    np.savez(TMP / "pair.npz", s=s, t=t, x=x, y=y)
    (TMP / "pair.json").write_text(json.dumps({"rows": rows_text(s, t, x, y), "backend": "cpu", "options": json.dumps(
        {"architecture": "pair_embedding_mlp", "epochs": 50})}))
    cases["pair network, 20k rows x 50 epochs"] = ("pair_fit", TMP / "pair.json", "torch_pair", TMP / "pair.npz")


def prepare_shrinkage(cases):

    s, t, x, y = pair_rows(1_000_000, 2_000, 4, 2)
    np.savez(TMP / "shrink.npz", s=s, t=t, x=x, y=y)
    (TMP / "shrink.json").write_text(json.dumps({"rows": rows_text(s, t, x, y), "backend": "cpu", "options": None}))
    cases["shrinkage effects, 1M rows"] = ("pair_fit", TMP / "shrink.json", "pandas_shrinkage", TMP / "shrink.npz")


def prepare_temporal(cases):
    rng = np.random.default_rng(3)
    panel = np.cumsum(rng.normal(size=(400, 2_000)), axis=0) * 0.1
    state_q, state_k = 1714088598283188665, 7640891576956012809

    def init(rows, cols, state, scale):
        out = np.zeros((rows, cols))
        for r in range(rows):
            for c in range(cols):
                state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
                out[r, c] = (2.0 * ((state >> 11) * 2.0**-53) - 1.0) * scale
        return out
    np.savez(TMP / "temporal.npz", panel=panel, q=init(6, 12, state_q, 1 / math.sqrt(12)),
             k=init(6, 12, state_k, 1 / math.sqrt(12)))
    (TMP / "temporal.json").write_text(json.dumps({"panel": panel.tolist(), "lookback": 12, "horizon": 7,
                                                   "backend": "cpu"}))
    cases["temporal entity fit, 2000 x 400"] = ("temporal_fit", TMP / "temporal.json", "numpy_temporal",
                                                TMP / "temporal.npz")


def prepare_operator(cases):
    rng = np.random.default_rng(4)
    n, m = 100_000, 1_000_000
    field = rng.normal(size=(24, n))
    coords = rng.uniform(size=(n, 2))
    src, dst, w = rng.integers(n, size=m), rng.integers(n, size=m), rng.normal(size=m)
    np.savez(TMP / "operator.npz", field=field, coords=coords, src=src, dst=dst, w=w)
    (TMP / "operator.json").write_text(json.dumps({
        "field": field.tolist(), "coordinates": coords.tolist(),
        "edges": np.c_[src, dst, w].tolist(), "exogenous": [], "smoothing": 0.3, "coordinate_scale": 0.5,
        "backend": None, "checksum": True}))
    cases["graph operator, 100k nodes, 1M edges, 24 rows"] = ("operator", TMP / "operator.json", "scipy_operator",
                                                              TMP / "operator.npz")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default=None)
    ap.add_argument("--peer", nargs=3)
    args = ap.parse_args()
    if args.peer:
        name, path, threads = args.peer
        print(PEERS[name](path, int(threads)))
        return
    cases = prepare(args.only)
    for threads in (1, CORES):
        for label, (mode, ours_input, peer, peer_input) in cases.items():
            if args.only and args.only not in label:
                continue
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(run_ours(mode, ours_input, threads))
                theirs.append(run_peer(peer, peer_input, threads))
            o, t = min(ours), min(theirs)
            print(f"{threads:>2} core(s)  {label:<46} ours {o:8.3f} s   {peer:<16} {t:8.3f} s   ratio {t / o:6.2f}x",
                  flush=True)


if __name__ == "__main__":
    main()
