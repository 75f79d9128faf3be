"""GraphSAGE training speed against a full-batch PyG model (two SAGEConv
layers, or --peer torch: the same layers in plain PyTorch with a sparse mean
matrix) of the same architecture, loss and optimiser.

    bench/.venv/bin/python bench/graphsage_bench.py [--build build-bench] [--repeats 5] [--peer pyg]

Graph: a stochastic block model of 100,000 nodes in 50 blocks with
1,000,000 directed edges (90 % inside a block) and 64 features (block
signal plus noise); encoder 64 -> [64, 32], 4 negatives per edge, SGD with
decay. Each measurement runs in its own process (one library per process),
rounds interleaved, the minimum of the repeats, on 1 core and on all cores,
for one epoch and for a 20-epoch fit. Our time covers graph building and
the fit; PyTorch's the sparse mean matrix and the fit.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TORCH_FIT = r"""
import sys, time, numpy as np, torch
tmp, epochs, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
torch.manual_seed(0)
n, d = 100000, 64
e = torch.from_numpy(np.fromfile(tmp + "/edges.u64", np.uint64).astype(np.int64).reshape(-1, 2))
x = torch.from_numpy(np.fromfile(tmp + "/features.f32", np.float32).reshape(n, d))
start = time.perf_counter()
src, dst = e[:, 0], e[:, 1]
# mean over the distinct out-neighbours and the node itself
loops = torch.arange(n)
pairs = torch.unique(torch.cat([src * n + dst, loops * n + loops]))
rows, cols = pairs // n, pairs % n
deg = torch.bincount(rows, minlength=n).float()
adj = torch.sparse_coo_tensor(torch.stack([rows, cols]), 1.0 / deg[rows], (n, n)).coalesce().to_sparse_csr()
widths = [d, 64, 32]
params = []
for a, b in zip(widths, widths[1:]):
    s = 0.1 / a ** 0.5
    params += [(torch.rand(a, b) * 2 - 1) * s, (torch.rand(a, b) * 2 - 1) * s, torch.zeros(b)]
for p in params:
    p.requires_grad_(True)
k, lr, l2 = 4, 0.05, 1e-5
c = 1.0 / (src.numel() * (k + 1))
for _ in range(epochs):
    h = x
    for i in range(0, len(params), 3):
        h = torch.relu(h @ params[i] + (adj @ h) @ params[i + 1] + params[i + 2])
    pos = (h[src] * h[dst]).sum(1)
    ns = src.repeat_interleave(k)
    nt = torch.randint(0, n, (ns.numel(),))
    neg = (h[ns] * h[nt]).sum(1)
    loss = c * (torch.nn.functional.softplus(-pos).sum() + torch.nn.functional.softplus(neg).sum())
    grads = torch.autograd.grad(loss, params)
    with torch.no_grad():
        for i, (p, g) in enumerate(zip(params, grads)):
            p -= lr * (g if i % 3 == 2 else l2 * p + g)
print(time.perf_counter() - start)
"""


PYG_FIT = r"""
import sys, time, numpy as np, torch
from torch_geometric.nn import SAGEConv
tmp, epochs, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
torch.manual_seed(0)
n, d = 100000, 64
e = torch.from_numpy(np.fromfile(tmp + "/edges.u64", np.uint64).astype(np.int64).reshape(-1, 2))
x = torch.from_numpy(np.fromfile(tmp + "/features.f32", np.float32).reshape(n, d))
start = time.perf_counter()
src, dst = e[:, 0], e[:, 1]
loops = torch.arange(n)
pairs = torch.unique(torch.cat([src * n + dst, loops * n + loops]))
edge_index = torch.stack([pairs % n, pairs // n])  # messages from the out-neighbour to the node
convs = [SAGEConv(64, 64, aggr="mean"), SAGEConv(64, 32, aggr="mean")]
params = [p for c in convs for p in c.parameters()]
k, lr, l2 = 4, 0.05, 1e-5
c = 1.0 / (src.numel() * (k + 1))
for _ in range(epochs):
    h = x
    for conv in convs:
        h = torch.relu(conv(h, edge_index))
    pos = (h[src] * h[dst]).sum(1)
    ns = src.repeat_interleave(k)
    nt = torch.randint(0, n, (ns.numel(),))
    neg = (h[ns] * h[nt]).sum(1)
    loss = c * (torch.nn.functional.softplus(-pos).sum() + torch.nn.functional.softplus(neg).sum())
    grads = torch.autograd.grad(loss, params)
    with torch.no_grad():
        for p, g in zip(params, grads):
            p -= lr * (g if p.dim() == 1 else l2 * p + g)
print(time.perf_counter() - start)
"""


def sbm(rs, n=100000, m=1000000, blocks=50, d=64):
    block = rs.integers(0, blocks, n)
    members = [np.flatnonzero(block == b) for b in range(blocks)]
    src = rs.integers(0, n, m)
    inside = rs.random(m) < 0.9
    dst = rs.integers(0, n, m)
    for b in range(blocks):
        sel = inside & (block[src] == b)
        dst[sel] = members[b][rs.integers(0, len(members[b]), sel.sum())]
    centers = rs.standard_normal((blocks, d))
    x = (centers[block] + rs.standard_normal((n, d))).astype(np.float32)
    return np.stack([src, dst], 1).astype(np.uint64), x


def ours(driver, tmp, epochs, threads):
    meta = dict(n=100000, input_dim=64, hidden_dims=[64, 32], epochs=epochs, negative_samples=4,
                seed=6491827049810084062, learning_rate=0.05, l2_regularization=1e-5, add_self_loop=True,
                relation_count=1)
    with open(os.path.join(tmp, "meta.json"), "w") as f:
        json.dump(meta, f)
    out = subprocess.run([driver, "fit_only", tmp, "1", str(threads)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["seconds"]


def peer(tmp, epochs, threads, which):
    out = subprocess.run([sys.executable, "-c", PYG_FIT if which == "pyg" else TORCH_FIT, tmp, str(epochs),
                          str(threads)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--epochs", type=int, nargs="*", default=[1, 20])
    ap.add_argument("--peer", choices=["torch", "pyg"], default="pyg")
    args = ap.parse_args()
    driver = os.path.join(args.build, "bench", "bench_graphsage_driver")
    rs = np.random.default_rng(11)
    edges, x = sbm(rs)
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        edges.tofile(os.path.join(tmp, "edges.u64"))
        x.tofile(os.path.join(tmp, "features.f32"))
        for epochs in args.epochs:
            for threads in (1, cores):
                a, b = [], []
                for _ in range(args.repeats):
                    a.append(ours(driver, tmp, epochs, threads))
                    b.append(peer(tmp, epochs, threads, args.peer))
                print(f"{epochs:2d} epoch(s), {threads} thread(s): ostrel {min(a):.2f} s, {args.peer} {min(b):.2f} s, "
                      f"ratio {min(a) / min(b):.2f}", flush=True)


if __name__ == "__main__":
    main()
