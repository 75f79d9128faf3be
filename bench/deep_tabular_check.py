"""Cross-checks of the deep tabular models against reference libraries.

Checks (each prints its largest deviation and fails on a breach):
  1. adamw_update against torch.optim.AdamW in f64 (|g| < 10), 3,000 steps,
     1e-12 relative;
  2. the host tanh trainer against a PyTorch f64 per-sample loop (same
     start, decay on weights only), log-loss and squared error, weights
     within 1e-10 after 240 epochs;
  3. tanh scoring against NumPy f32, 1e-5;
  4. the event model's held-out AUC within 0.02 of scikit-learn's
     LogisticRegression on 10,000 logistic rows;
  5. the response slope and the residual scale against NumPy, 1e-12;
  6. constrained selections equal to a pandas transcription;
  7. choice probabilities against scipy.special.softmax per decision (1e-6),
     brier against scikit-learn and ECE against NumPy (1e-12).

    make build JOBS=3 && bench/setup
    bench/.venv/bin/python bench/deep_tabular_check.py
"""

import json

import numpy as np

from deep_tabular_common import (candidates, logistic_rows, pandas_select, run_driver, write_raw,
                                 write_text)

worst = {}


def record(name, dev, tol):
    worst[name] = max(worst.get(name, 0.0), dev)
    if not dev <= tol:
        raise SystemExit(f"{name}: deviation {dev:.3e} above {tol:.0e}")


def relative(got, want):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    return float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want))))


def check_adamw():
    import torch

    rng = np.random.default_rng(1)
    params = rng.normal(size=6)
    grads = np.clip(rng.normal(scale=3.0, size=(3000, 6)), -9.9, 9.9)
    for lr, wd in [(0.01, 0.0), (0.003, 0.05)]:
        _, ours = run_driver("adamw", {"params": params.tolist(), "grads": grads.tolist(), "lr": lr, "wd": wd})
        p = torch.tensor(params, dtype=torch.float64, requires_grad=True)
        opt = torch.optim.AdamW([p], lr=lr, betas=(0.9, 0.999), eps=1e-8, weight_decay=wd)
        for g in grads:
            p.grad = torch.tensor(g, dtype=torch.float64)
            opt.step()
        record("adamw vs torch (relative)", relative(ours["params"], p.detach().numpy()), 1e-12)


def torch_tanh_loop(x, t, means, bias, logistic):
    import torch

    f64 = torch.float64
    n, d = x.shape
    h = min(max(d, 2), 8)
    w1 = torch.tensor([[((((j + 1) * (k + 3)) % 7) - 3) * 0.03 for k in range(d)] for j in range(h)], dtype=f64)
    b1 = torch.zeros(h, dtype=f64)
    w2 = torch.tensor([0.05 if j % 2 == 0 else -0.05 for j in range(h)], dtype=f64)
    b2 = torch.tensor(bias, dtype=f64)
    for p in (w1, b1, w2, b2):
        p.requires_grad_(True)
    v_all = torch.tensor(x - means, dtype=f64)
    t_all = torch.tensor(t, dtype=f64)
    lr = 0.05 if logistic else 0.02
    for _ in range(240):
        for r in range(n):
            y = b2 + w2 @ torch.tanh(w1 @ v_all[r] + b1)
            if logistic:
                loss = torch.nn.functional.binary_cross_entropy_with_logits(y, t_all[r])
            else:
                loss = (y - t_all[r]) ** 2
            g1, gb1, g2, gb2 = torch.autograd.grad(loss, (w1, b1, w2, b2))
            with torch.no_grad():
                w1 -= lr * (1e-4 * w1 + g1)
                b1 -= lr * gb1
                w2 -= lr * (1e-4 * w2 + g2)
                b2 -= lr * gb2
    return [w.detach().numpy() for w in (w1, b1, w2, b2)]


def check_host_trainer():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 3))
    for logistic in (True, False):
        t = (x[:, 0] - x[:, 1] > 0).astype(float) if logistic else np.sin(x[:, 0]) + 0.5 * x[:, 2]
        _, net = run_driver("host_trainer", {"rows": x.tolist(), "targets": t.tolist(), "logistic": logistic})
        w1, b1, w2, b2 = torch_tanh_loop(x, t, np.array(net["means"]), net["initial_bias"], logistic)
        dev = max(np.max(np.abs(np.array(net["hidden_weights"]) - w1)), np.max(np.abs(np.array(net["hidden_biases"]) - b1)),
                  np.max(np.abs(np.array(net["output_weights"]) - w2)), abs(net["output_bias"] - float(b2)))
        record(f"host trainer vs torch ({'log-loss' if logistic else 'squared'})", float(dev), 1e-10)


def fit_event(x, y):
    _, text = run_driver("event_fit", {"features_json": json.dumps(x.tolist()), "labels": y.tolist()})
    return json.loads(text)


def numpy_scores(artifact, x):
    v = (x - np.array(artifact["feature_means"])).astype(np.float32)
    w = np.array(artifact["hidden_weights"], dtype=np.float32).T
    b = np.array(artifact["hidden_biases"], dtype=np.float32)
    a = np.tanh(v @ w + b).astype(np.float64)
    return a @ np.array(artifact["output_weights"]) + artifact["intercept"]


