"""NumPy reference of the intermittent demand methods (zero, Croston, SBA,
TSB, ADIDA) and of the per-series holdout selection among them, written
independently of the C++ code:
Croston as simple exponential smoothing (alpha * x + (1 - alpha) * s) over
the demand sizes and the inter-demand intervals, TSB over the occurrence
indicator, ADIDA over the bucket sums of a reshaped array. Writes
tests/cpp/forecast/fixtures/intermittent_reference.json, read by
intermittent_reference_test.cpp:

    python3 bench/intermittent_reference.py
"""
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "cpp", "forecast", "fixtures", "intermittent_reference.json")


def ses(x, alpha):
    s = x[0]
    for v in x[1:]:
        s = alpha * v + (1 - alpha) * s
    return s


def croston(y, alpha):
    idx = np.flatnonzero(y > 0)
    if idx.size == 0:
        return 0.0
    sizes = y[idx]
    intervals = np.diff(idx + 1, prepend=0).astype(float)
    return ses(sizes, alpha) / ses(intervals, alpha)


def sba(y, alpha):
    return (1 - alpha / 2) * croston(y, alpha)


def tsb(y, alpha, beta):
    idx = np.flatnonzero(y > 0)
    if idx.size == 0:
        return 0.0
    size = ses(y[idx], alpha)
    p = ses(np.concatenate([[0.0], (y > 0).astype(float)]), beta)
    return size * p


def adida(y, alpha, k):
    n = y.size
    if n < k:
        return None
    sums = y[n % k:].reshape(-1, k).sum(axis=1)
    if not (sums != 0).any():
        return 0.0
    return croston(sums, alpha) / k


def loss(actual, forecast, objective):
    n = actual.size
    rmse = float(np.sqrt(np.mean((forecast - actual) ** 2)))
    s = float(np.abs(actual).sum())
    wape = float(np.abs(forecast - actual).sum() / s) if s != 0 else float(np.abs(forecast).sum())
    if objective == "rmse":
        return rmse
    if objective == "wape":
        return wape
    mean_abs = s / n
    norm = rmse / mean_abs if mean_abs > 0 else (rmse / 1e-12 if rmse != 0 else 0.0)
    return 0.5 * (norm + wape)


CODES = {"zero": 0, "croston": 1, "sba": 2, "tsb": 3, "adida": 4}


def method_value(method, y, alpha, beta, k):
    return {"zero": lambda: 0.0, "croston": lambda: croston(y, alpha), "sba": lambda: sba(y, alpha),
            "tsb": lambda: tsb(y, alpha, beta), "adida": lambda: adida(y, alpha, k)}[method]()


def select(y, h, alpha, beta, k, objective):
    train, hold = y[:-h], y[-h:]
    methods = ["zero", "tsb", "sba", "croston"] + (["adida"] if train.size >= k else [])
    if not (train != 0).any():
        methods = ["zero"]
    losses = {m: loss(hold, np.full(h, method_value(m, train, alpha, beta, k)), objective) for m in methods}
    best = min(methods, key=lambda m: (losses[m], CODES[m]))
    ordered = sorted(losses.values())
    margin = ordered[1] - ordered[0] if len(ordered) > 1 else 1e300  # a lone candidate
    return {"method": best, "loss": losses[best], "level": method_value(best, y, alpha, beta, k),
            "margin": margin}


def main():
    rng = np.random.default_rng(1128)
    series = []
    for i in range(40):
        n = int(rng.integers(8, 60))
        p = rng.uniform(0.15, 0.8)
        y = np.where(rng.uniform(size=n) < p, np.round(rng.gamma(2.0, 3.0, size=n), 2), 0.0)
        if i % 5 == 0:
            y[: int(rng.integers(1, 4))] = 0.0  # leading zeros
        if i == 7:
            y[:] = 0.0
        series.append(y)
    cases = []
    for i, y in enumerate(series):
        alpha, beta, k = [(0.1, 0.1, 7), (0.2, 0.3, 3), (0.5, 0.05, 4), (1.0, 1.0, 2)][i % 4]
        h = 1 if y.size < 10 else min(y.size // 5, 8)
        case = {"values": y.tolist(), "alpha": alpha, "beta": beta, "k": k, "holdout": h,
                "croston": croston(y, alpha), "sba": sba(y, alpha), "tsb": tsb(y, alpha, beta),
                "adida": adida(y, alpha, k)}
        case["selection"] = {o: select(y, h, alpha, beta, k, o) for o in ("rmse", "wape", "rmse_wape")}
        cases.append(case)
    with open(OUT, "w") as f:  # one case per line
        f.write('{"cases":[\n' + ",\n".join(json.dumps(c, separators=(",", ":")) for c in cases) + "\n]}\n")
    print(f"wrote {len(cases)} cases to {os.path.relpath(OUT)}")


if __name__ == "__main__":
    main()
