"""Cross-checks the graph transformer's scalar tape against PyTorch autograd.

Runs build/bench/bench_graph_tape_driver check and compares, in float64:
- random expression graphs over every node kind (replayed node by node on
  0-d tensors; the graphs stay away from the Div and Sqrt floors, Max ties
  and overflow, where the tape's own rules differ from torch.clamp and
  torch.maximum by design: those are tested by table in the C++ tests);
- softmax, layer norm, L2 normalisation and the linear-attention summary and
  readout, written with torch's tensor operations;
- transformer layers, written as tensors with the dropout decisions of the
  layer's hashes;
- the smallest parameter layout and its initial vector, bit for bit against
  a NumPy xorshift64;
- Adam's CPU way against torch.optim.Adam over five steps, and the
  segment-masked way against a NumPy reference.

Usage: bench/.venv/bin/python bench/graph_tape_check.py [build dir]
"""

import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import torch

torch.set_default_dtype(torch.float64)
ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15

worst = {}
failures = []


def record(name, ours, ref, tol):
    ours = np.asarray(ours, dtype=np.float64).ravel()
    ref = np.asarray(ref, dtype=np.float64).ravel()
    scale = max(np.max(np.abs(ref)) if ref.size else 0.0, 1e-300)
    # Relative to each element, with a floor of 1e-3 of the largest element
    # for components that cancel to near zero.
    err = np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-3 * scale)
    e = float(np.max(err)) if err.size else 0.0
    worst[name] = max(worst.get(name, 0.0), e)
    if not e <= tol:
        failures.append(f"{name}: relative error {e:.3e} above {tol:g}")


def xorshift(x):
    x ^= (x << 13) & MASK
    x ^= x >> 7
    x ^= (x << 17) & MASK
    return x


def drops(seed, element, rate):
    h = xorshift(seed ^ ((element * GOLDEN) & MASK))
    return h % 10000 < int(math.floor(rate * 10000 + 0.5))


def replay(case):
    nodes = case["nodes"]
    leaves = [n for n in nodes if n[0] == 1]
    params = torch.tensor([n[3] for n in leaves], requires_grad=True)
    v = [None] * len(nodes)
    for i, (k, a, b, value) in enumerate(nodes):
        if k == 0:
            v[i] = torch.tensor(value)
        elif k == 1:
            v[i] = params[a]
        elif k == 2:
            v[i] = v[a] + v[b]
        elif k == 3:
            v[i] = v[a] * v[b]
        elif k == 4:
            v[i] = v[a] / torch.clamp(v[b], min=1e-12)
        elif k == 5:
            v[i] = torch.tanh(v[a])
        elif k == 6:
            v[i] = torch.exp(v[a])
        elif k == 7:
            v[i] = torch.sqrt(torch.clamp(v[a], min=1e-12))
        elif k == 8:
            v[i] = torch.sin(v[a])
        elif k == 9:
            v[i] = torch.sigmoid(v[a])
        elif k == 10:
            v[i] = torch.maximum(v[a], v[b])
        elif k == 11:
            v[i] = v[a].detach()
        # Node values as recorded, not only the output.
        if k >= 2:
            record("random graph node values", [value], [v[i].item()], 1e-9)
    y = v[case["output"]]
    y.backward()
    record("random graph values", [case["value"]], [y.item()], 1e-9)
    grad = params.grad if params.grad is not None else torch.zeros_like(params)
    record("random graph gradients", case["gradient"], grad.numpy(), 1e-9)


def block(case):
    n = case["n"]
    p = torch.tensor(case["params"], requires_grad=True)
    coef = torch.tensor(case["coef"])
    kind = case["kind"]
    if kind == "softmax":
        y = torch.softmax(p[:n], 0)
    elif kind == "layer_norm":
        y = torch.nn.functional.layer_norm(p[:n], (n,), weight=p[n:2 * n], bias=p[2 * n:3 * n], eps=1e-5)
    elif kind == "l2_normalize":
        y = p[:n] / torch.sqrt(1e-12 + (p[:n] * p[:n]).sum())
    else:  # linear attention
        w = case["w"]
        k = p[:n * w].reshape(n, w)
        vals = p[n * w:2 * n * w].reshape(n, w)
        q = p[2 * n * w:2 * n * w + w]
        s = p[2 * n * w + w:]
        khat = k / torch.sqrt(1e-12 + (k * k).sum(1, keepdim=True))
        qhat = q / torch.sqrt(1e-12 + (q * q).sum())
        d = qhat @ khat.sum(0) + n
        y = (n * s + qhat @ (khat.T @ vals)) / d
    loss = (coef * y).sum()
    loss.backward()
    record(f"{kind} values", [case["value"]], [loss.item()], 1e-9)
    record(f"{kind} gradients", case["gradient"], p.grad.numpy(), 1e-9)


