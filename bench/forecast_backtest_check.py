"""Cross-checks of the forecasting classes against the libraries a user would
otherwise pick (peers from the bench environment, never used by tests):

  folds       RollingOriginSplitter.split against a pandas reference index
              for index (expanding, sliding, step > 1, n_splits, a panel), and
              against scikit-learn TimeSeriesSplit(n_splits, test_size=horizon,
              max_train_size) where both define the same folds
  metrics     the seven ForecastMetricSet measures against NumPy (1e-12;
              sMAPE a fraction, MASE on pooled seasonal differences)
  baselines   NaiveForecaster / SeasonalNaiveForecaster against statsforecast
              Naive / SeasonalNaive, exactly
  backtest    seasonal naive (12) on the monthly El Nino sea temperatures
              (NOAA ERSST Nino 1+2, public domain, as statsmodels ships it):
              fold MAE and its mean against a hand-rolled NumPy loop (1e-12)

    make build && /work/benchvenv/bin/python bench/forecast_backtest_check.py
"""
import os
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "build", "python"))
from ostrel import _native as n  # noqa: E402


def day_texts(start, count):
    return [str(d.date()) for d in pd.date_range(start, periods=count, freq="D")]


def pandas_folds(frame_rows, horizon, step, min_train, max_train, n_splits):
    df = pd.DataFrame(frame_rows, columns=["series_id", "timestamp", "target"])
    stamps = np.sort(df["timestamp"].unique())
    folds = []
    for e in range(min_train, len(stamps) - horizon + 1, step):
        s = 0 if max_train is None else e - min(max_train, e)
        train, valid = set(stamps[s:e]), set(stamps[e:e + horizon])
        folds.append((df.index[df["timestamp"].isin(train)].tolist(), df.index[df["timestamp"].isin(valid)].tolist()))
    return folds[-n_splits:] if n_splits else folds


