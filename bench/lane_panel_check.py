"""Cross-checks of the lane neural panel forecaster through
bench_lane_panel_driver:

  keys      FNV-1a units and the three seedings of the key vectors against a
            ten-line Python reference using math.sin, bit for bit.
  report    on a small lane panel: the components report's "prediction"
            equals the inner point forecast for steps up to n_forecasts;
            every history record's "residual" is "actual" - "fitted"
            exactly, its fitted value is the sum of its parts, the first
            n_lags records carry no network terms, and the autoregressive
            term recomputed in NumPy from the stored network and scaler (read
            from the stored form) matches to 1e-9.
  accuracy  a seeded lane panel (30 origins x 30 destinations, 300 lanes with
            origin and destination effects and a weekly season; 60 lanes
            unseen; the last 28 days held out): MASE of the lane forecaster
            on the fitted lanes against the plain neural panel forecaster on
            the same lanes (goal <= 1.15x) and statsforecast's
            SeasonalNaive(7) (goal below); the unseen lanes' MASE beside the
            mean seasonal naive of their same-origin lanes. A miss is
            reported, not tuned away.

    make bench && bench/.venv/bin/python bench/lane_panel_check.py [keys|report|accuracy]..
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bench", "bench_lane_panel_driver")
M64 = (1 << 64) - 1
HOLDOUT = 28
THREADS = min(4, os.cpu_count())
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


# The reference: FNV-1a (offset basis, prime 1099511628211) and the seeded
# key pattern (32-bit FNV prime in 64-bit arithmetic, multiply then XOR).
def fnv1a_unit(text):
    h = 1469598103934665603  # the starting value this system fixes (not the usual basis)
    for b in text.encode():
        h = ((h ^ b) * 1099511628211) & M64
    return (h % 10000) / 10000


def key_vector(key, seed, tweak, dim):
    h = seed ^ tweak
    for b in key.encode():
        h = ((h * 16777619) & M64) ^ b
    e = float(h) + 1.0
    return [(math.sin(((i + 1) * e) * 0.037) * 0.01) * 100 for i in range(dim)]


def check_keys():
    keys = ["", "a", "o17", "Zürich", "d:x->y", "lane " * 40]
    dim = 12
    ok = True
    for seed in (0, 7, M64):
        lines = subprocess.run([DRIVER, "keys", str(seed), str(dim), *keys], check=True, capture_output=True,
                               text=True).stdout.strip().split("\n")
        for k, key in enumerate(keys):
            unit, *vectors = lines[4 * k:4 * k + 4]
            ok &= float.fromhex(unit.split()[1]) == fnv1a_unit(key)
            for tweak, line in zip((0, 0xD057, 0x1A9E), vectors):
                ok &= [float.fromhex(v) for v in line.split()] == key_vector(key, seed, tweak, dim)
    check("hash units and key vectors equal the Python reference bit for bit", ok)
    check("hash unit of the empty text is 0.5603", fnv1a_unit("") == 0.5603)
    check("key a, seed 0: value[0] = (sin(98 x 0.037) x 0.01) x 100",
          key_vector("a", 0, 0, 1)[0] == (math.sin(98 * 0.037) * 0.01) * 100)


def lane_panel(origins=30, destinations=30, lanes=300, days=364, seed=3):
    rng = np.random.default_rng(seed)
    o_eff = rng.normal(0, 8, origins)
    d_eff = rng.normal(0, 5, destinations)
    o_amp = rng.uniform(2, 6, origins)
    pairs = rng.choice(origins * destinations, lanes, replace=False)
    t = np.arange(days)
    ids, ys = [], []
    for p in pairs:
        o, d = divmod(int(p), destinations)
        phase = 2 * np.pi * d / destinations
        y = 50 + o_eff[o] + d_eff[d] + o_amp[o] * np.sin(2 * np.pi * t / 7 + phase) + rng.normal(0, 1.5, days)
        ids.append(f"o{o}:d{d}")
        ys.append(y)
    return ids, np.array(ys)


def write_train(ids, y, path):
    with open(path, "w") as f:
        f.write("series,day,target\n")
        for s, row in zip(ids, y):
            for d, v in enumerate(row):
                f.write(f"{s},{d},{float(v)!r}\n")


def mlp_forward(net, x):
    """The stored network run as the engine runs it: each layer a 32-bit
    dense operation (inputs, weights and biases rounded to f32, products
    summed in f32 in input order after the bias), ReLU between layers."""
    a = np.asarray(x, dtype=np.float64)
    layers = net["layers"]
    for k, layer in enumerate(layers):
        w = np.asarray(layer["weights"], dtype=np.float32)
        acc = np.asarray(layer["biases"], dtype=np.float32).copy()
        a32 = a.astype(np.float32)
        for i in range(w.shape[1]):
            acc = acc + w[:, i] * a32[i]
        a = acc.astype(np.float64)
        if k + 1 < len(layers):
            a = np.maximum(a, 0.0)
    return a


def check_report():
    ids, y = lane_panel(origins=3, destinations=3, lanes=5, days=40, seed=9)
    lags, nf = 4, 3
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "train.csv")
        write_train(ids, y, path)
        out = subprocess.run([DRIVER, "report", path, "5", f"n_lags={lags}", f"n_forecasts={nf}", "ar_layers=6",
                              "epochs=4", "weekly=2", "embedding_dim=3"], check=True, capture_output=True,
                             text=True).stdout
    doc = json.loads(out)
    state, comp, hist = doc["state"], doc["components"], doc["history"]
    inner = {(s, h): v for s, h, v in doc["inner"]}
    series = comp["series"] if "series" in comp else comp
    same = all(rec["prediction"] == inner[(sid, rec["horizon"])]
               for sid, recs in series.items() for rec in recs if rec["horizon"] <= nf)
    check("components prediction = point forecast for steps <= n_forecasts", same)
    records = hist["series"] if isinstance(hist, dict) and "series" in hist else hist
    flat = [r for recs in (records.values() if isinstance(records, dict) else [records]) for r in recs]
    check("history residual = actual - fitted exactly", all(r["residual"] == r["actual"] - r["fitted"] for r in flat))
    parts = max(abs(r["fitted"] - (r["trend"] + r["additive_total"] + r["multiplicative_total"] + r["ar_component"]
                                   + r["lagged_regressor_component"])) / max(1.0, abs(r["fitted"])) for r in flat)
    check("history fitted = trend + feature totals + network terms", parts <= 1e-9, f"worst {parts:.2e}")
    check("no network terms in the first n_lags records",
          all(r["ar_component"] == 0 for r in flat if r["index"] < lags)
          and any(r["ar_component"] != 0 for r in flat if r["index"] >= lags))
    mean, scale = state["scaler"]["mean"], state["scaler"]["scale"]
    worst = 0.0
    by_series = defaultdict_list(flat)
    for sid, recs in by_series.items():
        recs.sort(key=lambda r: r["index"])
        target = np.array([r["actual"] for r in recs])
        trend = (np.array([r["trend"] for r in recs]) - mean) / scale
        for o in range(lags, len(recs)):
            x = (target[o - lags:o] - mean) / scale - trend[o - lags:o]
            a = mlp_forward(state["ar_net"], x)[0] * scale
            worst = max(worst, abs(a - recs[o]["ar_component"]) / max(1.0, abs(a)))
    check("autoregressive terms recomputed in NumPy from the stored state", worst <= 1e-9, f"worst {worst:.2e}")


def defaultdict_list(flat):
    out = {}
    for r in flat:
        out.setdefault(r["series_id"], []).append(r)
    return out


def mase(actual, pred, history):
    scale = np.mean(np.abs(history[:, 7:] - history[:, :-7]), axis=1)
    return np.mean(np.mean(np.abs(actual - pred), axis=1) / scale)


def run_fit(train_path, ids_path, model, options, threads):
    out = subprocess.run([DRIVER, "fit", train_path, str(threads), "1", str(HOLDOUT), model, ids_path, *options],
                         check=True, capture_output=True, text=True).stdout.strip().split("\n")
    times = {k: float(v) for k, v in (line.split() for line in out[:3])}
    preds = {}
    for line in out[3:]:
        s, h, v = line.split(",")
        preds.setdefault(s, {})[int(h)] = float(v)
    return times, preds


ACCURACY_OPTIONS = ["n_lags=14", "n_forecasts=28", "ar_layers=32", "weekly=3", "trend_mode=local",
                    "seasonality_global_local=local", "epochs=20", "embedding_dim=8"]


def check_accuracy():
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import SeasonalNaive

    ids, y = lane_panel()
    seen, unseen = ids[:240], ids[240:]
    train, test = y[:, :-HOLDOUT], y[:, -HOLDOUT:]
    with tempfile.TemporaryDirectory() as tmp:
        path, lanes = os.path.join(tmp, "train.csv"), os.path.join(tmp, "ids")
        write_train(seen, train[:240], path)
        with open(lanes, "w") as f:
            f.write("\n".join(ids) + "\n")
        _, lane = run_fit(path, lanes, "lane", ACCURACY_OPTIONS, THREADS)
        _, plain = run_fit(path, lanes, "plain", [o for o in ACCURACY_OPTIONS if "embedding" not in o],
                           THREADS)
    grid = lambda preds, names: np.array([[preds[s][h] for h in range(1, HOLDOUT + 1)] for s in names])
    df = pd.DataFrame({"unique_id": np.repeat(seen, train.shape[1]),
                       "ds": np.tile(pd.date_range("2020-01-01", periods=train.shape[1], freq="D"), len(seen)),
                       "y": train[:240].ravel()})
    sn = StatsForecast(models=[SeasonalNaive(7)], freq="D").forecast(df=df, h=HOLDOUT).reset_index()
    sn_grid = np.array([sn[sn.unique_id == s]["SeasonalNaive"].to_numpy() for s in seen])
    m_lane = mase(test[:240], grid(lane, seen), train[:240])
    m_plain = mase(test[:240], grid(plain, seen), train[:240])
    m_sn = mase(test[:240], sn_grid, train[:240])
    check("fitted lanes: lane MASE <= 1.15 x plain and below SeasonalNaive(7)",
          m_lane <= 1.15 * m_plain and m_lane < m_sn,
          f"lane {m_lane:.4f}  plain {m_plain:.4f} (ratio {m_lane / m_plain:.3f})  SeasonalNaive(7) {m_sn:.4f}")
    # Unseen lanes against the mean seasonal naive of their same-origin lanes.
    origin = lambda s: s.split(":")[0]
    donors = {s: [k for k, t in enumerate(seen) if origin(t) == origin(s)] for s in unseen}
    have = [k for k, s in enumerate(unseen) if donors[s]]
    base = np.array([sn_grid[donors[unseen[k]]].mean(axis=0) for k in have])
    rows = [240 + k for k in have]
    m_unseen = mase(test[rows], grid(lane, [unseen[k] for k in have]), train[rows])
    m_base = mase(test[rows], base, train[rows])
    print(f"     unseen lanes ({len(have)} with a fitted same-origin lane): lane MASE {m_unseen:.4f}, "
          f"same-origin mean seasonal naive {m_base:.4f}")


def main():
    which = sys.argv[1:] or ["keys", "report", "accuracy"]
    for name in which:
        {"keys": check_keys, "report": check_report, "accuracy": check_accuracy}[name]()
    if failures:
        print("FAILED:", ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
