"""Reference values for the window-forecaster block tests.

Trains the sine-initialised one-hidden-layer tanh block with PyTorch in
float64 (plain per-sample SGD on (p - t)^2, samples in list order) and
prints the final parameters, and cuts a series into windows and chunk
means with NumPy. tests/cpp/neural/nbeats/block_test.cpp holds the printed
values; rerun this (bench/.venv) and paste them when the fixture changes.
"""

import math

import numpy as np
import torch

W, H, STEP, EPOCHS, LR = 3, 4, 0.017, 5, 0.05
INPUTS = [
    [0.5, -1.0, 2.0],
    [1.5, 0.25, -0.75],
    [-2.0, 1.0, 0.5],
    [0.0, 0.3, -0.2],
    [1.0, 1.0, 1.0],
    [-0.4, 2.2, 0.9],
]
TARGETS = [0.3, -0.8, 1.1, 0.0, 0.7, -1.3]


def initial_block():
    w1 = torch.tensor([[math.sin((i * W + j + 1) * STEP) / W for j in range(W)] for i in range(H)],
                      dtype=torch.float64, requires_grad=True)
    b1 = torch.zeros(H, dtype=torch.float64, requires_grad=True)
    w2 = torch.tensor([math.cos((i + 3) * STEP) / H for i in range(H)], dtype=torch.float64,
                      requires_grad=True)
    b2 = torch.zeros(1, dtype=torch.float64, requires_grad=True)
    return [w1, b1, w2, b2]


def train():
    params = initial_block()
    opt = torch.optim.SGD(params, lr=LR)
    x = torch.tensor(INPUTS, dtype=torch.float64)
    t = torch.tensor(TARGETS, dtype=torch.float64)
    for _ in range(EPOCHS):
        for s in range(len(INPUTS)):
            opt.zero_grad()
            w1, b1, w2, b2 = params
            p = b2[0] + torch.tanh(w1 @ x[s] + b1) @ w2
            ((p - t[s]) ** 2).backward()
            opt.step()
    return [p.detach().numpy().ravel() for p in params]


def main():
    names = ["hidden_weights", "hidden_biases", "output_weights", "output_bias"]
    for name, values in zip(names, train()):
        print(name, ", ".join(repr(float(v)) for v in values))
    series = np.arange(1.0, 11.0) ** 1.5
    windows = np.lib.stride_tricks.sliding_window_view(series, 4)
    print("windows", windows[:-1].tolist(), "targets", series[4:].tolist(), "tail", series[-4:].tolist())
    print("chunk means", [float(c.mean()) for c in np.array_split(series, [3, 6, 9])])


if __name__ == "__main__":
    main()
