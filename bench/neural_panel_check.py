"""Cross-check of the neural panel trainer against torch, through
bench_neural_panel_driver:

  train   train_panel_mlp against torch.optim.Adam in float64 from the same
          initial layers (the driver prints them): one Adam step per sample
          in order, weight decay on the weights only (as torch's L2 form),
          every loss (smooth L1, MSE, MAE, pinball at 0.5), loss summed over
          the outputs times the sample's weight / output width; 3 epochs;
          the trained weights to 1e-10 relative.
  offsets the residual quantile offsets against np.quantile(method="linear")
          minus the median, clamped to the level's side: 1e-12.

    make bench && bench/.venv/bin/python bench/neural_panel_check.py
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.environ.get("NEURAL_PANEL_DRIVER",
                        os.path.join(HERE, "..", "build", "bench", "bench_neural_panel_driver"))


def read_layers(lines, widths):
    layers = []
    pos = 0
    for fan_in, fan_out in zip(widths[:-1], widths[1:]):
        w = np.array([[float(v) for v in lines[pos + o].split()] for o in range(fan_out)])
        b = np.array([float(v) for v in lines[pos + fan_out].split()])
        assert w.shape == (fan_out, fan_in) and b.shape == (fan_out,)
        layers.append((w, b))
        pos += fan_out + 1
    return layers, lines[pos:]


def torch_train(layers, x, y, weight, loss, epochs, lr, decay):
    params = [(torch.tensor(w, dtype=torch.float64, requires_grad=True),
               torch.tensor(b, dtype=torch.float64, requires_grad=True)) for w, b in layers]
    opt = torch.optim.Adam([{"params": [w for w, _ in params], "weight_decay": decay},
                            {"params": [b for _, b in params], "weight_decay": 0.0}],
                           lr=lr, betas=(0.9, 0.999), eps=1e-8)
    out_width = y.shape[1]
    for _ in range(epochs):
        for i in range(len(x)):
            a = torch.tensor(x[i], dtype=torch.float64)
            for k, (w, b) in enumerate(params):
                a = w @ a + b
                if k + 1 < len(params):
                    a = torch.relu(a)
            d = a - torch.tensor(y[i], dtype=torch.float64)
            if loss == 0:
                per = torch.where(d.abs() < 1, 0.5 * d * d, d.abs() - 0.5)
            elif loss == 1:
                per = d * d
            elif loss == 2:
                per = d.abs()
            else:
                per = torch.maximum(0.5 * d, -0.5 * d)
            total = per.sum() * weight[i] / out_width
            opt.zero_grad()
            total.backward()
            opt.step()
    return [(w.detach().numpy(), b.detach().numpy()) for w, b in params]


def check_train():
    rng = np.random.default_rng(11)
    widths = [4, 6, 5, 3]
    n, epochs, lr, decay = 25, 3, 0.01, 0.01
    x = rng.normal(size=(n, widths[0]))
    y = rng.normal(size=(n, widths[-1]))
    weight = rng.uniform(0.1, 1.0, size=n)
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for loss in range(4):
            path = os.path.join(tmp, "samples.txt")
            with open(path, "w") as f:
                f.write(f"{widths[0]} {widths[-1]} {epochs} {lr!r} {decay!r} {loss} 7 {len(widths) - 2} "
                        + " ".join(str(h) for h in widths[1:-1]) + f"\n{n}\n")
                for i in range(n):
                    f.write(" ".join(repr(float(v)) for v in [*x[i], *y[i], weight[i]]) + "\n")
            lines = subprocess.run([DRIVER, "train", path], check=True, capture_output=True,
                                   text=True).stdout.strip().split("\n")
            initial, rest = read_layers(lines, widths)
            ours, _ = read_layers(rest, widths)
            theirs = torch_train(initial, x, y, weight, loss, epochs, lr, decay)
            for (w1, b1), (w2, b2), (w0, _) in zip(ours, theirs, initial):
                assert not np.array_equal(w1, w0), "training changed nothing"
                for a, b in ((w1, w2), (b1, b2)):
                    rel = np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-3))
                    worst = max(worst, rel)
    print(f"train_panel_mlp vs torch Adam (4 losses, 3 epochs): worst relative difference {worst:.3e}")
    assert worst < 1e-10, worst


def check_offsets():
    rng = np.random.default_rng(5)
    levels = [0.5, 0.01, 0.1, 0.25, 0.75, 0.9, 0.99]
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1, 2, 7, 1000):
            r = rng.standard_t(3, size=n)
            path = os.path.join(tmp, "offsets.txt")
            with open(path, "w") as f:
                f.write(f"{len(levels)} " + " ".join(repr(q) for q in levels) + f" {n} "
                        + " ".join(repr(float(v)) for v in r) + "\n")
            ours = np.array([float(v) for v in subprocess.run([DRIVER, "offsets", path], check=True,
                                                              capture_output=True, text=True).stdout.split()])
            median = np.quantile(r, 0.5, method="linear")
            want = np.array([0.0 if q == 0.5 else
                             (min if q < 0.5 else max)(np.quantile(r, q, method="linear") - median, 0.0)
                             for q in levels])
            worst = max(worst, float(np.max(np.abs(ours - want))))
    print(f"quantile_residual_offsets vs np.quantile(linear): worst difference {worst:.3e}")
    assert worst <= 1e-12, worst


if __name__ == "__main__":
    check_train()
    check_offsets()
    sys.exit(0)
