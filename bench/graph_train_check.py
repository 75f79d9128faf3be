"""Cross-checks the graph transformer's frozen patch encoder against PyTorch.

Runs build/bench/bench_graph_train_driver encoder and rebuilds every case in
torch float64: the patch embedding (a linear map of each patch's steps plus
the wrapped position rows, times sqrt(H)) followed by four
torch.nn.TransformerEncoderLayer(norm_first=False, activation="relu",
dropout=0.0) with the state's weights mapped in (ours are input-major, so
torch's weight is the transpose). Passes when every representation agrees
to 1e-12 relative.

Usage: bench/.venv/bin/python bench/graph_train_check.py [build dir]
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import torch

torch.set_default_dtype(torch.float64)
ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"


def dense(p, base, inputs, outputs):
    w = torch.tensor(p[base : base + inputs * outputs]).reshape(inputs, outputs)
    b = torch.tensor(p[base + inputs * outputs : base + inputs * outputs + outputs])
    return w.T.contiguous(), b


def encoder(case):
    h, heads, pw, n_pos = case["hidden"], case["heads"], case["pw"], case["n_pos"]
    p, o = case["parameters"], {int(k): v for k, v in case["offsets"].items()}
    m = h * (h + 1)
    ff = h * (8 * h + 5)
    layers = []
    for l in range(4):
        layer = torch.nn.TransformerEncoderLayer(
            h, heads, dim_feedforward=4 * h, dropout=0.0, activation="relu", norm_first=False, batch_first=True
        )
        with torch.no_grad():
            q, bq = dense(p, o[5] + l * m, h, h)
            k, bk = dense(p, o[6] + l * m, h, h)
            v, bv = dense(p, o[7] + l * m, h, h)
            layer.self_attn.in_proj_weight.copy_(torch.cat([q, k, v]))
            layer.self_attn.in_proj_bias.copy_(torch.cat([bq, bk, bv]))
            wo, bo = dense(p, o[37] + l * m, h, h)
            layer.self_attn.out_proj.weight.copy_(wo)
            layer.self_attn.out_proj.bias.copy_(bo)
            w1, b1 = dense(p, o[35] + l * ff, h, 4 * h)
            w2, b2 = dense(p, o[35] + l * ff + 4 * h * h + 4 * h, 4 * h, h)
            layer.linear1.weight.copy_(w1)
            layer.linear1.bias.copy_(b1)
            layer.linear2.weight.copy_(w2)
            layer.linear2.bias.copy_(b2)
            norms = torch.tensor(p[o[36] + 4 * h * l : o[36] + 4 * h * (l + 1)]).reshape(4, h)
            layer.norm1.weight.copy_(norms[0])
            layer.norm1.bias.copy_(norms[1])
            layer.norm2.weight.copy_(norms[2])
            layer.norm2.bias.copy_(norms[3])
        layer.eval()
        layers.append(layer)
    w_patch = torch.tensor(p[o[34] : o[34] + pw * h]).reshape(pw, h)
    b_patch = torch.tensor(p[o[34] + pw * h : o[34] + pw * h + h])
    positions = torch.tensor(p[o[32] : o[32] + n_pos * h]).reshape(n_pos, h)
    return layers, w_patch, b_patch, positions


def reference(case, series):
    layers, w_patch, b_patch, positions = encoder(case)
    h, pw, n_pos = case["hidden"], case["pw"], case["n_pos"]
    count = len(series) // pw
    if count == 0:
        return np.zeros(0)
    patches = torch.tensor(series[: count * pw]).reshape(count, pw)
    x = (patches @ w_patch + b_patch + positions[torch.arange(count) % n_pos]) * (h**0.5)
    x = x.unsqueeze(0)
    with torch.no_grad():
        for layer in layers:
            x = layer(x)
    return x.squeeze(0).numpy().ravel()


def main():
    out = subprocess.run(
        [str(BUILD / "bench" / "bench_graph_train_driver"), "encoder"], check=True, capture_output=True, text=True
    ).stdout
    worst = 0.0
    failures = []
    for i, case in enumerate(json.loads(out)):
        for node, entry in enumerate(case["nodes"]):
            ours = np.asarray(entry["output"])
            ref = reference(case, entry["series"])
            if ours.shape != ref.shape:
                failures.append(f"case {i} node {node}: shape {ours.shape} vs {ref.shape}")
                continue
            err = float(np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-3 * np.max(np.abs(ref)))))
            worst = max(worst, err)
            if not err <= 1e-12:
                failures.append(f"case {i} node {node}: relative error {err:.3e}")
    print(f"encoder vs torch TransformerEncoderLayer: worst relative error {worst:.3e}")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("all encoder cases agree")


if __name__ == "__main__":
    main()
