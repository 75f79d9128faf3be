"""Forecasting quick start: a held-out year of weekly Mauna Loa CO2.

Builds a ForecastFrame from (series_id, timestamp, target) rows, fits naive,
seasonal naive (52 weeks), seasonal exponential-smoothing (ETS), seasonal
Theta, automatic ARIMA, Kalman and the bank of classical experts
(AutoStatsBank) on everything but the last year and scores the forecasts of
that year in a small table; does the same with a piecewise-linear seasonal
forecaster (with intervals and the trend / yearly split of its forecast), the
boosted lag, direct and rectified-recursive forecasters and a weighted
ensemble of two of them; then backtests the seasonal naive, ETS, Theta and
lag models over rolling origins and saves and reloads the seasonal naive one.
Ends with module functions on plain lists: a forecast by model name, a Kalman
report, a WRMSSE score and a small hierarchy reconciliation.

    make demo        (or: PYTHONPATH=build/python python3 examples/forecast_quickstart.py)
"""
import csv
import json
import os
import tempfile

from ostrel import _native as n

HERE = os.path.dirname(os.path.abspath(__file__))
HORIZON = 52  # one year of weeks

with open(os.path.join(HERE, "data", "co2_weekly.csv")) as f:
    records = list(csv.DictReader(f))  # gaps already interpolated (see data/README.md)
rows = [("co2", r["week"], float(r["co2_ppm"])) for r in records]
train_rows, test_rows = rows[:-HORIZON], rows[-HORIZON:]

train = n.ForecastFrame(train_rows, "weekly")
print(f"training frame: {train.row_count()} weeks of {train.series_ids()}, last {train.rows()[-1][1]}")

# Actual values of the held-out year as (series_id, timestamp, horizon, target).
actuals = [(sid, t, h, y) for h, (sid, t, y) in enumerate(test_rows, start=1)]
training_actuals = [(sid, t, 1, y) for sid, t, y in train_rows]

# ETS with fixed rates: slow level and trend updates suit this smooth series.
ets = n.ETSForecaster(alpha=0.1, beta=0.01, gamma=0.1, season_length=52)
theta = n.ThetaForecaster(season_length=52, seasonality="multiplicative")
models = [n.NaiveForecaster(), n.SeasonalNaiveForecaster(52), ets, theta,
          n.OptimizedThetaForecaster(season_length=52, seasonality="multiplicative"),
          n.AutoARIMAForecaster(), n.KalmanForecaster(), n.AutoKalmanForecaster(), n.AutoStatsBank(52)]
print(f"{'model':>24} {'first week':>12} {'MAE':>7} {'sMAPE':>7} {'MASE':>6}")
for model in models:
    model.fit(train)
    forecast = model.predict(HORIZON)
    m = n.forecast_evaluate_metrics(forecast, actuals, training_actuals, mase_seasonality=52)
    first = forecast.predictions()[0]
    print(f"{first[3]:>24} {first[4]:>12.2f} {m.mae:>7.3f} {m.smape:>7.4f} {m.mase:>6.3f}")

# Piecewise-linear trend plus yearly Fourier terms (switched on by the two
# years of history), with 80% and 95% intervals and a split of the forecast.
pls = n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8, 0.95])
pls.fit(train)
forecast = pls.predict(HORIZON)
m = n.forecast_evaluate_metrics(forecast, actuals, training_actuals, mase_seasonality=52)
bands = json.loads(forecast.to_json())["records"]
inside = sum(b["prediction_lower_p95"] <= y <= b["prediction_upper_p95"] for b, (_, _, y) in zip(bands, test_rows))
print(f"piecewise_linear_seasonal: MAE {m.mae:.3f}, MASE {m.mase:.3f}; first week 95% interval "
      f"[{bands[0]['prediction_lower_p95']:.2f}, {bands[0]['prediction_upper_p95']:.2f}], "
      f"{inside} of {HORIZON} held-out weeks inside their 95% interval")
first = json.loads(pls.components_json(1))["records"][0]
print(f"  first week = trend {first['trend']:.2f} + yearly {first['components']['yearly']:+.2f} ppm")

# Boosted forecasters: one booster over lag and window features. The recursive
# lag model learns the week-on-week change (a tree cannot extrapolate a
# rising level); the direct and rectified models train one booster per week
# of the horizon on the level. The ensemble copies its members (with their
# fits) and weights them 3:1.
lag = n.OstrelLagForecaster(lags=[1, 2, 52], rolling_windows=[4, 52], calendar_features=False, target_mode="delta")
direct = n.OstrelDirectForecaster(HORIZON, lags=[1, 2, 52], rolling_windows=[4, 52])
rectified = n.RectifiedRecursiveForecaster(HORIZON, lags=[1, 2, 52], rolling_windows=[4, 52])
for model in (lag, direct, rectified):
    model.fit(train)
