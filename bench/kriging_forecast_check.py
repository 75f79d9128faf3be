"""NumPy reference for the kriging forecasters' tests.

Solves the ordinary-kriging system of every leave-one-series-out target
directly (semivariance matrix with zero diagonal, drift border, np.linalg.solve)
and writes tests/cpp/forecast/fixtures/kriging_forecast_reference.json:

- "loo": per configuration, the estimate and kriging variance of every
  series from all the others (the neighbourhood: the nearest max_neighbors
  others, ties by position);
- "spatial": a five-series panel of residual levels, the corrections and the
  interval bounds the spatial stage must give for given base rows.

Run: python3 bench/kriging_forecast_check.py
"""
import json
import math
import pathlib

import numpy as np

COORDS = [(0.0, 0.0), (1.0, 0.2), (0.3, 1.1), (1.4, 1.3), (2.2, 0.4), (0.9, 2.0)]
VALUES = [10.0, 12.5, 9.0, 14.0, 11.0, 8.5]


def partial(model, d, rng, sill):
    g = d / rng
    if model == "exponential":
        return sill * (1.0 - math.exp(-g))
    if model == "gaussian":
        return sill * (1.0 - math.exp(-g * g))
    if model == "spherical":
        return sill if g >= 1.0 else sill * (1.5 * g - 0.5 * g ** 3)
    return sill * g


def krige(obs, target, cfg):
    """obs: list of (x, y, value); returns (estimate, variance, neighbour positions)."""
    d = [math.hypot(o[0] - target[0], o[1] - target[1]) for o in obs]
    order = sorted(range(len(obs)), key=lambda i: (d[i], i))
    k = len(order) if cfg.get("max_neighbors") is None else min(cfg["max_neighbors"], len(order))
    # Without limits every observation is used, reported in list order.
    idx = order[:k] if cfg.get("max_neighbors") is not None else list(range(len(obs)))
    nb = [obs[i] for i in idx]
    p = 3 if cfg["drift"] == "linear" else 1
    m = len(nb)
    a = np.zeros((m + p, m + p))
    for i in range(m):
        for j in range(m):
            if i != j:
                dij = math.hypot(nb[i][0] - nb[j][0], nb[i][1] - nb[j][1])
                a[i, j] = cfg["nugget"] + partial(cfg["model"], dij, cfg["range"], cfg["sill"])
        a[i, m] = a[m, i] = 1.0
        if p == 3:
            a[i, m + 1] = a[m + 1, i] = nb[i][0]
            a[i, m + 2] = a[m + 2, i] = nb[i][1]
    rhs = np.zeros(m + p)
    for i in range(m):
        rhs[i] = cfg["nugget"] + partial(cfg["model"], d[idx[i]], cfg["range"], cfg["sill"])
    rhs[m] = 1.0
    if p == 3:
        rhs[m + 1], rhs[m + 2] = target
    sol = np.linalg.solve(a, rhs)
    est = float(sol[:m] @ np.array([o[2] for o in nb]))
    var = float(sol @ rhs)
    return est, var, idx


def loo(coords, values, cfg):
    out = []
    for t in range(len(coords)):
        others = [i for i in range(len(coords)) if i != t]
        obs = [(coords[i][0], coords[i][1], values[i]) for i in others]
        est, var, idx = krige(obs, coords[t], cfg)
        out.append({"estimate": est, "variance": var, "neighbors": [others[i] for i in idx]})
    return out


CONFIGS = [
    {"name": "exponential", "model": "exponential", "drift": "ordinary", "range": 1.0, "sill": 1.0, "nugget": 1e-9},
    {"name": "gaussian", "model": "gaussian", "drift": "ordinary", "range": 1.5, "sill": 2.0, "nugget": 0.01},
    {"name": "spherical3", "model": "spherical", "drift": "ordinary", "range": 2.5, "sill": 1.0, "nugget": 1e-6,
     "max_neighbors": 3},
    {"name": "linear_drift", "model": "exponential", "drift": "linear", "range": 2.0, "sill": 1.0, "nugget": 1e-3},
]

# Spatial stage: five series, residual levels, shrinkage 0.5, level 0.8 rows.
SPATIAL_COORDS = COORDS[:5]
RESIDUALS = [0.4, -0.2, 0.7, -0.5, 0.1]
SPATIAL_CFG = {"model": "exponential", "drift": "ordinary", "range": 1.0, "sill": 1.0, "nugget": 1e-6}
SHRINK = 0.5
LEVEL = 0.8
Z = 1.2815515655446004  # standard normal quantile at 0.9


def spatial():
    est = loo(SPATIAL_COORDS, RESIDUALS, SPATIAL_CFG)
    rows = []
    for s, e in enumerate(est):
        for h in (1, 2, 3):
            base, lo, up = 100.0 + s, 100.0 + s - 2.0 - 0.1 * h, 100.0 + s + 3.0 + 0.2 * h
            w = SHRINK ** (h - 1)
            c = w * e["estimate"]
            g = w * math.sqrt(e["variance"]) * Z
            m = base + c
            rows.append({"series": s, "horizon": h, "base": base, "base_lower": lo, "base_upper": up,
                         "mean": m, "lower": m - math.hypot(base - lo, g), "upper": m + math.hypot(up - base, g)})
    return {"coordinates": SPATIAL_COORDS, "residuals": RESIDUALS, "shrinkage": SHRINK, "level": LEVEL,
            "config": SPATIAL_CFG, "estimates": est, "rows": rows}


def main():
    doc = {"coordinates": COORDS, "values": VALUES,
           "loo": [{"config": c, "results": loo(COORDS, VALUES, c)} for c in CONFIGS],
           "spatial": spatial()}
    path = pathlib.Path(__file__).resolve().parent.parent / "tests/cpp/forecast/fixtures/kriging_forecast_reference.json"
    path.write_text(json.dumps(doc, indent=1) + "\n")
    print("wrote", path)


if __name__ == "__main__":
    main()
