"""Cross-checks of the classical local forecasters against the libraries a
user would otherwise pick, through bench_classical_driver:

  holt       non-seasonal ETS against statsmodels Holt with the same start
             (initial level y0 - b0, initial trend b0 / phi, fixed rates):
             fitted values and forecasts to 1e-10
  baselines  naive, seasonal naive, window average and seasonal window
             average against NumPy (exact) and statsforecast's Naive,
             SeasonalNaive, WindowAverage and SeasonalWindowAverage
  autoets    AutoETS against statsforecast AutoETS(season_length=12) on the
             data sets shipped with pmdarima, read as daily frames with
             season 12, and on a seeded synthetic panel: mean MASE and sMAPE
             of the last 12 points held out
  theta      theta 2 without seasonality against statsmodels
             ThetaModel(y, deseasonalize=False).fit() with its alpha fed in
             (n >= 200, alpha >= 0.2): forecasts to 1e-6 relative
  arima      ARIMA(p, d, 0) against statsmodels AutoReg(w, lags=p,
             trend="c") on the d-times differenced series, forecasts
             integrated back: 1e-6
  autoarima  AutoARIMA against statsforecast AutoARIMA(season_length=1) and
  optheta    pmdarima auto_arima(seasonal=False); OptimizedTheta against
             statsforecast OptimizedTheta and AutoTheta; on the same panels as
             autoets: mean MASE and sMAPE

    make bench-build && /work/benchvenv/bin/python bench/classical_check.py
"""
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_classical_driver")
sys.path.insert(0, HERE)
warnings.simplefilter("ignore")


def driver(*args):
    return subprocess.run([DRIVER, *args], capture_output=True, text=True, check=True).stdout


def check_holt(tmp):
    from statsmodels.tsa.holtwinters import Holt

    rng = np.random.default_rng(3)
    worst = 0.0
    for case in range(40):
        n = int(rng.integers(2, 60))
        y = rng.normal(0, 3, n).cumsum() + 50
        alpha, beta, phi = rng.uniform(0.05, 1.0), rng.uniform(0.0, 1.0), rng.choice([rng.uniform(0.5, 1.0), 1.0])
        h = 10
        path = os.path.join(tmp, "holt.txt")
        with open(path, "w") as f:
            f.write(f"{float(alpha)!r} {float(beta)!r} {float(phi)!r} {h} {n}\n" + " ".join(repr(float(v)) for v in y) + "\n")
        ours = np.array([float(v) for v in driver("holt", path).split()])
        b0 = y[1] - y[0]
        m = Holt(y, damped_trend=phi != 1.0, initialization_method="known", initial_level=y[0] - b0,
                 initial_trend=b0 / phi).fit(smoothing_level=alpha, smoothing_trend=beta,
                                             **({"damping_trend": phi} if phi != 1.0 else {}), optimized=False)
        ref = np.concatenate([m.fittedvalues, m.forecast(h)])
        worst = max(worst, float(np.max(np.abs(ours - ref))))
    print(f"holt: 40 series, max |ours - statsmodels| over fitted values and forecasts = {worst:.3g}"
          f" -> {'OK' if worst <= 1e-10 else 'FAIL'}")


def check_baselines(tmp):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import Naive, SeasonalNaive, SeasonalWindowAverage, WindowAverage

    rng = np.random.default_rng(5)
    m, window, k, h = 7, 5, 3, 17
    series = [rng.normal(10, 4, int(rng.integers(21, 80))) for _ in range(50)]
    path = os.path.join(tmp, "baselines.txt")
    with open(path, "w") as f:
        f.write(f"{m} {window} {k} {h}\n")
        for y in series:
            f.write(f"{len(y)} " + " ".join(repr(float(v)) for v in y) + "\n")
    lines = driver("baselines", path).strip().split("\n")
    ours = [np.array([[float(v) for v in line.split()] for line in lines[i * 50:(i + 1) * 50]]) for i in range(4)]
    steps = np.arange(h)
    numpy_ref = [
        np.array([np.full(h, y[-1]) for y in series]),
        np.array([y[len(y) - m + steps % m] for y in series]),
        np.array([np.full(h, np.mean(y[-window:])) for y in series]),
        np.array([[np.mean([y[len(y) + p % m - j * m] for j in range(1, k + 1)]) for p in steps] for y in series]),
    ]
    df = pd.concat([pd.DataFrame({"unique_id": i, "ds": pd.date_range("2024-01-01", periods=len(y), freq="D"),
                                  "y": y}) for i, y in enumerate(series)])
    sf = StatsForecast(models=[Naive(), SeasonalNaive(season_length=m), WindowAverage(window_size=window),
                               SeasonalWindowAverage(season_length=m, window_size=k)], freq="D")
    fc = sf.forecast(df=df, h=h).sort_values(["unique_id", "ds"])
    peer = [fc[c].to_numpy().reshape(50, h) for c in ["Naive", "SeasonalNaive", "WindowAverage",
                                                       "SeasWA"]]
    for name, o, r, p in zip(["naive", "seasonal_naive", "window_average", "seasonal_window_average"], ours,
                             numpy_ref, peer):
        exact = np.array_equal(o, r)
        print(f"{name}: NumPy {'exact' if exact else 'DIFFERS max ' + str(np.max(np.abs(o - r)))}, "
              f"statsforecast max |diff| {np.max(np.abs(o - p)):.3g}")