def check_folds():
    single = [("", t, float(i)) for i, t in enumerate(day_texts("2024-01-01", 60))]
    panel = ([("a", t, 1.0) for t in day_texts("2024-01-01", 50)] +
             [("b", t, 2.0) for t in day_texts("2024-01-08", 40)])
    cases = [(single, 7, 1, 20, None, None, "expanding"), (single, 5, 5, 10, 10, None, "sliding"),
             (single, 3, 4, 6, None, None, "expanding"), (single, 7, 7, 14, None, 3, "expanding"),
             (single, 4, 2, 8, 12, 5, "expanding"), (panel, 6, 3, 15, None, None, "expanding"),
             (panel, 2, 2, 10, 10, 4, "sliding")]
    for rows, h, step, min_train, max_train, n_splits, window in cases:
        frame = n.ForecastFrame(rows, "daily")
        ordered = [(r[0], r[1][:10], r[2]) for r in frame.rows()]
        got = [(f.train_indices, f.validation_indices) for f in
               n.RollingOriginSplitter(h, step, min_train, max_train, n_splits, window).split(frame)]
        assert got == pandas_folds(ordered, h, step, min_train, max_train, n_splits), (h, step, min_train)
    # TimeSeriesSplit: test windows of `horizon` ending at the last row, the
    # first fold's training part as long as TimeSeriesSplit makes it.
    from sklearn.model_selection import TimeSeriesSplit
    for n_splits, horizon, max_train in [(5, 7, None), (4, 3, 10), (3, 10, 20)]:
        x = np.arange(60)
        sk = [(tr.tolist(), te.tolist()) for tr, te in
              TimeSeriesSplit(n_splits=n_splits, test_size=horizon, max_train_size=max_train).split(x)]
        # The first test window starts at `base`; a cap below it needs an
        # earlier first origin on the same grid (n_splits drops the extra folds).
        base = len(x) - n_splits * horizon
        min_train = base if max_train is None or max_train >= base else base - -(-(base - max_train) // horizon) * horizon
        frame = n.ForecastFrame(single, "daily")
        got = [(f.train_indices, f.validation_indices) for f in
               n.RollingOriginSplitter(horizon, horizon, min_train, max_train, n_splits).split(frame)]
        assert got == sk, (n_splits, horizon, max_train)
    print("folds: pandas reference (7 cases) and TimeSeriesSplit (3 cases) equal index for index")


def check_metrics():
    rng = np.random.default_rng(3)
    worst = 0.0
    for trial in range(20):
        k, h, m = 3, 6, 1 + trial % 7
        hist = rng.normal(20, 6, size=(k, 30))
        actual = rng.normal(20, 6, size=(k, h))
        fc = actual + rng.normal(0, 3, size=(k, h))
        if trial % 5 == 0:
            actual[0, 0] = fc[0, 0] = 0.0  # a pair outside sMAPE
        ts = day_texts("2024-01-31", h)
        preds = [(f"s{i}", ts[j], j + 1, "m", float(fc[i, j])) for i in range(k) for j in range(h)]
        acts = [(f"s{i}", ts[j], j + 1, float(actual[i, j])) for i in range(k) for j in range(h)]
        train = [(f"s{i}", t, 1, float(v)) for i in range(k) for t, v in zip(day_texts("2024-01-01", 30), hist[i])]
        got = n.ForecastMetricSet.evaluate(n.ForecastResult(preds), acts, train, m)
        f, a = fc.ravel(), actual.ravel()
        e = f - a
        rmse = np.sqrt(np.mean(e ** 2))
        denom = np.abs(f) + np.abs(a)
        keep = denom > 0
        scale = np.mean(np.abs(hist[:, m:] - hist[:, :-m]))
        want = dict(mae=np.mean(np.abs(e)), rmse=rmse, normalized_rmse=rmse / np.mean(np.abs(a)),
                    wape=np.sum(np.abs(e)) / np.sum(np.abs(a)), smape=np.mean(2 * np.abs(e[keep]) / denom[keep]),
                    bias=np.mean(e), mase=np.mean(np.abs(e)) / scale)
        for name, value in want.items():
            rel = abs(getattr(got, name) - value) / max(abs(value), 1e-300)
            worst = max(worst, rel)
            assert rel <= 1e-12, (name, getattr(got, name), value)
    print(f"metrics: seven measures equal NumPy, worst relative difference {worst:.1e}")


def check_baselines():
    from statsforecast import StatsForecast
    from statsforecast.models import Naive, SeasonalNaive
    rng = np.random.default_rng(9)
    values = rng.normal(100, 15, size=(20, 100)).round(3)
    ids = [f"s{k:02d}" for k in range(20)]
    stamps = pd.date_range("2023-01-01", periods=100, freq="D")
    df = pd.DataFrame({"unique_id": np.repeat(ids, 100), "ds": np.tile(stamps, 20), "y": values.ravel()})
    sf = StatsForecast(models=[Naive(), SeasonalNaive(season_length=7)], freq="D", n_jobs=1)
    peer = sf.forecast(df=df, h=10)
    if "unique_id" not in peer.columns:
        peer = peer.reset_index()
    frame = n.ForecastFrame([(i, str(t.date()), float(v)) for i, row in zip(ids, values) for t, v in zip(stamps, row)],
                            "daily")
    for model, column in ((n.NaiveForecaster(), "Naive"), (n.SeasonalNaiveForecaster(7), "SeasonalNaive")):
        model.fit(frame)
        ours = [p[4] for p in model.predict(10).predictions()]
        theirs = peer.sort_values(["unique_id", "ds"])[column].to_numpy()
        assert np.array_equal(np.asarray(ours), theirs), column
    print("baselines: Naive and SeasonalNaive forecasts equal statsforecast exactly (20 series x 10 steps)")


def check_backtest():
    import statsmodels.api as sm
    data = sm.datasets.elnino.load_pandas().data
    monthly = data.drop(columns="YEAR").to_numpy().ravel()  # Jan 1950 .. Dec 2010
    # Monthly data on synthetic daily steps: one step per month.
    stamps = day_texts("1950-01-01", monthly.size)
    frame = n.ForecastFrame([("nino12", t, float(v)) for t, v in zip(stamps, monthly)], "daily")
    horizon, step, min_train = 12, 12, 600
    result = n.RollingOriginBacktester(n.RollingOriginSplitter(horizon, step, min_train)).run_seasonal_naive(
        n.SeasonalNaiveForecaster(12), frame)
    want = []
    for e in range(min_train, monthly.size - horizon + 1, step):
        forecast = np.resize(monthly[e - 12:e], horizon)
        want.append(np.mean(np.abs(forecast - monthly[e:e + horizon])))
    got = [f.metrics.mae for f in result.folds]
    assert np.allclose(got, want, rtol=1e-12, atol=0) and len(got) == len(want)
    assert abs(result.metrics.mae - np.mean(want)) <= 1e-12 * np.mean(want)
    print(f"backtest: El Nino seasonal naive, {len(got)} folds, MAE per fold and mean {result.metrics.mae:.6f} "
          "equal the NumPy loop")


if __name__ == "__main__":
    check_folds()
    check_metrics()
    check_baselines()
    check_backtest()
