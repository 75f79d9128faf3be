"""Cross-checks of the statistical forecaster classes from Python against the
libraries a user would otherwise pick:

  kalman   KalmanForecaster and LocalLevelKalmanForecaster against statsmodels
           UnobservedComponents ("local linear trend", "local level") with the
           variances fixed and the filter started where ours starts: our
           filter takes the first observation as its state (level y0, trend 0,
           covariance r I), so statsmodels filters y[1:] from the prior one
           step later (T a0, T (r I) T' + Q), with its switch to the
           steady-state gain turned off. Forecasts to 1e-9 relative.
  croston  CrostonForecaster(alpha=0.1), SbaForecaster(alpha=0.1) and
           TsbForecaster(alpha=a, beta=b) against statsforecast
           CrostonClassic, CrostonSBA and TSB(alpha_d=a, alpha_p=b) on seeded
           sparse series: flat forecasts to 1e-12 relative.
  holdout  the last 24 months of the monthly CO2 (Mauna Loa, weekly values
           averaged per month) and El Nino (sea surface temperature) series
           held out; Theta, OptimizedTheta, ETS, AutoARIMA, AutoKalman beside
           statsforecast Theta, AutoTheta, AutoETS and AutoARIMA (season 12).
           MASE on the seasonal-naive scale; quoted, not gated. The frames
           step one synthetic day per month.

    PYTHONPATH=build/python /work/benchvenv/bin/python bench/forecast_classes_check.py [kalman|holdout]
"""
import sys
import warnings

import numpy as np

from ostrel import _native as n

warnings.simplefilter("ignore")


def days(count, start="2000-01-01"):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def frame_of(y, sid="s"):
    return n.ForecastFrame([(sid, t, float(v)) for t, v in zip(days(len(y)), y)], "daily")


def check_kalman():
    from statsmodels.tsa.statespace.structural import UnobservedComponents

    rng = np.random.default_rng(17)
    worst = {"kalman": 0.0, "local_level_kalman": 0.0}
    for case in range(60):
        length = int(rng.integers(3, 300))
        y = 50 + rng.normal(0, 1, length).cumsum() + rng.normal(0, 2, length)
        ql, qt, r = (float(v) for v in 10.0 ** rng.uniform(-3, 1, 3))
        h = int(rng.integers(1, 30))
        ours = n.KalmanForecaster(ql, qt, r)
        ours.fit(frame_of(y))
        got = np.array([p[4] for p in ours.predict(h).predictions()])
        mod = UnobservedComponents(y[1:], "local linear trend")
        t = np.array([[1.0, 1.0], [0.0, 1.0]])
        mod.ssm.tolerance = 0.0  # no switch to the steady-state gain
        mod.ssm.initialize_known(np.array([y[0], 0.0]), t @ (r * np.eye(2)) @ t.T + np.diag([ql, qt]))
        want = mod.filter([r, ql, qt]).forecast(h)
        worst["kalman"] = max(worst["kalman"], float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))))

        ours = n.LocalLevelKalmanForecaster(ql, r)
        ours.fit(frame_of(y))
        got = np.array([p[4] for p in ours.predict(h).predictions()])
        mod = UnobservedComponents(y[1:], "local level")
        mod.ssm.tolerance = 0.0
        mod.ssm.initialize_known(np.array([y[0]]), np.array([[r + ql]]))
        want = mod.filter([r, ql]).forecast(h)
        worst["local_level_kalman"] = max(worst["local_level_kalman"],
                                          float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want)))))
    for model, err in worst.items():
        status = "ok" if err <= 1e-9 else "FAIL"
        print(f"kalman: {model} vs statsmodels UnobservedComponents, 60 series: worst relative {err:.2e} {status}")
    return all(err <= 1e-9 for err in worst.values())