def check_autoets(tmp):
    import pmdarima.datasets as ds
    from classical_bench import make_panel, scores, SEASON, HORIZON

    sets = {name: getattr(ds, f"load_{name}")() for name in
            ["airpassengers", "wineind", "woolyrnq", "austres", "heartrate", "lynx", "taylor", "sunspots"]}
    rows = []
    for name, y in sets.items():
        y = np.asarray(y, dtype=np.float64)[-(12 * 30 + HORIZON):]
        rows.append((name, y[:-HORIZON][None, :], y[-HORIZON:][None, :]))
    train, actual = make_panel(300, seed=21)
    rows.append(("synthetic300", train, actual))
    import classical_bench as cb
    for name, tr, ac in rows:
        data = os.path.join(tmp, "p.bin")
        with open(data, "wb") as f:
            f.write(np.int64(tr.shape[0]).tobytes())
            f.write(np.int64(tr.shape[1]).tobytes())
            f.write(tr.astype(np.float64).tobytes())
        np.save(os.path.join(tmp, "p.npy"), tr)
        out = driver("autoets", data, os.path.join(tmp, "o.bin"), str(SEASON), str(HORIZON), "1").strip()
        if out.startswith("ERR"):
            print(f"{name}: ostrel {out}")
            continue
        ours = np.fromfile(os.path.join(tmp, "o.bin")).reshape(tr.shape[0], HORIZON)
        subprocess.run([sys.executable, cb.__file__, "--peer", os.path.join(tmp, "p.npy"),
                        os.path.join(tmp, "q.npy"), "1", "1"], check=True, capture_output=True)
        peer = np.load(os.path.join(tmp, "q.npy"))
        (om, os_), (pm, ps) = scores(tr, ac, ours), scores(tr, ac, peer)
        print(f"{name:14s} n={tr.shape[1]:4d}: MASE ostrel {om:.4f} statsforecast {pm:.4f} | "
              f"sMAPE {os_:.3f} vs {ps:.3f}")


def check_theta(tmp):
    from statsmodels.tsa.forecasting.theta import ThetaModel

    rng = np.random.default_rng(11)
    worst, cases = 0.0, 0
    while cases < 30:
        n = int(rng.integers(200, 400))
        y = rng.normal(0, 1, n).cumsum() + rng.normal(0, 0.2) * np.arange(n) + 100
        res = ThetaModel(y, deseasonalize=False).fit()
        alpha = float(res.params["alpha"])
        if alpha < 0.2:
            continue
        cases += 1
        h = 12
        path = os.path.join(tmp, "theta.txt")
        with open(path, "w") as f:
            f.write(f"2.0 {alpha!r} {h} {n}\n" + " ".join(repr(float(v)) for v in y) + "\n")
        ours = np.array([float(v) for v in driver("theta", path).split()])[n:]
        ref = np.asarray(res.forecast(h))
        worst = max(worst, float(np.max(np.abs(ours - ref) / np.abs(ref))))
    print(f"theta: 30 series, max relative |ours - statsmodels ThetaModel| = {worst:.3g}"
          f" -> {'OK' if worst <= 1e-6 else 'FAIL'}")


