"""Cross-checks of the piecewise-linear seasonal and kriging forecaster classes.

1. Python against C++: a panel fitted through PiecewiseLinearSeasonalForecaster
   and through the C++ API (bench_forecast_pls_driver check) must give the same
   texts, byte for byte: the forecast (ForecastResult JSON), samples,
   quantiles, components, history components and the fitted artifact. The
   artifact loaded back with from_json reproduces every output, and metadata
   and artifact text are the same before and after the prediction calls.
2. KrigingForecaster means (leave-one-series-out ordinary kriging of the
   cutoff values) against pykrige's OrdinaryKriging on the same values,
   coordinates and exponential variogram (pykrige takes the practical range,
   three times ours), to 1e-8; plus the time of both on 1 core and all cores.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/forecast_pls_check.py build/bench/bench_forecast_pls_driver
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from ostrel import _native as n

HORIZON = 14
OPTIONS = dict(yearly_fourier_order=4, weekly_fourier_order=3, changepoints=8, prediction_interval_levels=[0.8, 0.95],
               quantile_levels=[0.1, 0.5, 0.9], uncertainty_samples=64, fit_loss="huber", residual_shock_window=3,
               residual_shock_scale=0.5, residual_shock_decay=0.8, trend_adjustments={5: 1.1})


def panel(series=12, days=420, seed=11):
    rng = np.random.default_rng(seed)
    base = np.datetime64("2022-01-01")
    rows = []
    for s in range(series):
        t = np.arange(days)
        y = (20 + s + 0.01 * (s + 1) * t + 2 * np.sin(2 * np.pi * t / 7 + s) + 3 * np.sin(2 * np.pi * t / 365.25)
             + rng.normal(0, 0.5, days))
        rows += [(f"s{s:02d}", str(base + np.timedelta64(int(i), "D")), float(v)) for i, v in zip(t, y)]
    return rows


def outputs(m):
    return {
        "predict.json": m.predict(HORIZON).to_json(),
        "samples.json": m.samples_json(HORIZON),
        "quantiles.json": m.quantiles_json(HORIZON),
        "components.json": m.components_json(HORIZON),
        "history.json": m.history_components_json(),
        "artifact.json": m.to_json(),
    }


def check_python_vs_cpp(driver):
    rows = panel()
    model = n.PiecewiseLinearSeasonalForecaster(**OPTIONS)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "rows.tsv"), "w") as f:
            f.writelines(f"{s}\t{t}\t{y!r}\n" for s, t, y in rows)
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write(model.to_json())
        subprocess.run([driver, "check", d, str(HORIZON)], check=True)
        model.fit(n.ForecastFrame(rows, "daily"))
        before = (model.metadata_json(), model.to_json())
        got = outputs(model)
        mismatched = []
        for name, text in got.items():
            with open(os.path.join(d, name)) as f:
                if f.read() != text:
                    mismatched.append(name)
    # Python's ForecastResult.to_json and the C++ writer share one writer, so
    # equal texts mean equal doubles (shortest round-trip form).
    print(f"python vs c++: {len(got)} outputs, mismatched {mismatched or 'none'}")
    loaded = n.PiecewiseLinearSeasonalForecaster.from_json(got["artifact.json"])
    round_trip = [k for k, v in outputs(loaded).items() if v != got[k]]
    print(f"to_json/from_json round trip: mismatched {round_trip or 'none'}")
    # Per-call options on the object leave it as it was.
    model.predict(HORIZON, trend_adjustments={1: 2.0}, uncertainty_samples=5, prediction_interval_levels=[0.5])
    model.quantiles_json(HORIZON, quantile_levels=[0.3])
    unchanged = (model.metadata_json(), model.to_json()) == before
    print(f"metadata and artifact unchanged by prediction calls: {unchanged}")
    return not mismatched and not round_trip and unchanged


def pykrige_loo(xy, values, range_, nugget, sill):
    from pykrige.ok import OrdinaryKriging
    out = []
    for i in range(len(values)):
        keep = np.arange(len(values)) != i
        ok = OrdinaryKriging(xy[keep, 0], xy[keep, 1], values[keep], variogram_model="exponential",
                             variogram_parameters={"psill": sill, "range": 3.0 * range_, "nugget": nugget})
        z, _ = ok.execute("points", xy[i:i + 1, 0], xy[i:i + 1, 1], backend="vectorized")
        out.append(float(z[0]))
    return np.array(out)


def kriging_case(count, seed=3):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 10, size=(count, 2))
    days = 30
    base = np.datetime64("2024-01-01")
    rows, last = [], []
    for s in range(count):
        y = 5 + 0.3 * xy[s, 0] - 0.2 * xy[s, 1] + rng.normal(0, 0.3, days)
        rows += [(f"s{s:04d}", str(base + np.timedelta64(i, "D")), float(v)) for i, v in enumerate(y)]
        last.append(float(y[-1]))
    coords = [(f"s{s:04d}", float(xy[s, 0]), float(xy[s, 1])) for s in range(count)]
    return rows, coords, xy, np.array(last)


def check_kriging():
    rows, coords, xy, last = kriging_case(60)
    settings = dict(range=2.5, nugget=0.05, sill=1.5)
    k = n.KrigingForecaster(coords, **settings)
    k.fit(n.ForecastFrame(rows, "daily"))
    ours = np.array([p[4] for p in k.predict(1).predictions()])
    theirs = pykrige_loo(xy, last, settings["range"], settings["nugget"], settings["sill"])
    worst = float(np.max(np.abs(ours - theirs)))
    print(f"KrigingForecaster vs pykrige OrdinaryKriging (60 series, leave one out): max abs diff {worst:.3e}")
    return worst <= 1e-8


def time_kriging(side, count, rounds):
    """One side's best time for fitting and forecasting `count` series."""
    rows, coords, xy, last = kriging_case(count)
    best = math.inf
    for _ in range(rounds):
        t0 = time.perf_counter()
        if side == "ostrel":
            k = n.KrigingForecaster(coords, range=2.5, nugget=0.05, sill=1.5)
            k.fit(n.ForecastFrame(rows, "daily"))
            k.predict(1)
        else:
            pykrige_loo(xy, last, 2.5, 0.05, 1.5)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver", nargs="?")
    ap.add_argument("--time-kriging", nargs=3, metavar=("SIDE", "COUNT", "ROUNDS"))
    ap.add_argument("--series", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if args.time_kriging:
        side, count, rounds = args.time_kriging
        print(time_kriging(side, int(count), int(rounds)))
        return 0
    ok = check_python_vs_cpp(args.driver) & check_kriging()
    # Speed: each side in its own process, rounds interleaved, minimum kept.
    for label, prefix in (("1 core", ["taskset", "-c", "0"]), ("all cores", [])):
        best = {"ostrel": math.inf, "pykrige": math.inf}
        for _ in range(args.rounds):
            for side in best:
                out = subprocess.run(prefix + [sys.executable, __file__, "--time-kriging", side, str(args.series), "1"],
                                     check=True, capture_output=True, text=True).stdout
                best[side] = min(best[side], float(out))
        print(f"kriging {args.series} series, {label}: ostrel {best['ostrel']:.4f}s, pykrige {best['pykrige']:.4f}s, "
              f"ratio pykrige/ostrel {best['pykrige'] / best['ostrel']:.1f}")
    print("all checks passed" if ok else "CHECK FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