def check_croston():
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import TSB, CrostonClassic, CrostonSBA

    rng = np.random.default_rng(23)
    k, length = 200, 120
    y = (rng.random((k, length)) < rng.uniform(0.05, 0.6, (k, 1))) * np.ceil(rng.exponential(5, (k, length)))
    y[:, int(rng.integers(0, 5))] += 1.0  # a demand early in every series
    ids = [f"s{i:04d}" for i in range(k)]
    rows = [(ids[i], t, float(v)) for i in range(k) for t, v in zip(days(length), y[i])]
    frame = n.ForecastFrame(rows, "daily")
    df = pd.DataFrame({"unique_id": np.repeat(ids, length),
                       "ds": np.tile(pd.date_range("2000-01-01", periods=length, freq="D"), k), "y": y.ravel()})
    a, b = 0.15, 0.3
    pairs = [(n.CrostonForecaster(alpha=0.1), CrostonClassic()), (n.SbaForecaster(alpha=0.1), CrostonSBA()),
             (n.TsbForecaster(alpha=a, beta=b), TSB(alpha_d=a, alpha_p=b))]
    out = StatsForecast(models=[peer for _, peer in pairs], freq="D").forecast(df=df, h=5)
    out = out.reset_index() if "unique_id" not in out.columns else out
    ok = True
    for ours, peer in pairs:
        ours.fit(frame)
        got = np.array([p[4] for p in ours.predict(5).predictions()]).reshape(k, 5)
        want = out.sort_values(["unique_id", "ds"])[str(peer)].to_numpy().reshape(k, 5)
        err = float(np.max(np.abs(got - want) / np.maximum(1e-300, np.abs(want))))
        status = "ok" if err <= 1e-12 else "DIFFERS"
        ok = ok and err <= 1e-12
        print(f"croston: {type(ours).__name__} vs statsforecast {peer}, {k} series: worst relative {err:.2e} {status}")
    return ok


def monthly_series():
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().ffill().to_numpy()
    elnino = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy().ravel()
    return {"co2": co2, "elnino": elnino}


def mase(train, test, forecast, season=12):
    scale = np.mean(np.abs(train[season:] - train[:-season]))
    return float(np.mean(np.abs(test - forecast)) / scale)


def ostrel_models():
    return {
        "Theta(mult 12)": lambda: n.ThetaForecaster(season_length=12, seasonality="multiplicative"),
        "OptimizedTheta(mult 12)": lambda: n.OptimizedThetaForecaster(season_length=12, seasonality="multiplicative"),
        "ETS(0.3, 0.05, 0.1, 12)": lambda: n.ETSForecaster(alpha=0.3, beta=0.05, gamma=0.1, season_length=12),
        "AutoARIMA": lambda: n.AutoARIMAForecaster(),
        "AutoKalman": lambda: n.AutoKalmanForecaster(),
        **({"AutoStatsBank(12)": lambda: n.AutoStatsBank(12)} if hasattr(n, "AutoStatsBank") else {}),
    }


def check_holdout(holdout=24):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA, AutoETS, AutoTheta, Theta

    for name, y in monthly_series().items():
        train, test = y[:-holdout], y[-holdout:]
        scores = {}
        for label, make in ostrel_models().items():
            m = make()
            try:
                m.fit(frame_of(train))
                scores["ostrel " + label] = mase(train, test, np.array([p[4] for p in m.predict(holdout).predictions()]))
            except ValueError as e:
                scores["ostrel " + label] = f"refused: {e}"
        df = pd.DataFrame({"unique_id": "s", "ds": pd.date_range("2000-01-01", periods=len(train), freq="MS"),
                           "y": train})
        peers = [Theta(season_length=12), AutoTheta(season_length=12), AutoETS(season_length=12),
                 AutoARIMA(season_length=12)]
        out = StatsForecast(models=peers, freq="MS", n_jobs=1).forecast(df=df, h=holdout)
        for model in peers:
            scores["statsforecast " + str(model)] = mase(train, test, out[str(model)].to_numpy())
        print(f"holdout: {name} ({len(train)} months, last {holdout} held out), MASE:")
        for label, value in scores.items():
            print(f"  {label:<34} {value if isinstance(value, str) else f'{value:.3f}'}")
    return True


def main():
    which = sys.argv[1:] or ["kalman", "croston", "holdout"]
    ok = True
    if "kalman" in which:
        ok = check_kalman() and ok
    if "croston" in which and hasattr(n, "CrostonForecaster"):
        ok = check_croston() and ok
    if "holdout" in which:
        ok = check_holdout() and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