def check_scoring_and_auc():
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import roc_auc_score

    x, y = logistic_rows(10000, 8, 3)
    xt, yt = logistic_rows(10000, 8, 4)
    artifact = fit_event(x, y)
    _, scores = run_driver("event_predict", {"artifact": json.dumps(artifact), "rows_file": write_raw("xt.f64", xt),
                                             "n": len(xt), "d": 8})
    record("scoring vs numpy f32", relative(scores, numpy_scores(artifact, xt)), 1e-5)
    ours = roc_auc_score(yt, scores)
    peer = roc_auc_score(yt, LogisticRegression().fit(x, y).decision_function(xt))
    print(f"event AUC {ours:.4f}, LogisticRegression AUC {peer:.4f}")
    record("event AUC gap", abs(ours - peer), 0.02)


def check_response_and_residual():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(300, 3))
    c = rng.uniform(0, 5, 300)
    r = 1.0 + 0.7 * c + x[:, 0] + rng.normal(scale=0.3, size=300)
    rows = [{"features": xi.tolist(), "candidate_value": float(ci), "response": float(ri)} for xi, ci, ri in zip(x, c, r)]
    _, text = run_driver("response_fit", {"rows_json": json.dumps(rows), "response_type": "continuous"})
    slope = np.sum((r - r.mean()) * (c - c.mean())) / (np.sum((c - c.mean()) ** 2) + 1e-9)
    record("response slope vs numpy", relative(json.loads(text)["candidate_slope"], slope), 1e-12)

    base = rng.uniform(10, 20, 300)
    actual = base + 1.5 + rng.normal(size=300)
    labelled = rng.random(300) < 0.8
    rows = [{"baseline_value": float(b), "actual_value": float(a) if keep else None, "features": xi.tolist()}
            for b, a, keep, xi in zip(base, actual, labelled, x)]
    _, text = run_driver("residual_fit", {"rows_json": json.dumps(rows)})
    residuals = (actual - base)[labelled]
    record("residual scale vs numpy", relative(json.loads(text)["residual_scale"], residuals.std()), 1e-12)


def check_selection():
    cands = candidates(2000, 6, 6)
    text = json.dumps(cands)
    _, rows = run_driver("select", {"candidates_file": write_text("cands.json", text), "objective": "expected_value",
                                    "constraints_json": json.dumps({"max_risk_score": 0.15}),
                                    "fallback": "best_effort", "risk_aversion": 0.5})
    ours = json.loads(rows)
    peer = pandas_select(text, 0.5, 0.15)
    if ours != peer:
        bad = next(i for i, (a, b) in enumerate(zip(ours, peer)) if a != b)
        raise SystemExit(f"selection differs from pandas at row {bad}: {ours[bad]} vs {peer[bad]}")
    fallbacks = sum(r["reason_code"] != "constraints_satisfied" for r in ours)
    print(f"selection: {len(ours)} decisions equal to pandas ({fallbacks} by fallback)")


def check_choice():
    from scipy.special import softmax
    from sklearn.metrics import brier_score_loss

    cands = candidates(500, 5, 7)
    _, text = run_driver("choice", {"candidates_file": write_text("choice_candidates.json", json.dumps(cands)),
                                    "temperature": 0.7})
    report = json.loads(text)
    by = {}
    for p in report["predictions"]:
        by.setdefault(p["decision_id"], []).append(p)
    probs, labels = [], []
    chosen = {}
    for c in cands:
        if c["chosen"] and c["decision_id"] not in chosen:
            chosen[c["decision_id"]] = c["candidate_id"]
    dev = 0.0
    for d, ps in by.items():
        u = np.array([p["utility"] for p in ps])
        want = softmax(u / 0.7)
        dev = max(dev, float(np.max(np.abs(np.array([p["choice_probability"] for p in ps]) - want))))
        if d in chosen:
            probs += [p["choice_probability"] for p in ps]
            labels += [1.0 if p["candidate_id"] == chosen[d] else 0.0 for p in ps]
    record("choice probability vs scipy softmax", dev, 1e-6)
    probs, labels = np.array(probs), np.array(labels)
    record("brier vs sklearn", abs(report["calibration"]["brier"] - brier_score_loss(labels, probs)), 1e-12)
    bins = np.minimum((probs * 5).astype(int), 4)
    bins = np.where(probs >= 0.8, 4, np.select([probs < 0.2, probs < 0.4, probs < 0.6], [0, 1, 2], 3))
    ece = sum(abs(probs[bins == b].mean() - labels[bins == b].mean()) * np.mean(bins == b)
              for b in range(5) if np.any(bins == b))
    record("ece vs numpy", abs(report["calibration"]["ece"] - ece), 1e-12)


def main():
    check_response_and_residual()
    check_selection()
    check_choice()
    check_scoring_and_auc()
    check_host_trainer()
    check_adamw()
    for name, dev in worst.items():
        print(f"{name}: largest deviation {dev:.3e}")
    print("deep tabular cross-checks passed")


if __name__ == "__main__":
    main()
