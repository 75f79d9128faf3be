"""Cross-checks the graph transformer's training units against PyTorch.

Supervised step: for every profile trained by it, bench_graph_train_driver
supervised records one step from a state with non-zero Adam moments; here
graph_step_model.py rebuilds the forward pass, the mean squared error over
all target values (plus 0.01 E sum f_e^2 for heterogeneous_mo_e) and one
torch.optim.Adam(weight_decay=wd) step from the same moments: the loss and
the updated parameters must agree to 1e-9 relative.

Frozen patch encoder:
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


def supervised():
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import graph_step_model as model

    out = subprocess.run(
        [str(BUILD / "bench" / "bench_graph_train_driver"), "supervised"], check=True, capture_output=True, text=True
    ).stdout
    worst_loss = worst_param = 0.0
    failures = []
    for i, case in enumerate(json.loads(out)):
        params = torch.tensor(case["parameters"], requires_grad=True)
        pred, routing, _ = model.forward(case, params)
        targets = torch.tensor(case["target_rows"]).reshape(len(case["target_rows"]), case["nodes"])
        paired = min(targets.shape[0], case["horizons"])
        n = max(targets.numel(), 1)
        loss = ((pred[:, :paired] - targets[:paired].T) ** 2).sum() / n
        if case["profile"] == "heterogeneous_mo_e" and routing:
            f = torch.stack(list(routing)).mean(0)
            loss = loss + 0.01 * (case["experts"] * (f * f)).sum()
        opt = torch.optim.Adam([params], lr=case["learning_rate"], weight_decay=case["weight_decay"], foreach=False)
        opt.state[params] = {
            "step": torch.tensor(float(case["steps_counter"])),
            "exp_avg": torch.tensor(case["first_moment"]),
            "exp_avg_sq": torch.tensor(case["second_moment"]),
        }
        opt.zero_grad()
        loss.backward()
        opt.step()
        e_loss = abs(case["loss"] - loss.item()) / max(abs(loss.item()), 1e-300)
        ours, ref = np.asarray(case["updated"]), params.detach().numpy()
        e_param = float(np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-3 * np.max(np.abs(ref)))))
        worst_loss, worst_param = max(worst_loss, e_loss), max(worst_param, e_param)
        if not (e_loss <= 1e-9 and e_param <= 1e-9):
            failures.append(f"supervised {case['profile']} case {i}: loss {e_loss:.3e}, parameters {e_param:.3e}")
    print(f"supervised step vs torch Adam: worst relative error loss {worst_loss:.3e}, parameters {worst_param:.3e}")
    return failures


def main():
    failures = supervised()
    out = subprocess.run(
        [str(BUILD / "bench" / "bench_graph_train_driver"), "encoder"], check=True, capture_output=True, text=True
    ).stdout
    worst = 0.0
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
    print("all cases agree")


if __name__ == "__main__":
    main()