ensemble = n.WeightedEnsembleForecaster([("lag", lag, 3.0), ("ets", ets, 1.0)])
for model in (lag, direct, rectified, ensemble):
    forecast = model.predict(HORIZON)
    m = n.forecast_evaluate_metrics(forecast, actuals, training_actuals, mase_seasonality=52)
    print(f"{forecast.predictions()[0][3]:>26}: MAE {m.mae:.3f}, RMSE {m.rmse:.3f}, MASE {m.mase:.3f}")

# Rolling-origin backtest over the last five years, one fold per year.
whole = n.ForecastFrame(rows, "weekly")
splitter = n.RollingOriginSplitter(HORIZON, step=HORIZON, min_train_size=len(rows) - 5 * HORIZON)
result = n.RollingOriginBacktester(splitter, mase_seasonality=52).run_seasonal_naive(n.SeasonalNaiveForecaster(52), whole)
for fold in result.folds:
    print(f"  {fold.fold.fold_id}: validates {fold.fold.validation_start[:10]}..{fold.fold.validation_end[:10]}, "
          f"MAE {fold.metrics.mae:.3f}")
print(f"backtest: mean MAE {result.metrics.mae:.3f}, mean MASE {result.metrics.mase:.3f}")
ets_result = n.RollingOriginBacktester(splitter, mase_seasonality=52).run_ets(ets, whole)
print(f"ETS backtest: mean MAE {ets_result.metrics.mae:.3f}, mean MASE {ets_result.metrics.mase:.3f}")
theta_result = n.RollingOriginBacktester(splitter, mase_seasonality=52).run_theta(theta, whole)
print(f"Theta backtest: mean MAE {theta_result.metrics.mae:.3f}, mean MASE {theta_result.metrics.mase:.3f}")
lag_result = n.RollingOriginBacktester(splitter, mase_seasonality=52).run_ostrel_lag(lag, whole)
print(f"lag backtest: mean MAE {lag_result.metrics.mae:.3f}, mean MASE {lag_result.metrics.mase:.3f}")
# The fitted ETS components of the training weeks, one list per component.
print(f"ETS last level {ets.level_values('co2')[-1]:.2f} ppm, weekly trend {ets.trend_values('co2')[-1]:.4f} ppm")

# Save and reload: the reloaded forecaster gives the same forecasts.
seasonal = n.SeasonalNaiveForecaster(52)
seasonal.fit(train)
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "seasonal_naive.json")
    seasonal.save(path)
    again = n.SeasonalNaiveForecaster.load(path)
    assert again.predict(HORIZON).predictions() == seasonal.predict(HORIZON).predictions()
    print(f"saved and reloaded {os.path.getsize(path)} bytes: same forecasts")

# Module functions on plain lists. A forecast by model name (JSON parameters):
values = [y for _, _, y in train_rows]
theta = n.utility_series_forecast("theta", values, 4, '{"theta": 2.0, "alpha": 0.5}')
print("theta by name, next 4 weeks:", ", ".join(f"{v:.2f}" for v in theta))
# A local-level Kalman report over the last two years, with a 4-week forecast.
report = json.loads(n.utility_local_level_kalman_filter(values[-104:], 0.05, 1.0, horizon=4))
step = report["forecast_distribution"][0]
print(f"Kalman log-likelihood {report['diagnostics']['log_likelihood']:.2f}, "
      f"next week {step['mean']:.2f} ppm ({step['lower']:.2f} .. {step['upper']:.2f})")
# A WRMSSE score of the seasonal naive forecast of the held-out year (one series, weight 1).
actual = [y for _, _, y in test_rows]
naive_year = [p[4] for p in seasonal.predict(HORIZON).predictions()]
score = json.loads(n.wrmsse_value([("co2", values, actual, naive_year, 1.0)], seasonal_period=52))
print(f"seasonal naive WRMSSE {score['wrmsse']:.3f}")
# A small reconciliation: a total over two parts, forecast one step apart, made coherent.
hierarchy = [("total", None), ("north", "total"), ("south", "total")]
coherent = json.loads(n.forecast_hierarchy_reconcile_value(hierarchy, [[10.0], [4.0], [5.0]], "ols"))
print("ols-reconciled total, north, south:", [round(row[0], 3) for row in coherent["values"]])
