"""Call costs of the panel forecaster classes: one predict(1) on a one-series
model against a trivial method of the same object, predict_with_known_future
with a 100,000-row frame against the same call with only the rows it needs
(the difference is the known-future map built from the extra rows), and one constructor call with all
29 arguments given. Minimum of several runs.

Run after `make build`:
  PYTHONPATH=build/python python3 bench/panel_bindings_bench.py
"""
import datetime
import math
import timeit

from ostrel import ForecastFrame, NBeatsForecaster, NeuralPanelForecaster


def best(f, number, repeat=5):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number


def frame(series, days, covariate=False):
    start = datetime.date(2024, 1, 1)
    stamps = [(start + datetime.timedelta(days=d)).isoformat() + "T00:00:00" for d in range(days)]
    rows, cov = [], []
    for s in range(series):
        for d in range(days):
            rows.append((f"s{s}", stamps[d], 10.0 + s % 7 + 0.1 * d + math.sin(d)))
            cov.append({"x": math.cos(d)})
    if covariate:
        return ForecastFrame(rows, "daily", known_future_covariates=["x"], row_covariates=cov)
    return ForecastFrame(rows, "daily")


FULL = dict(n_lags=3, n_forecasts=1, quantiles=[0.1, 0.9], trend="piecewise_linear", n_changepoints=5,
            changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=2, yearly_fourier_order=0,
            custom_seasonalities=[("monthly", 30.5, 2, None)], seasonality_mode="additive",
            events={"holiday": [0, 1]}, event_mode="additive", future_regressors={"x": "additive"},
            lagged_regressors=None, ar_layers=[4], lagged_reg_layers=None, trend_mode="global",
            seasonality_global_local="global", event_global_local="global", regressor_global_local="global",
            local_l2=0.0, seed=0, loss="smooth_l1", epochs=5, learning_rate=0.01, weight_decay=0.0,
            newer_sample_weight=False, backend="cpu")


def main():
    one = frame(1, 60)
    for cls, kw in ((NeuralPanelForecaster, dict(n_lags=3, epochs=5, ar_layers=[4])),
                    (NBeatsForecaster, dict(input_size=7, hidden_size=8, epochs=5))):
        m = cls(**kw)
        m.fit(one)
        call = best(lambda: m.predict(1), 2_000)
        trivial = best(lambda: m.backend, 20_000) if hasattr(m, "backend") else best(lambda: m.metadata_json, 20_000)
        print(f"{cls.__name__} predict(1), one series: {call * 1e6:.1f} us per call, "
              f"trivial attribute {trivial * 1e6:.2f} us, call overhead share {trivial / call:.1%}")

    big = frame(100, 1000, covariate=True)
    m = NeuralPanelForecaster(n_lags=3, epochs=2, ar_layers=[4], future_regressors={"x": "additive"})
    m.fit(frame(100, 60, covariate=True))
    small = frame(100, 61, covariate=True)
    known = best(lambda: m.predict_with_known_future(1, big), 3)
    plain = best(lambda: m.predict_with_known_future(1, small), 3)
    print(f"predict_with_known_future(1), 100,000-row frame: {known * 1e3:.1f} ms; "
          f"6,100-row frame {plain * 1e3:.1f} ms; share of the extra rows {(known - plain) / known:.0%}")

    ctor = best(lambda: NeuralPanelForecaster(**FULL), 2_000)
    print(f"NeuralPanelForecaster(29 arguments): {ctor * 1e6:.1f} us per call")


if __name__ == "__main__":
    main()
