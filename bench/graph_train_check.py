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

Pretraining step (bench_graph_train_driver pretrain): graph_lsttn_model.py
rebuilds the masked-subseries step in torch float64 (same Fisher-Yates
masks, hashed dropout decisions, encoder and decoder layers, smoothed
absolute error in target units over the masked targets away from the
normalised zero); patch widths 1 and 2, 20 nodes (two CPU chunks), g = 12.
Loss, gradient (recovered from Adam's first moment, which starts at zero)
and the parameters after torch.optim.Adam agree to 1e-9 relative.

LSTTN window loss (bench_graph_train_driver window): the step's forward from
graph_step_model.py against the masked, weighted targets (target, imputed
and owner masks; a window without weight; one whose weights add up to 0.5):
loss and gradient to 1e-9 relative.

Multi-pass prediction (bench_graph_train_driver predict): predict(7) with a
per-pass horizon of 3 against a Python loop over the torch forward (passes
of 3, 3 and 1; changes added to the base row except for long_short_fusion,
whose frozen cache comes from the torch encoder and whose time-of-day
phases advance by 1/24 modulo 1 from 0.99): 1e-9 relative.

Usage: bench/.venv/bin/python bench/graph_train_check.py [build dir]
"""

import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import torch

torch.set_default_dtype(torch.float64)
sys.path.insert(0, str(Path(__file__).resolve().parent))
import graph_lsttn_model as model  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"


def reference(case, series):
    h, pw, n_pos = case["hidden"], case["pw"], case["n_pos"]
    o = {int(k): v for k, v in case["offsets"].items()}
    return model.encode_series(case["parameters"], o, h, case["heads"], pw, n_pos, series)[0].numpy().ravel()


def relative(ours, ref):
    ours, ref = np.asarray(ours, dtype=np.float64), np.asarray(ref, dtype=np.float64)
    scale = max(float(np.max(np.abs(ref))) if ref.size else 0.0, 1e-300)
    return float(np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-3 * scale))) if ref.size else 0.0


def driver(mode):
    return json.loads(
        subprocess.run([str(BUILD / "bench" / "bench_graph_train_driver"), mode], check=True, capture_output=True,
                       text=True).stdout
    )


def pretraining():
    """Loss, gradient (recovered from Adam's first moment, which started at
    zero: m = 0.1 (g + wd p)) and the parameters after torch's Adam."""
    failures = []
    worst = [0.0, 0.0, 0.0]
    for i, case in enumerate(driver("pretrain")):
        params = torch.tensor(case["parameters"], requires_grad=True)
        loss = model.pretrain_loss(case, params)
        opt = torch.optim.Adam([params], lr=case["learning_rate"], weight_decay=case["weight_decay"], foreach=False)
        opt.state[params] = {"step": torch.tensor(float(case["steps"])), "exp_avg": torch.zeros(len(params)),
                             "exp_avg_sq": torch.zeros(len(params))}
        opt.zero_grad()
        loss.backward()
        grad = params.grad.numpy().copy()
        opt.step()
        p0 = np.asarray(case["parameters"])
        ours_grad = np.asarray(case["first_moment"]) / 0.1 - case["weight_decay"] * p0
        errs = [abs(case["loss"] - loss.item()) / abs(loss.item()), relative(ours_grad, grad),
                relative(case["updated"], params.detach().numpy())]
        worst = [max(a, b) for a, b in zip(worst, errs)]
        if not max(errs) <= 1e-9:
            failures.append(f"pretraining case {i}: loss {errs[0]:.3e}, gradient {errs[1]:.3e}, "
                            f"parameters {errs[2]:.3e}")
    print(f"pretraining step vs torch: worst relative error loss {worst[0]:.3e}, gradient {worst[1]:.3e}, "
          f"parameters after Adam {worst[2]:.3e}")
    return failures


def window_losses():
    failures = []
    worst = [0.0, 0.0]
    for case in driver("window"):
        params = torch.tensor(case["parameters"], requires_grad=True)
        loss = model.window_loss(case, params)
        if loss.requires_grad:
            loss.backward()
            grad = params.grad.numpy()
        else:
            grad = np.zeros(len(params))
        ref = loss.item()
        e_loss = abs(case["loss"] - ref) / abs(ref) if ref != 0.0 else abs(case["loss"])
        e_grad = relative(case["gradient"], grad) if np.any(grad) else float(np.max(np.abs(case["gradient"])))
        worst = [max(worst[0], e_loss), max(worst[1], e_grad)]
        if not (e_loss <= 1e-9 and e_grad <= 1e-9):
            failures.append(f"window loss at origin {case['window_start']}: loss {e_loss:.3e}, gradient {e_grad:.3e}")
        print(f"  origin {case['window_start']}: loss {case['loss']:.12g} (torch {ref:.12g})")
    print(f"LSTTN window loss vs torch: worst relative error loss {worst[0]:.3e}, gradient {worst[1]:.3e}")
    return failures


def predictions():
    """predict(7) with a per-pass horizon of 3: three passes of the forward
    taking 3, 3 and 1 rows, changes added to the pass's base row except for
    long_short_fusion, phases advanced by 1/periodicity modulo 1."""
    failures = []
    worst = 0.0
    for case in driver("predict"):
        history = [list(r) for r in case["history"]]
        phases = None if case["phases"] is None else [list(r) for r in case["phases"]]
        lookback, per_pass, step = case["lookback"], case["horizons"], 1.0 / case["periodicity"]
        fusion = case["profile"] == "long_short_fusion"
        out, passes = [], []
        while len(out) < 7:
            t = len(history)
            c = dict(case, window=history[t - lookback :], window_start=t - lookback, training=False, excluded=None,
                     cache=None, time_of_day=None if phases is None else phases[t - lookback :])
            if fusion:
                c["cache"] = model.frozen_cache(c, c["window"])
            with torch.no_grad():
                pred, _, _ = model.graph_step_model.forward(c, torch.tensor(case["parameters"]))
            base = history[-1]
            take = min(7 - len(out), per_pass)
            passes.append(take)
            for k in range(take):
                row = pred[:, k].tolist()
                if not fusion:
                    row = [b + r for b, r in zip(base, row)]
                out.append(row)
                history.append(row)
                if phases is not None:
                    phases.append([math.fmod(x + step, 1.0) % 1.0 for x in phases[-1]])
        ref = np.asarray(out) * case["target_scale"] + case["target_mean"]
        err = relative(case["prediction"], ref)
        worst = max(worst, err)
        if passes != [3, 3, 1] or not err <= 1e-9:
            failures.append(f"prediction {case['profile']}: passes {passes}, relative error {err:.3e}")
        if phases is not None and not phases[12][0] == 0.99 + 1 / 24 - 1.0:
            failures.append(f"phase after 0.99: {phases[12][0]!r}")
    print(f"multi-pass prediction vs a Python loop over the torch forward: worst relative error {worst:.3e}")
    return failures


def supervised():
    out = subprocess.run(
        [str(BUILD / "bench" / "bench_graph_train_driver"), "supervised"], check=True, capture_output=True, text=True
    ).stdout
    worst_loss = worst_param = 0.0
    failures = []
    for i, case in enumerate(json.loads(out)):
        params = torch.tensor(case["parameters"], requires_grad=True)
        pred, routing, _ = model.graph_step_model.forward(case, params)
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
    failures = supervised() + pretraining() + window_losses() + predictions()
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
