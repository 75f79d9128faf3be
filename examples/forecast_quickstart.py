"""Forecasting quick start: a held-out year of weekly Mauna Loa CO2.

Builds a ForecastFrame from (series_id, timestamp, target) rows, fits naive,
seasonal naive (52 weeks), seasonal exponential-smoothing (ETS), seasonal
Theta, automatic ARIMA, Kalman and the bank of classical experts
(AutoStatsBank) on everything but the last
year, scores the forecasts of that year in a small table, then backtests the
seasonal naive, ETS and Theta models over rolling origins and saves and
reloads the seasonal naive one.

    make demo        (or: PYTHONPATH=build/python python3 examples/forecast_quickstart.py)
"""
import csv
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
