"""Cross-checks of the GraphSAGE encoders against NumPy and PyTorch.

    bench/.venv/bin/python bench/graphsage_check.py [--build build]

1. Initial weights: bit for bit against a NumPy transcription of the seeded
   SplitMix64 initialisation.
2. Forward (16 -> [32, 16], 2,000 nodes, 20,000 edges with repeats and self
   pairs): against a hand-built PyTorch layer with the same weights and
   against PyG's SAGEConv(aggr="mean") with lin_l.weight = neigh_weight^T,
   lin_r.weight = self_weight^T over the edges reversed, deduplicated, with
   self loops (relative 1e-5).
3. Training, 1 and 5 epochs: against PyTorch autograd on
   c * (sum softplus(-s+) + sum softplus(s-)) with the same negatives (drawn
   here from the same stream) and SGD with decay on the weights
   (relative 1e-5 and 1e-4 on the weights; a rate of 5, so that the step
   itself, compared too, stands above the f32 resolution of the weights).
4. Heterogeneous layer (3 relations): against a hand-built relational layer
   and PyG's RGCNConv(aggr="mean") with weight[r] = relation_weights[r] and
   root = self_weight (relative 1e-5).

Every run of the encoders goes through bench_graphsage_driver in its own
process (make bench-build).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import warnings

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MASK = (1 << 64) - 1
warnings.filterwarnings("ignore", message="Sparse invariant checks")
GOLDEN = 0x9E3779B97F4A7C15


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + GOLDEN) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def f32(x):
    return np.float32(x)


def initial_weights(seed, widths):
    rng = SplitMix64(seed)
    layers = []
    for a, b in zip(widths, widths[1:]):
        s = f32(1.0) / np.sqrt(f32(a))
        selfw = np.empty(a * b, np.float32)
        neigh = np.empty(a * b, np.float32)
        for i in range(a * b):
            for target in (selfw, neigh):
                w = f32(float(rng.next())) * f32(2.0 ** -64)
                w = (w * f32(2.0) - f32(1.0)) * s
                target[i] = w * f32(0.1)
        layers.append((selfw.reshape(a, b), neigh.reshape(a, b)))
    return layers


def run(driver, mode, meta, edges, features, tmp):
    with open(os.path.join(tmp, "meta.json"), "w") as f:
        json.dump(meta, f)
    np.asarray(edges, np.uint64).tofile(os.path.join(tmp, "edges.u64"))
    np.asarray(features, np.float32).tofile(os.path.join(tmp, "features.f32"))
    subprocess.run([driver, mode, tmp, "1", "1"], check=True, stdout=subprocess.DEVNULL)


def read_artifact(tmp):
    with open(os.path.join(tmp, "artifact.json")) as f:
        return json.load(f)["model"]


def lists_of(n, edges, self_loops):
    lists = [set() for _ in range(n)]
    for s, t in edges:
        lists[s].add(t)
    if self_loops:
        for v in range(n):
            lists[v].add(v)
    return [sorted(l) for l in lists]


def mean_matrix(n, lists):
    rows, cols, vals = [], [], []
    for v, l in enumerate(lists):
        for u in l:
            rows.append(v)
            cols.append(u)
            vals.append(1.0 / len(l))
    idx = torch.tensor([rows, cols], dtype=torch.long)
    return torch.sparse_coo_tensor(idx, torch.tensor(vals, dtype=torch.float64), (n, n)).coalesce()


def torch_forward(x, layers, means):
    h = x
    for layer in layers:
        selfw, neigh, bias = layer
        agg = sum(torch.sparse.mm(m, h) @ w for m, w in zip(means, neigh))
        h = torch.relu(h @ selfw + agg + bias)
    return h


def negatives_for(n, edges, k, rng):
    targets = [set() for _ in range(n)]
    for s, t in edges:
        targets[s].add(t)
    out = []
    for s, _ in edges:
        neg = []
        if k > 0 and len(targets[s]) < n:
            for _ in range(k):
                found = None
                for _ in range(32):
                    m = int(math.fmod(float(rng.next()), float(n)))
                    if not targets[s] or m not in targets[s]:
                        found = m
                        break
                if found is None:
                    found = next(i for i in range(n) if i not in targets[s])
                neg.append(found)
        out.append(neg)
    return out


def rel(a, b):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return float(np.max(np.abs(a - b)) / max(1e-12, np.max(np.abs(b))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    driver = os.path.join(args.build, "bench", "bench_graphsage_driver")
    torch.set_default_dtype(torch.float64)
    rs = np.random.default_rng(5)
    n, d_in, hidden = 2000, 16, [32, 16]
    edges = [(int(a), int(b)) for a, b in zip(rs.integers(0, n, 19000), rs.integers(0, n, 19000))]
    edges += edges[:500] + [(i, i) for i in range(0, n, 4)]
    edges = edges[:20000]
    x = rs.standard_normal((n, d_in)).astype(np.float32)
    seed = 6491827049810084062
    meta = dict(n=n, input_dim=d_in, hidden_dims=hidden, epochs=0, negative_samples=4, seed=seed,
                learning_rate=0.05, l2_regularization=1e-5, add_self_loop=True, relation_count=1)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        # 1. initial weights
        run(driver, "init", meta, edges, x, tmp)
        model = read_artifact(tmp)
        expected = initial_weights(seed, [d_in] + hidden)
        exact = all(
            np.array_equal(np.asarray(l["self_weight"], np.float32).reshape(s.shape), s)
            and np.array_equal(np.asarray(l["neigh_weight"], np.float32).reshape(s.shape), nw)
            for l, (s, nw) in zip(model["layers"], expected))
        print(f"initial weights bit-exact: {exact}")
        failures += not exact

        # 2. forward
        lists = lists_of(n, edges, True)
        means = [mean_matrix(n, lists)]
        layers = [(torch.tensor(s, dtype=torch.float64), [torch.tensor(nw, dtype=torch.float64)],
                   torch.zeros(s.shape[1])) for s, nw in expected]
        run(driver, "forward", meta, edges, x, tmp)
        ours = np.fromfile(os.path.join(tmp, "out.f32"), np.float32).reshape(n, hidden[-1])
        ref = torch_forward(torch.tensor(x, dtype=torch.float64), layers, means).numpy()
        r = rel(ours, ref)
        print(f"forward vs PyTorch layer: relative {r:.2e}")
        failures += r > 1e-5
        from torch_geometric.nn import RGCNConv, SAGEConv
        pairs = sorted({(t, s_) for s_, l in enumerate(lists) for t in l})  # message t -> s_
        edge_index = torch.tensor(pairs, dtype=torch.long).t()
        h = torch.tensor(x, dtype=torch.float64)
        with torch.no_grad():
            for s_w, n_w in expected:
                conv = SAGEConv(s_w.shape[0], s_w.shape[1], aggr="mean").double()
                conv.lin_l.weight.copy_(torch.tensor(n_w.T, dtype=torch.float64))
                conv.lin_l.bias.zero_()
                conv.lin_r.weight.copy_(torch.tensor(s_w.T, dtype=torch.float64))
                h = torch.relu(conv(h, edge_index))
        r = rel(ours, h.numpy())
        print(f"forward vs PyG SAGEConv: relative {r:.2e}")
        failures += r > 1e-5

        # 3. training
        for epochs, tol in ((1, 1e-5), (5, 1e-4)):
            # A large rate, so that the step stands well above the f32
            # resolution of the weights.
            lr = 5.0
            meta_fit = dict(meta, epochs=epochs, learning_rate=lr)
            run(driver, "fit", meta_fit, edges, x, tmp)
            fitted = read_artifact(tmp)
            params = []
            for s, nw in expected:
                params.append((torch.tensor(s, dtype=torch.float64, requires_grad=True),
                               torch.tensor(nw, dtype=torch.float64, requires_grad=True),
                               torch.zeros(s.shape[1], requires_grad=True)))
            rng = SplitMix64(seed)
            k = meta["negative_samples"]
            c = 1.0 / (len(edges) * (k + 1))
            src = torch.tensor([e[0] for e in edges])
            dst = torch.tensor([e[1] for e in edges])
            xt = torch.tensor(x, dtype=torch.float64)
            for _ in range(epochs):
                negs = negatives_for(n, edges, k, rng)
                ns = torch.tensor([e[0] for e, ng in zip(edges, negs) for _ in ng])
                nt = torch.tensor([m for ng in negs for m in ng])
                z = torch_forward(xt, [(a, [b], bb) for a, b, bb in params], means)
                pos = (z[src] * z[dst]).sum(1)
                neg = (z[ns] * z[nt]).sum(1)
                loss = c * (torch.nn.functional.softplus(-pos).sum() + torch.nn.functional.softplus(neg).sum())
                grads = torch.autograd.grad(loss, [p for layer in params for p in layer])
                with torch.no_grad():
                    flat = [p for layer in params for p in layer]
                    for i, (p, g) in enumerate(zip(flat, grads)):
                        if i % 3 == 2:
                            p -= lr * g
                        else:
                            p -= lr * (1e-5 * p + g)
            worst = step = 0.0
            for l, (a, b, bb), (s0, n0) in zip(fitted["layers"], params, expected):
                ours_s = np.asarray(l["self_weight"]).reshape(a.shape)
                ours_n = np.asarray(l["neigh_weight"]).reshape(b.shape)
                worst = max(worst, rel(ours_s, a.detach().numpy()), rel(ours_n, b.detach().numpy()))
                # The training step itself (weights minus their start), which
                # is small beside the weights.
                step = max(step, rel(ours_s - s0, a.detach().numpy() - s0), rel(ours_n - n0, b.detach().numpy() - n0))
            print(f"{epochs} epoch(s) vs autograd: weights relative {worst:.2e}, their change relative {step:.2e}")
            failures += worst > tol

        # 4. heterogeneous layer
        R = 3
        typed = [(s, t, (s + t) % R) for s, t in edges]
        meta_h = dict(meta, hidden_dims=[12], relation_count=R)
        run(driver, "hetero_forward", meta_h, [w for e in typed for w in e], x, tmp)
        model = read_artifact(tmp)
        layer = model["layers"][0]
        ours = np.fromfile(os.path.join(tmp, "out.f32"), np.float32).reshape(n, 12)
        rel_means = []
        for r_ in range(R):
            rl = lists_of(n, [(s, t) for s, t, rr in typed if rr == r_], False)
            rel_means.append(mean_matrix(n, rl))
        w_self = torch.tensor(np.asarray(layer["self_weight"]).reshape(d_in, 12))
        w_rel = [torch.tensor(np.asarray(m).reshape(d_in, 12)) for m in layer["relation_weights"]]
        ref = torch_forward(torch.tensor(x, dtype=torch.float64), [(w_self, w_rel, torch.zeros(12))], rel_means).numpy()
        r = rel(ours, ref)
        print(f"heterogeneous layer vs relational PyTorch layer: relative {r:.2e}")
        failures += r > 1e-5
        triples = sorted({(t, s_, rr) for s_, t, rr in typed})
        edge_index = torch.tensor([[a for a, _, _ in triples], [b for _, b, _ in triples]], dtype=torch.long)
        edge_type = torch.tensor([rr for _, _, rr in triples], dtype=torch.long)
        with torch.no_grad():
            conv = RGCNConv(d_in, 12, R, aggr="mean").double()
            conv.weight.copy_(torch.stack(w_rel))
            conv.root.copy_(w_self)
            conv.bias.zero_()
            out = torch.relu(conv(torch.tensor(x, dtype=torch.float64), edge_index, edge_type))
        r = rel(ours, out.numpy())
        print(f"heterogeneous layer vs PyG RGCNConv: relative {r:.2e}")
        failures += r > 1e-5
    print("graphsage_check:", "all passed" if failures == 0 else f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
