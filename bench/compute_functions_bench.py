"""Speed of ostrel's compute functions against NumPy/scipy doing the same from the same Python lists.

Both sides start from Python lists and end with Python lists: ostrel converts
inside the call, the peer runs numpy.asarray -> operation -> .tolist(). Each
side runs in its own process (rounds interleaved, best of all runs), on one
core (taskset -c 0, one BLAS thread) and on all cores. Besides the ratio
ostrel / peer (below 1: ostrel faster) it prints the share of each call spent
converting: for the peer asarray plus tolist; for ostrel the input conversion,
timed by the same call with a refused backend (refused after conversion,
before any work).

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/compute_functions_bench.py
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np


def make_inputs(seed=7):
    rng = np.random.default_rng(seed)
    d = {}
    d["dense"] = (rng.standard_normal((4096, 256), dtype=np.float32).tolist(),
                  rng.standard_normal(256 * 256, dtype=np.float32).tolist(),
                  rng.standard_normal(256, dtype=np.float32).tolist())
    d["affine"] = (rng.standard_normal((100_000, 16)).tolist(), rng.standard_normal(16).tolist(),
                   rng.standard_normal(16).tolist(), rng.standard_normal(100_000).tolist())
    d["pair_scores"] = (rng.standard_normal((10_000, 64), dtype=np.float32).tolist(),
                        [tuple(p) for p in rng.integers(0, 10_000, size=(200_000, 2)).tolist()])
    d["pairwise"] = (rng.standard_normal((1000, 32), dtype=np.float32).tolist(),
                     rng.standard_normal((1000, 32), dtype=np.float32).tolist())
    nodes, edges = 100_000, 1_000_000
    rows = np.sort(rng.integers(0, nodes, edges))
    indptr = np.zeros(nodes + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=nodes), out=indptr[1:])
    indices = rng.integers(0, nodes, edges)
    weights = rng.random(edges, dtype=np.float32)
    d["csr"] = (indptr.tolist(), indices.tolist(), weights.tolist(),
                rng.standard_normal(nodes, dtype=np.float32).tolist(),
                rng.standard_normal(nodes, dtype=np.float32).tolist())
    d["softmax"] = (indptr.tolist(), rng.standard_normal(edges, dtype=np.float32).tolist(),
                    rng.standard_normal(edges, dtype=np.float32).tolist())
    p, m, v, g = (rng.standard_normal(1_000_000, dtype=np.float32) for _ in range(4))
    d["adamw"] = (p.tolist(), m.tolist(), np.abs(v).tolist(), g.tolist())
    d["layer_norm"] = (rng.standard_normal(4096 * 256, dtype=np.float32).tolist(),
                       rng.standard_normal(256, dtype=np.float32).tolist(),
                       rng.standard_normal(256, dtype=np.float32).tolist())
    d["smooth"] = (indptr.tolist(), indices.tolist(), (weights.astype(np.float64) + 0.1).tolist(),
                   rng.standard_normal(nodes).tolist())
    d["mlp"] = (rng.standard_normal((1000, 8), dtype=np.float32).tolist(),
                rng.standard_normal(1000, dtype=np.float32).tolist(),
                (rng.standard_normal(16 * 8 + 33, dtype=np.float32) * 0.3).tolist())
    return d


def ostrel_cases(d):
    import ostrel._native as n
    dense, aff, pairs, pw, csr, sm, adam, ln, smooth, mlp = (d[k] for k in (
        "dense", "affine", "pair_scores", "pairwise", "csr", "softmax", "adamw", "layer_norm", "smooth", "mlp"))
    # Each case: (call with the default backend, call with a backend refused after conversion or None).
    return {
        "dense 4096x256->256": lambda b: n.accelerator_dense_layer_value(*dense, backend=b),
        "affine 100k x16": lambda b: n.accelerator_affine_scores_value(*aff, backend=b),
        "pair scores 10k x64, 200k pairs": lambda b: n.accelerator_pair_sigmoid_scores_value(*pairs, backend=b),
        "pairwise distances 1000x1000x32": lambda b: n.accelerator_pairwise_squared_distances_value(*pw, backend=b),
        "csr diffusion 1e5 nodes 1e6 edges": lambda b: n.accelerator_csr_diffusion_value(*csr[:4], 1, backend=b),
        "csr diffusion backward": lambda b: n.accelerator_csr_diffusion_backward_value(*csr, 1, backend=b),
        "csr row softmax 1e6 edges": lambda b: n.accelerator_csr_row_softmax_value(*sm[:2], backend=b),
        "csr row softmax backward": lambda b: n.accelerator_csr_row_softmax_backward_value(*sm, backend=b),
        "adamw 1e6": lambda b: n.accelerator_adamw_step_value(*adam, 5, 1e-3, 1e-2, backend=b),
        "layer norm 4096x256": lambda b: n.accelerator_layer_norm_value(*ln, 4096, 256, backend=b),
        "graph smooth 1e5/1e6, 10 sweeps": lambda b: n.accelerator_graph_smooth_value(*smooth, 0.5, 10, backend=b),
        "tanh-MLP 1000x8, h16, 5 epochs": lambda b: n.accelerator_train_tanh_mlp_value(
            mlp[0], mlp[1], 16, 5, 0.01, mlp[2], backend=b),
    }


def peer_cases(d):
    import scipy.sparse as sp
    from scipy.spatial.distance import cdist
    dense, aff, pairs, pw, csr, sm, adam, ln, smooth, mlp = (d[k] for k in (
        "dense", "affine", "pair_scores", "pairwise", "csr", "softmax", "adamw", "layer_norm", "smooth", "mlp"))
    f32 = np.float32

    def dense_op(x, w, b):
        return x @ w.reshape(x.shape[1], -1) + b

    def affine_op(x, m, w, c):
        return (x - m) @ w + c

    def pair_op(e, p):
        e = e.astype(np.float64)
        return 1.0 / (1.0 + np.exp(-np.einsum("ij,ij->i", e[p[:, 0]], e[p[:, 1]])))

    def pairwise_op(a, b):
        return cdist(a, b, "sqeuclidean").astype(f32)

    nodes = len(csr[0]) - 1

    def diffusion_op(ip, ix, w, v):
        return sp.csr_matrix((w, ix, ip), shape=(nodes, nodes)) @ v

    def diffusion_back_op(ip, ix, w, v, g):
        a = sp.csr_matrix((w, ix, ip), shape=(nodes, nodes))
        rows = np.repeat(np.arange(nodes), np.diff(ip))
        return a.T @ g, g[rows] * v[ix]

    def softmax_op(ip, x):
        rows = np.repeat(np.arange(nodes), np.diff(ip))
        mx = np.full(nodes, -np.inf, dtype=f32)
        np.maximum.at(mx, rows, x)
        z = np.exp(x - mx[rows])
        return z / np.bincount(rows, z, minlength=nodes).astype(f32)[rows]

    def softmax_back_op(ip, y, g):
        rows = np.repeat(np.arange(nodes), np.diff(ip))
        return y * (g - np.bincount(rows, y * g, minlength=nodes).astype(f32)[rows])

    def adamw_op(p, m, v, g):
        g = g + f32(1e-2) * p
        m = f32(0.9) * m + f32(0.1) * g
        v = f32(0.999) * v + f32(0.001) * g * g
        return p - f32(1e-3) * (m / f32(1 - 0.9 ** 5)) / (np.sqrt(v / f32(1 - 0.999 ** 5)) + f32(1e-8)), m, v

    def layer_norm_op(x, gm, bt):
        x = x.reshape(4096, 256)
        mu = x.mean(1, keepdims=True)
        return ((x - mu) / np.sqrt(x.var(1, keepdims=True) + f32(1e-5)) * gm + bt).ravel()

    def smooth_op(ip, ix, w, y):
        a = sp.csr_matrix((w, ix, ip), shape=(nodes, nodes))
        deg = np.asarray(a.sum(axis=1)).ravel()
        x = y
        for _ in range(10):
            x = np.where(deg > 0, (0.5 * (a @ x) + y) / (0.5 * deg + 1.0), y)
        return x

    def mlp_op(x, t, p):
        p = p.copy()
        h, w = 16, 8
        lr = f32(0.01)
        for _ in range(5):
            for s in range(len(x)):
                W1, b1, w2 = p[:h * w].reshape(h, w), p[h * w:h * w + h], p[h * w + h:h * w + 2 * h]
                a = np.tanh(W1 @ x[s] + b1)
                e = f32(2) * (p[-1] + a @ w2 - t[s])
                delta = (1 - a * a) * e * w2 * lr
                p[-1] -= lr * e
                p[h * w + h:h * w + 2 * h] = w2 - lr * e * a
                p[h * w:h * w + h] = b1 - delta
                p[:h * w] = (W1 - np.outer(delta, x[s])).ravel()
        return p

    def tolist(r):
        return tuple(x.tolist() for x in r) if isinstance(r, tuple) else r.tolist()

    workloads = {
        "dense 4096x256->256": (dense_op, dense, (f32, f32, f32)),
        "affine 100k x16": (affine_op, aff, (None,) * 4),
        "pair scores 10k x64, 200k pairs": (pair_op, pairs, (f32, np.int64)),
        "pairwise distances 1000x1000x32": (pairwise_op, pw, (f32, f32)),
        "csr diffusion 1e5 nodes 1e6 edges": (diffusion_op, csr[:4], (np.int64, np.int64, f32, f32)),
        "csr diffusion backward": (diffusion_back_op, csr, (np.int64, np.int64, f32, f32, f32)),
        "csr row softmax 1e6 edges": (softmax_op, sm[:2], (np.int64, f32)),
        "csr row softmax backward": (softmax_back_op, sm, (np.int64, f32, f32)),
        "adamw 1e6": (adamw_op, adam, (f32,) * 4),
        "layer norm 4096x256": (layer_norm_op, ln, (f32, f32, f32)),
        "graph smooth 1e5/1e6, 10 sweeps": (smooth_op, smooth, (np.int64, np.int64, None, None)),
        "tanh-MLP 1000x8, h16, 5 epochs": (mlp_op, mlp, (f32, f32, f32)),
    }
    cases = {}
    for name, (op, lists, dtypes) in workloads.items():
        def run(mode, op=op, lists=lists, dtypes=dtypes):
            arrays = [np.asarray(x, dtype=t) for x, t in zip(lists, dtypes)]
            if mode == "in":
                return None
            return tolist(op(*arrays)) if mode == "all" else op(*arrays)
        cases[name] = run
    return cases


def best(fn, repeats):
    t = math.inf
    for _ in range(repeats):
        s = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - s)
    return t * 1000.0


def worker(side, repeats):
    d = make_inputs()
    out = {}
    if side == "ostrel":
        for name, call in ostrel_cases(d).items():
            total = best(lambda: call(None), repeats)

            def refused():
                try:
                    call("metal")
                except ValueError:
                    pass
            out[name] = {"total": total, "convert_in": best(refused, repeats)}
    else:
        for name, run in peer_cases(d).items():
            total = best(lambda: run("all"), repeats)
            compute_in = best(lambda: run("op"), repeats)
            convert_in = best(lambda: run("in"), repeats)
            out[name] = {"total": total, "convert": convert_in + max(0.0, total - compute_in)}
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", choices=["ostrel", "peer"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cores", default="1,all")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.repeats)
        return
    for cores in args.cores.split(","):
        env = dict(os.environ)
        prefix = []
        if cores != "all":
            prefix = ["taskset", "-c", ",".join(str(i) for i in range(int(cores)))]
            for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
                env[var] = cores
        results = {"ostrel": {}, "peer": {}}
        for _ in range(args.rounds):
            for side in ("ostrel", "peer"):
                run = subprocess.run(prefix + [sys.executable, __file__, "--worker", side, "--repeats",
                                               str(args.repeats)], capture_output=True, text=True, env=env)
                if run.returncode != 0:
                    sys.exit(run.stderr)
                for name, t in json.loads(run.stdout).items():
                    prev = results[side].get(name)
                    results[side][name] = t if prev is None else {k: min(v, prev[k]) for k, v in t.items()}
        print(f"\n== {cores} core(s): times in ms, best of {args.rounds} rounds x {args.repeats} runs ==")
        print(f"{'function':36s} {'ostrel':>9s} {'peer':>9s} {'ratio':>6s} {'ostrel in-conv':>15s} {'peer conv':>10s}")
        for name, o in results["ostrel"].items():
            p = results["peer"][name]
            print(f"{name:36s} {o['total']:9.1f} {p['total']:9.1f} {o['total'] / p['total']:6.2f} "
                  f"{100 * o['convert_in'] / o['total']:14.0f}% {100 * p['convert'] / p['total']:9.0f}%")


if __name__ == "__main__":
    main()
