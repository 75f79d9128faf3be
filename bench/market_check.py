"""Accuracy, coverage and relationship cross-check of the market structure
forecaster through bench_market_driver, against statsforecast's AutoETS.

A seeded panel: 12 cities (three regions), 120 origin-destination lanes,
730 days. Log primary = lane level + region effect + weekly profile + the
origin city's AR(1) factor + a local AR(1) + noise - 0.2 on holidays + 0.05 x
the lane's mix feature; 10% of the primary values missing. Secondary:
Poisson with a log mean following the primary's deviation. Two calendar
columns (holiday flag, yearly sine), one mix feature (AR(1), 0.95). The last 28 days are
held out.

Goals (reported, not tuned away):
  - mean per-lane MASE of the primary (log scale; scale: the in-sample MAE
    of the seasonal naive of period 7) at or below seasonal naive's and
    within 10% of AutoETS(season_length=7) on the log primary (gaps
    forward-filled for the peers);
  - held-out coverage of [primary_lower, primary_upper] (calibration on)
    in 0.80-0.97, beside AutoETS's level-90 coverage and both mean log
    widths;
  - planted origin-factor pairs found as residual_correlation: of the
    relationships carrying that kind, the share linking two lanes of one
    origin (precision at top_k) at least 0.8;
  - Python's json reads every row and relationship text.

    make bench && bench/.venv/bin/python bench/market_check.py
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bench", "bench_market_driver")
HOLDOUT = 28


def market_panel(lanes=120, days=730, cities=12, seed=7):
    """Returns (panel dict for the driver without future_calendar, full
    arrays) for `lanes` lanes over `days` days."""
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0.0, 10.0, size=(cities, 2))
    region = np.arange(cities) % 3
    pairs = [(o, d) for o in range(cities) for d in range(cities) if o != d]
    if lanes > len(pairs):  # more lanes than city pairs: repeat pairs as parallel services
        reps = -(-lanes // len(pairs))
        pairs = [(o, d, k) for k in range(reps) for (o, d) in pairs][:lanes]
    else:
        pick = rng.choice(len(pairs), size=lanes, replace=False)
        pairs = [(*pairs[i], 0) for i in sorted(pick)]
    t = np.arange(days)
    holiday = (rng.uniform(size=days) < 0.03).astype(float)
    yearly = np.sin(2 * np.pi * t / 365.25)
    calendar = np.stack([holiday, yearly], axis=1)
    factor = np.zeros((days, cities))
    for c in range(cities):
        e = rng.normal(0.0, 0.05, size=days)
        for k in range(1, days):
            factor[k, c] = 0.9 * factor[k - 1, c] + e[k]
    region_effect = rng.normal(0.0, 0.2, size=3)
    L = len(pairs)
    level = rng.normal(4.0, 0.4, size=L)
    weekly = rng.normal(0.0, 0.08, size=(L, 7))
    # A lane's mix share moves slowly (AR(1), 0.95): the forecaster carries
    # the last observed mix forward.
    mix = np.zeros((days, L))
    shocks = rng.normal(0.0, np.sqrt(1.0 - 0.95 ** 2), size=(days, L))
    mix[0] = rng.normal(0.0, 1.0, size=L)
    for k in range(1, days):
        mix[k] = 0.95 * mix[k - 1] + shocks[k]
    logp = np.empty((days, L))
    for l, (o, d, _) in enumerate(pairs):
        e = rng.normal(0.0, 0.03, size=days)
        local = np.zeros(days)
        for k in range(1, days):
            local[k] = 0.5 * local[k - 1] + e[k]
        logp[:, l] = (level[l] + region_effect[region[o]] + weekly[l, t % 7] + factor[:, o] + local
                      + rng.normal(0.0, 0.03, size=days) - 0.2 * holiday + 0.05 * mix[:, l])
    primary = np.exp(logp)
    missing = rng.uniform(size=primary.shape) < 0.10
    primary[missing] = np.nan
    dev = logp - logp.mean(axis=0)
    secondary = rng.poisson(np.exp(2.0 + 0.3 * dev)).astype(float)
    ids = [f"c{o}-c{d}" + (f"#{k}" if k else "") for o, d, k in pairs]
    panel = dict(
        lane_ids=ids, timestamps=t.tolist(), target_names=["rate", "loads"],
        origin_ids=[f"c{o}" for o, _, _ in pairs], destination_ids=[f"c{d}" for _, d, _ in pairs],
        hierarchy_groups=[[f"region{region[o]}"] for o, _, _ in pairs],
        coordinates=[[*pos[o], *pos[d]] for o, d, _ in pairs], frequency="daily")
    return panel, dict(primary=primary, logp=logp, secondary=secondary, calendar=calendar, mix=mix,
                       origins=np.array([o for o, _, _ in pairs]))


def training_panel(panel, arrays, horizon=HOLDOUT):
    n = arrays["primary"].shape[0] - horizon
    p = dict(panel)
    p["timestamps"] = panel["timestamps"][:n]
    p["primary"] = [[None if np.isnan(v) else float(v) for v in row] for row in arrays["primary"][:n]]
    p["secondary"] = arrays["secondary"][:n].tolist()
    p["calendar"] = arrays["calendar"][:n].tolist()
    p["mix"] = [[[float(v)] for v in row] for row in arrays["mix"][:n]]
    p["future_calendar"] = arrays["calendar"][n:n + horizon].tolist()
    p["horizon"] = horizon
    return p


def run_driver(panel_path, out_path, threads=0, rounds=1, horizon=HOLDOUT, options=(), cores=None):
    cmd = [DRIVER, panel_path, str(threads), str(rounds), str(horizon), out_path, *options]
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split("\n")
    return {k: float(v) for k, v in (line.split() for line in out if line.strip())}


def ets_forecast(log_train, horizon=HOLDOUT):
    """AutoETS(7) on the forward-filled log primary: (mean, lo90, hi90), each
    [horizon, lanes]."""
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS
    filled = pd.DataFrame(log_train).ffill().bfill().to_numpy()
    n, L = filled.shape
    df = pd.DataFrame({"unique_id": np.repeat(np.arange(L), n),
                       "ds": np.tile(pd.date_range("2020-01-01", periods=n, freq="D"), L),
                       "y": filled.T.ravel()})
    sf = StatsForecast(models=[AutoETS(season_length=7)], freq="D", n_jobs=-1)
    fc = sf.forecast(df=df, h=horizon, level=[90])
    fc = fc.sort_values(["unique_id", "ds"])
    shape = (L, horizon)
    return (fc["AutoETS"].to_numpy().reshape(shape).T, fc["AutoETS-lo-90"].to_numpy().reshape(shape).T,
            fc["AutoETS-hi-90"].to_numpy().reshape(shape).T)


def mase(actual, forecast, train):
    """Mean over lanes of MAE(held out) / in-sample seasonal-naive-7 MAE."""
    out = []
    for l in range(actual.shape[1]):
        a, f = actual[:, l], forecast[:, l]
        ok = ~np.isnan(a)
        tr = train[:, l]
        d = np.abs(tr[7:] - tr[:-7])
        scale = np.nanmean(d)
        if ok.any() and scale > 0:
            out.append(np.mean(np.abs(a[ok] - f[ok])) / scale)
    return float(np.mean(out))


def main():
    panel, arrays = market_panel()
    n = arrays["primary"].shape[0] - HOLDOUT
    train_log = np.log(arrays["primary"][:n])
    actual = np.log(arrays["primary"][n:])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        pp, op = os.path.join(tmp, "panel.json"), os.path.join(tmp, "out.json")
        with open(pp, "w") as f:
            json.dump(training_panel(panel, arrays), f)
        times = run_driver(pp, op)
        with open(op) as f:
            text = f.read()
    doc = json.loads(text)  # the row and relationship texts, read by Python's json
    rows = doc["rows"]
    L = len(panel["lane_ids"])
    ours = np.array([r["primary"] for r in rows]).reshape(HOLDOUT, L)
    lower = np.array([r["primary_lower"] for r in rows]).reshape(HOLDOUT, L)
    upper = np.array([r["primary_upper"] for r in rows]).reshape(HOLDOUT, L)
    # Seasonal naive over gaps: the last observed value of that weekday.
    filled = np.array(train_log)
    for k in range(7, n):
        gap = np.isnan(filled[k])
        filled[k, gap] = filled[k - 7, gap]
    snaive = np.array([filled[n - 7 + (h % 7)] for h in range(HOLDOUT)])
    ets_mean, ets_lo, ets_hi = ets_forecast(train_log)
    m_ours = mase(actual, np.log(ours), train_log)
    m_naive = mase(actual, snaive, train_log)
    m_ets = mase(actual, ets_mean, train_log)
    ok = ~np.isnan(actual)
    cover = float(np.mean((actual[ok] >= np.log(lower)[ok]) & (actual[ok] <= np.log(upper)[ok])))
    ets_cover = float(np.mean((actual[ok] >= ets_lo[ok]) & (actual[ok] <= ets_hi[ok])))
    width = float(np.mean(np.log(upper) - np.log(lower)))
    ets_width = float(np.mean(ets_hi - ets_lo))
    origin = {pid: o for pid, o in zip(panel["lane_ids"], panel["origin_ids"])}
    corr = [r for r in doc["relationships"] if "residual_correlation" in r["kinds"]]
    same = sum(origin[r["source_lane_id"]] == origin[r["target_lane_id"]] for r in corr)
    precision = same / len(corr) if corr else 0.0
    print(f"fit {times['fit']:.2f} s, predict {times['predict'] * 1e3:.1f} ms, multiplier {doc['multiplier']:.3f}")
    print(f"MASE (log primary): ours {m_ours:.3f}  seasonal naive {m_naive:.3f}  AutoETS {m_ets:.3f}"
          f"  (ours / AutoETS {m_ours / m_ets:.3f})")
    print(f"coverage: ours {cover:.3f} (mean log width {width:.3f})  AutoETS level 90 {ets_cover:.3f}"
          f" (mean log width {ets_width:.3f})")
    print(f"residual_correlation relationships: {len(corr)}, same-origin precision {precision:.3f}")
    if not m_ours <= m_naive:
        failures.append("MASE above seasonal naive")
    if not m_ours <= 1.10 * m_ets:
        failures.append("MASE more than 10% above AutoETS")
    if not 0.80 <= cover <= 0.97:
        failures.append("coverage outside 0.80-0.97")
    if not precision >= 0.8:
        failures.append("residual-correlation precision below 0.8")
    print("all goals met" if not failures else "missed: " + "; ".join(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
