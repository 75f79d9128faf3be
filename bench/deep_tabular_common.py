"""Shared pieces of the deep tabular cross-checks and benchmarks: the C++
driver (bench/cpp/deep_tabular_driver.cpp, built by `make bench` into
build/bench) and the data both sides see."""

import json
import os
import pathlib
import subprocess
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / os.environ.get("OSTREL_BUILD", "build") / "bench" / "bench_deep_tabular_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_tabular_"))


def run_driver(mode, payload, repeats=1, threads=None):
    """Runs one mode of the driver; returns (seconds, result)."""
    path = TMP / f"input_{mode}.json"
    path.write_text(json.dumps(payload))
    args = [str(DRIVER), mode, str(path), str(repeats)]
    if threads is not None:
        args.append(str(threads))
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    return doc["seconds"], doc["result"]


def write_raw(name, array):
    path = TMP / name
    np.ascontiguousarray(array).tofile(path)
    return str(path)


def write_text(name, text):
    path = TMP / name
    path.write_text(text)
    return str(path)


def logistic_rows(n, d, seed):
    """Rows with a logistic event: P(y=1) = sigmoid(x . beta - 0.3)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    beta = np.linspace(1.0, -0.5, d)
    p = 1.0 / (1.0 + np.exp(-(x @ beta - 0.3)))
    y = (rng.random(n) < p).astype(np.float64)
    return x, y


def candidates(decisions, per_decision, seed):
    """Candidate objects of `decisions` decisions (ids in shuffled order)."""
    rng = np.random.default_rng(seed)
    out = []
    for d in rng.permutation(decisions):
        for c in range(per_decision):
            out.append({
                "decision_id": f"d{d:06d}",
                "candidate_id": f"c{c:02d}",
                "candidate_value": round(float(rng.uniform(0, 10)), 3),
                "utility": round(float(rng.normal()), 4),
                "response_probability": round(float(rng.uniform()), 4),
                "risk_score": round(float(rng.uniform()), 4),
                "chosen": bool(c == rng.integers(per_decision)) if c == 0 or rng.random() < 0.2 else False,
            })
    return out


# ---- the pandas transcription of the constrained selection -----------------

def pandas_select(text, objective_risk_aversion, max_risk):
    """Objective "expected_value" (value - risk * a), hard cap on risk_score,
    fallback to all candidates of a decision when none passes; ties by the
    smaller candidate_id, then input order."""
    import pandas as pd

    frame = pd.DataFrame(json.loads(text))
    a = objective_risk_aversion
    frame["order"] = np.arange(len(frame))
    frame["total"] = frame["candidate_value"] - frame["risk_score"] * a
    frame["feasible"] = frame["risk_score"] <= max_risk
    any_feasible = frame.groupby("decision_id")["feasible"].transform("any")
    pool = frame[frame["feasible"] | ~any_feasible]
    pool = pool.sort_values(["decision_id", "total", "candidate_id", "order"],
                            ascending=[True, False, True, True], kind="stable")
    best = pool.groupby("decision_id", sort=True).head(1)
    feasible = best["decision_id"].map(any_feasible.groupby(frame["decision_id"]).first())
    reason = np.where(feasible, "constraints_satisfied", "fallback:best_effort")
    return [
        {"decision_id": d, "candidate_id": c, "candidate_value": float(v), "score": float(s), "reason_code": r}
        for d, c, v, s, r in zip(best["decision_id"], best["candidate_id"], best["candidate_value"],
                                 best["total"], reason)
    ]