def layer(case):
    H, heads, T, seed = case["H"], case["heads"], case["T"], case["seed"]
    qb, kb, vb, ob, fb, nb = case["bases"]
    P = torch.tensor(case["params"], requires_grad=True)
    x = torch.tensor(case["tokens"]).reshape(T, H)
    coef = torch.tensor(case["coef"]).reshape(T, H)

    def dense(inp, base, i, o):
        w = P[base:base + i * o].reshape(i, o)
        return P[base + i * o:base + i * o + o] + inp @ w

    def norm(inp, base):
        return torch.nn.functional.layer_norm(inp, (H,), weight=P[base:base + H], bias=P[base + H:base + 2 * H], eps=1e-5)

    Q, K, V = dense(x, qb, H, H), dense(x, kb, H, H), dense(x, vb, H, H)
    outs = []
    for q in range(T):
        parts = []
        for j in range(heads):
            lo, hi = j * H // heads, (j + 1) * H // heads
            scores = (K[:, lo:hi] @ Q[q, lo:hi]) / math.sqrt(hi - lo)
            w = torch.softmax(scores, 0)
            keep = []
            for k in range(T):
                h = xorshift((((((q * T + k) * heads + j) * GOLDEN) & MASK) ^ seed ^ 0x6A09E667F3BCC909))
                keep.append(0.0 if h % 10000 < 1000 else 1.1111111111111112)
            parts.append((w * torch.tensor(keep)) @ V[:, lo:hi])
        att = torch.cat(parts)
        proj = dense(att, ob, H, H)
        m1 = torch.tensor([0.0 if drops(seed, i + q * H, 0.1) else 1 / 0.9 for i in range(H)])
        y1 = norm(x[q] + proj * m1, nb)
        f = dense(torch.relu(dense(y1, fb, H, 4 * H)), fb + 4 * H * H + 4 * H, 4 * H, H)
        m2 = torch.tensor([0.0 if drops(seed ^ 0xA5A5A5A5A5A5A5A5, i + q * H, 0.1) else 1 / 0.9 for i in range(H)])
        outs.append(norm(y1 + f * m2, nb + 2 * H))
    loss = (coef * torch.stack(outs)).sum()
    loss.backward()
    record("transformer layer values", [case["value"]], [loss.item()], 1e-9)
    record("transformer layer gradients", case["gradient"], P.grad.numpy(), 1e-9)


def layout(case):
    segs = [tuple(s) for s in case["segments"]]
    expected = [("input_time", 0, 10), ("attention", 14, 62), ("routing_temporal", 64, 248),
                ("periodic_fusion", 308, 333), ("decoder", 334, 446)]
    if segs != expected:
        failures.append(f"layout segments {segs}")
    x = np.uint64(0x5354474D4F45)
    ref = np.empty(446)
    with np.errstate(over="ignore"):
        for i in range(446):
            x ^= x << np.uint64(13)
            x ^= x >> np.uint64(7)
            x ^= x << np.uint64(17)
            ref[i] = (np.float64(x) * 2.0**-64 - 0.5) * 0.08
    for j in range(8):
        ref[395 + 2 * j] = 1.0
        ref[114 + 18 * j] = 1.0
    ref[442] = ref[444] = 1.0
    ours = np.array(case["initial"])
    same = np.array_equal(ours.view(np.uint64), ref.view(np.uint64))
    worst["initial state (bits differing)"] = float(np.sum(ours.view(np.uint64) != ref.view(np.uint64)))
    if not same:
        failures.append("initial state differs from the NumPy xorshift")


def adam(case):
    p = torch.tensor(case["start"], requires_grad=True)
    opt = torch.optim.Adam([p], lr=case["lr"], betas=(0.9, 0.999), eps=1e-8, weight_decay=case["wd"], foreach=False)
    for g, ours in zip(case["gradients"], case["parameters"]):
        p.grad = torch.tensor(g)
        opt.step()
        record("adam (cpu way) vs torch.optim.Adam", ours, p.detach().numpy(), 1e-12)


def masked(case):
    p = np.array(case["start"])
    m = np.zeros_like(p)
    v = np.zeros_like(p)
    shared = np.zeros(p.size, dtype=bool)
    for a, b in case["segments"]:
        shared[a:b] = True
    steps = shared_steps = local_steps = 0
    lr, wd = case["lr"], case["wd"]
    for t, (g, ours) in enumerate(zip(case["gradients"], case["steps"])):
        g = np.array(g)
        frozen = t >= 2
        ts = shared_steps if frozen else shared_steps + 1
        tl = local_steps + 1
        live = (g != 0) & ~(shared & frozen)
        tt = np.where(shared, ts, tl).astype(np.float64)
        gd = g + wd * p
        m2 = 0.9 * m + 0.1 * gd
        v2 = 0.999 * v + (0.001 * gd) * gd
        p2 = p - ((m2 / (1 - 0.9**tt)) * lr) / (np.sqrt(v2 / (1 - 0.999**tt)) + 1e-8)
        p, m, v = np.where(live, p2, p), np.where(live, m2, m), np.where(live, v2, v)
        shared_steps, local_steps = ts, tl
        steps = max(steps, shared_steps, local_steps)
        record("adam (segment-masked way) vs NumPy", ours["parameters"], p, 1e-12)
        if ours["steps"] != [steps, shared_steps, local_steps]:
            failures.append(f"masked step counters {ours['steps']}")


def main():
    out = subprocess.run([str(BUILD / "bench" / "bench_graph_tape_driver"), "check"], check=True,
                         capture_output=True, text=True).stdout
    data = json.loads(out)
    for case in data["random"]:
        replay(case)
    for case in data["blocks"]:
        block(case)
    for case in data["layers"]:
        layer(case)
    layout(data["layout"])
    adam(data["adam"])
    masked(data["masked"])
    print(f"torch {torch.__version__}, numpy {np.__version__}")
    for name, e in worst.items():
        print(f"  {name}: worst {e:.3e}")
    if failures:
        print("FAILED:")
        for f in failures[:20]:
            print("  " + f)
        sys.exit(1)
    print("all cross-checks passed")


if __name__ == "__main__":
    main()
