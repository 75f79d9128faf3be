"""Speed and memory of the graph transformer's scalar tape against PyTorch.

The same scalar graphs are recorded and differentiated by the tape (the C++
driver re-records a written tape node by node, then runs the reverse pass)
and by PyTorch autograd on 0-d float64 tensors, the peer for graphs of
scalars. Two graphs: a random expression of about 1M nodes and one
transformer layer of 32 tokens with H = 16. For context, the layer is also
timed as PyTorch's tensor computation (forward + backward, float64).

Each library runs in its own process, rounds interleaved, minimum of the
rounds, on one core (taskset -c 0) and on all cores.

Usage: bench/.venv/bin/python bench/graph_tape_bench.py [--rounds 3] [build dir]
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NODE_DTYPE = [("kind", "<u8"), ("left", "<u8"), ("right", "<u8"), ("value", "<f8")]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def torch_replay(path):
    """Child process: replays a tape file on 0-d tensors, prints timings."""
    import numpy as np
    import torch

    nodes = np.fromfile(path, dtype=NODE_DTYPE)
    kinds = nodes["kind"].tolist()
    lefts = nodes["left"].tolist()
    rights = nodes["right"].tolist()
    values = nodes["value"].tolist()
    count = max(l for k, l in zip(kinds, lefts) if k == 1) + 1
    best_record = best_reverse = math.inf
    per_node = 0.0
    for r in range(2):
        rss0 = rss_bytes()
        t0 = time.perf_counter()
        params = [torch.tensor(0.0, dtype=torch.float64, requires_grad=True) for _ in range(count)]
        v = [None] * len(kinds)
        clamp, tanh, exp, sqrt, sin, sigmoid, maximum = (torch.clamp, torch.tanh, torch.exp, torch.sqrt, torch.sin,
                                                         torch.sigmoid, torch.maximum)
        for i, k in enumerate(kinds):
            a = lefts[i]
            if k == 0:
                v[i] = torch.tensor(values[i], dtype=torch.float64)
            elif k == 1:
                with torch.no_grad():
                    params[a].fill_(values[i])
                v[i] = params[a]
            elif k == 2:
                v[i] = v[a] + v[rights[i]]
            elif k == 3:
                v[i] = v[a] * v[rights[i]]
            elif k == 4:
                v[i] = v[a] / clamp(v[rights[i]], min=1e-12)
            elif k == 5:
                v[i] = tanh(v[a])
            elif k == 6:
                v[i] = exp(v[a])
            elif k == 7:
                v[i] = sqrt(clamp(v[a], min=1e-12))
            elif k == 8:
                v[i] = sin(v[a])
            elif k == 9:
                v[i] = sigmoid(v[a])
            elif k == 10:
                v[i] = maximum(v[a], v[rights[i]])
            else:
                v[i] = v[a].detach()
        best_record = min(best_record, time.perf_counter() - t0)
        if r == 0:
            per_node = (rss_bytes() - rss0) / len(kinds)
        t1 = time.perf_counter()
        v[-1].backward()
        best_reverse = min(best_reverse, time.perf_counter() - t1)
        if r == 0:
            grad = np.array([0.0 if p.grad is None else p.grad.item() for p in params])
            ours = np.fromfile(str(path) + ".ours.grad", dtype="<f8")
            scale = max(np.max(np.abs(ours)), 1e-300)
            diff = float(np.max(np.abs(grad - ours)) / scale)
        del v, params
    print(f"record_s={best_record:.6f} reverse_s={best_reverse:.6f} nodes={len(kinds)} "
          f"rss_per_node={per_node:.1f} grad_diff={diff:.2e}")


def torch_tensor_layer(T, H, heads):
    """Child process: one post-norm encoder layer as tensors, forward + backward."""
    import torch

    torch.manual_seed(0)
    m = H * (H + 1)
    ff = H * (8 * H + 5)
    best = math.inf
    for _ in range(20):
        P = (torch.rand(4 * m + ff + 4 * H, dtype=torch.float64) - 0.5).requires_grad_()
        x = torch.rand(T, H, dtype=torch.float64)
        t0 = time.perf_counter()

        def dense(inp, base, i, o):
            return P[base + i * o:base + i * o + o] + inp @ P[base:base + i * o].reshape(i, o)

        q, k, v = dense(x, 0, H, H), dense(x, m, H, H), dense(x, 2 * m, H, H)
        d = H // heads
        qh, kh, vh = (t.reshape(T, heads, d).transpose(0, 1) for t in (q, k, v))
        w = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(d), -1)
        w = torch.nn.functional.dropout(w, 0.1, training=True)
        att = (w @ vh).transpose(0, 1).reshape(T, H)
        nb = 4 * m + ff
        y1 = torch.nn.functional.layer_norm(
            x + torch.nn.functional.dropout(dense(att, 3 * m, H, H), 0.1, True), (H,), P[nb:nb + H], P[nb + H:nb + 2 * H])
        hdn = torch.relu(dense(y1, 4 * m, H, 4 * H))
        f = dense(hdn, 4 * m + 4 * H * H + 4 * H, 4 * H, H)
        out = torch.nn.functional.layer_norm(y1 + torch.nn.functional.dropout(f, 0.1, True), (H,),
                                             P[nb + 2 * H:nb + 3 * H], P[nb + 3 * H:])
        out.sum().backward()
        best = min(best, time.perf_counter() - t0)
    print(f"record_s={best:.6f} reverse_s=0 nodes=0 rss_per_node=0")


def parse(text):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-+0-9.e]+)", text)}


def run(cmd, one_core):
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return parse(out)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--torch-replay":
        torch_replay(sys.argv[2])
        return
    if len(sys.argv) > 4 and sys.argv[1] == "--torch-layer":
        torch_tensor_layer(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    args = ap.parse_args()
    driver = str(Path(args.build) / "bench" / "bench_graph_tape_driver")
    py = sys.executable
    with tempfile.TemporaryDirectory() as tmp:
        graph = os.path.join(tmp, "graph.bin")
        layer = os.path.join(tmp, "layer.bin")
        subprocess.run([driver, "graph", "1000000", graph], check=True, capture_output=True)
        subprocess.run([driver, "layer", "32", "16", "1", layer], check=True, capture_output=True)
        for name, path in (("random graph, ~1M nodes", graph), ("transformer layer, T=32, H=16", layer)):
            for one_core in (True, False):
                best = {"ours": {}, "torch": {}}
                for _ in range(args.rounds):
                    for who, cmd in (("ours", [driver, "replay", path, "3"]), ("torch", [py, __file__, "--torch-replay", path])):
                        r = run(cmd, one_core)
                        for key, value in r.items():
                            if key in ("record_s", "reverse_s"):
                                best[who][key] = min(best[who].get(key, math.inf), value)
                            else:
                                best[who][key] = value
                o, t = best["ours"], best["torch"]
                total_o = o["record_s"] + o["reverse_s"]
                total_t = t["record_s"] + t["reverse_s"]
                cores = "1 core" if one_core else f"{os.cpu_count()} cores"
                print(f"{name}, {cores}: nodes {int(o['nodes'])}")
                print(f"  tape  record {o['record_s']:.4f}s reverse {o['reverse_s']:.4f}s "
                      f"memory {o['rss_per_node']:.1f} B/node")
                print(f"  torch record {t['record_s']:.4f}s reverse {t['reverse_s']:.4f}s "
                      f"memory {t['rss_per_node']:.1f} B/node (gradient max rel. diff {t['grad_diff']:.1e})")
                print(f"  ratio torch/tape: {total_t / total_o:.0f}x time, "
                      f"{t['rss_per_node'] / max(o['rss_per_node'], 1e-9):.0f}x memory")
        for one_core in (True, False):
            tape_layer = math.inf
            for _ in range(args.rounds):
                r = run([driver, "layer", "32", "16", "5"], one_core)
                tape_layer = min(tape_layer, r["record_s"] + r["reverse_s"])
            tensor = min(run([py, __file__, "--torch-layer", "32", "16", "4"], one_core)["record_s"]
                         for _ in range(args.rounds))
            cores = "1 core" if one_core else f"{os.cpu_count()} cores"
            print(f"context, layer T=32 H=16, {cores}: tape record+reverse {tape_layer:.4f}s, "
                  f"torch tensor layer forward+backward {tensor:.5f}s (tape/tensor {tape_layer / tensor:.3g}x)")


if __name__ == "__main__":
    main()