def check_arima(tmp):
    from statsmodels.tsa.ar_model import AutoReg

    rng = np.random.default_rng(13)
    worst = 0.0
    for case in range(36):
        p, d = case % 4 + 1, case % 3
        n = int(rng.integers(40, 200))
        e = rng.normal(0, 1, n + 50)
        x = np.zeros(n + 50)
        for t in range(2, n + 50):
            x[t] = 0.3 + 0.5 * x[t - 1] - 0.2 * x[t - 2] + e[t]
        y = x[50:]
        for _ in range(d):
            y = np.cumsum(y)
        h = 10
        path = os.path.join(tmp, "arima.txt")
        with open(path, "w") as f:
            f.write(f"{p} {d} 0 {h} {n}\n" + " ".join(repr(float(v)) for v in y) + "\n")
        ours = np.array([float(v) for v in driver("arima", path).split()])[:h]
        w = np.diff(y, n=d) if d else y
        fc = AutoReg(w, lags=p, trend="c").fit().forecast(h)
        for level in range(d, 0, -1):  # integrate back through the last value of each level
            fc = np.cumsum(fc) + np.diff(y, n=level - 1)[-1]
        scale = np.maximum(np.abs(fc), 1.0)
        worst = max(worst, float(np.max(np.abs(ours - fc) / scale)))
    print(f"arima: 36 series, max |ours - AutoReg| / max(|ref|, 1) = {worst:.3g}"
          f" -> {'OK' if worst <= 1e-6 else 'FAIL'}")


def check_search(tmp, model, peers):
    import pmdarima.datasets as ds
    from classical_bench import make_panel, scores, SEASON, HORIZON
    import classical_bench as cb

    sets = {name: getattr(ds, f"load_{name}")() for name in
            ["airpassengers", "wineind", "woolyrnq", "austres", "heartrate", "lynx", "taylor", "sunspots"]}
    rows = []
    for name, y in sets.items():
        y = np.asarray(y, dtype=np.float64)[-(12 * 30 + HORIZON):]
        rows.append((name, y[:-HORIZON][None, :], y[-HORIZON:][None, :]))
    train, actual = make_panel(60, seed=22)
    rows.append(("synthetic60", train, actual))
    totals = {}
    for name, tr, ac in rows:
        data = os.path.join(tmp, "p.bin")
        with open(data, "wb") as f:
            f.write(np.int64(tr.shape[0]).tobytes())
            f.write(np.int64(tr.shape[1]).tobytes())
            f.write(tr.astype(np.float64).tobytes())
        np.save(os.path.join(tmp, "p.npy"), tr)
        season = "0" if model == "autoarima" else str(SEASON)
        out = driver(model, data, os.path.join(tmp, "o.bin"), season, str(HORIZON), "1").strip()
        if out.startswith("ERR"):
            print(f"{model} {name}: ostrel {out}")
            continue
        result = {"ostrel": scores(tr, ac, np.fromfile(os.path.join(tmp, "o.bin")).reshape(tr.shape[0], HORIZON))}
        for peer in peers:
            subprocess.run([sys.executable, cb.__file__, "--peer", os.path.join(tmp, "p.npy"),
                            os.path.join(tmp, "q.npy"), "1", "1", peer], check=True, capture_output=True)
            result[peer] = scores(tr, ac, np.load(os.path.join(tmp, "q.npy")))
        for k, v in result.items():
            totals.setdefault(k, []).append(v)
        print(f"{model} {name:14s}: " + " | ".join(f"{k} MASE {m:.4f} sMAPE {s_:.3f}" for k, (m, s_) in result.items()))
    print(f"{model} mean over panels: " + " | ".join(
        f"{k} MASE {np.mean([m for m, _ in v]):.4f} sMAPE {np.mean([s_ for _, s_ in v]):.3f}" for k, v in totals.items()))


def main():
    only = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        for name, fn in [("holt", check_holt), ("baselines", check_baselines), ("autoets", check_autoets),
                         ("theta", check_theta), ("arima", check_arima),
                         ("autoarima", lambda t: check_search(t, "autoarima", ["autoarima", "pmdarima"])),
                         ("optheta", lambda t: check_search(t, "optheta", ["optimizedtheta", "autotheta"]))]:
            if not only or name in only:
                fn(tmp)


if __name__ == "__main__":
    main()
