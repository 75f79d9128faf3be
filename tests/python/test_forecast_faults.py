"""Forecasting calls under hostile use: Ctrl-C during long fits and
predictions, sizes beyond the machine, files that never end. Each risky call
runs in its own interpreter with a timeout, so a hang or a crash fails the
test instead of the suite."""

import os
import resource
import subprocess
import sys

import pytest

from child_runs import ctrl_c_runs
from ostrel import _native as n

SETUP = """
import sys
import numpy as np
from ostrel import _native as n

def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]

def frame_of(series_count, length):
    rows = []
    for s in range(series_count):
        t = np.arange(length)
        y = 10 + s + 3 * np.sin(2 * np.pi * t / 7) + 0.1 * np.cos(t * 1.3)
        rows += [(f"s{s}", d, float(v)) for d, v in zip(days("2024-01-01", length), y)]
    return n.ForecastFrame(rows, "daily")
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


# How long a child may take from the signal to its catch of KeyboardInterrupt:
# the ten calls share the machine, and each would run on for tens of seconds.
STOP_SECONDS = 5.0

# Each call runs for tens of seconds when nothing stops it; before these loops
# looked for Ctrl-C, the interrupt surfaced only once the call returned.
INTERRUPTED_CALLS = {
    # One long series: the recursion looked for Ctrl-C once per series and
    # rebuilt every row from the whole history.
    "lag predict": ("m = n.OstrelLagForecaster(lags=[1, 7], ewm_alpha_percents=[30], n_estimators=400, "
                    "min_samples_leaf=3)\nm.fit(frame_of(1, 60))\n", "m.predict(10**6)"),
    # Ctrl-C inside a candidate's validation is the user's, not a candidate failure.
    "auto fit": ("m = n.AutoForecastModel(n_estimators=10**7, min_samples_leaf=3, max_candidate_count=1, "
                 "validation_origin_count=1)\nf = frame_of(1, 80)\n", "m.fit(f)"),
    "auto forecast backtest": ("m = n.AutoForecastModel(n_estimators=10**7, min_samples_leaf=3, max_candidate_count=1, "
                               "validation_origin_count=1)\nf = frame_of(1, 90)\n"
                               "b = n.RollingOriginBacktester(n.RollingOriginSplitter(5, min_train_size=80, n_splits=1))\n",
                               "b.run_auto_forecast(m, f)"),
    "auto kalman fit": ("g = list(np.geomspace(1e-3, 10, 30))\nf = frame_of(32, 500)\n"
                        "m = n.AutoKalmanForecaster(level_process_variance_grid=g, trend_process_variance_grid=g, "
                        "observation_variance_grid=g)\n", "m.fit(f)"),
    "optimized theta fit": ("f = frame_of(8, 10000)\nm = n.OptimizedThetaForecaster("
                            "theta_grid=list(np.linspace(0.5, 3, 300)), alpha_grid=list(np.linspace(0.05, 0.95, 300)))\n",
                            "m.fit(f)"),
    "auto arima fit": ("f = frame_of(64, 2500)\nm = n.AutoARIMAForecaster(max_p=8, max_d=2, max_q=8)\n", "m.fit(f)"),
    "stats bank fit": ("f = frame_of(8, 20000)\nm = n.AutoStatsBank(7)\n", "m.fit(f)"),
    "min trace": ("k = 2500\nnodes = [('root', None)] + [(f'n{i}', 'root') for i in range(k - 1)]\n"
                  "base = [[float(i), i + 1.0] for i in range(k)]\n"
                  "res = [[float((i * 7 + j) % 11) for j in range(12)] for i in range(k)]\n",
                  "n.forecast_hierarchy_reconcile_value(nodes, base, 'min_trace', residuals=res)"),
    "piecewise intervals": ("m = n.PiecewiseLinearSeasonalForecaster(uncertainty_samples=10**6, "
                            "prediction_interval_levels=[0.8])\nm.fit(frame_of(1, 60))\n", "m.predict(500)"),
}


def test_ctrl_c_stops_long_forecasting_calls(tmp_path):
    pipe = tmp_path / "model.json"
    os.mkfifo(pipe)
    # A load from a pipe whose writer never comes ends on Ctrl-C too.
    calls = dict(INTERRUPTED_CALLS, **{"load from a silent pipe": ("", f"n.NaiveForecaster.load({str(pipe)!r})")})
    results = ctrl_c_runs([(SETUP + prepare, call) for prepare, call in calls.values()])
    assert {name: report for name, (report, _) in zip(calls, results)} == {name: "interrupted" for name in calls}
    # Each child times itself from the signal to its catch.
    slow = {name: seconds for name, (_, seconds) in zip(calls, results) if seconds >= STOP_SECONDS}
    assert not slow


def run_limited(script, timeout=30, address_space=3 << 30):
    """Runs `script` in a child under an address-space limit; returns (returncode, stdout, stderr)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    child = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True,
                           timeout=timeout, preexec_fn=limit)
    return child.returncode, child.stdout, child.stderr


LOAD_DEVICE = """
from ostrel import _native as n
for cls in (n.NaiveForecaster, n.SeasonalNaiveForecaster, n.SpatialLagRegressor, n.SpatialErrorRegressor,
            n.SpatialDurbinRegressor, n.SpatialTwoStageLeastSquares):
    try:
        cls.load("/dev/zero")
    except Exception as e:
        print(cls.__name__, type(e).__name__, e)
"""


def test_loaders_refuse_a_device_that_never_ends():
    code, out, err = run_limited(LOAD_DEVICE)
    assert code == 0, err
    # The naive forecasters keep their documented RuntimeError for a file
    # that cannot be read; the spatial regressors' file errors are OSError.
    reason = "/dev/zero is not a regular file or a pipe"
    assert out.splitlines() == [
        f"NaiveForecaster RuntimeError failed to read NaiveForecaster artifact: {reason}",
        f"SeasonalNaiveForecaster RuntimeError failed to read SeasonalNaiveForecaster artifact: {reason}",
        f"SpatialLagRegressor OSError io error: {reason}",
        f"SpatialErrorRegressor OSError io error: {reason}",
        f"SpatialDurbinRegressor OSError io error: {reason}",
        f"SpatialTwoStageLeastSquares OSError io error: {reason}",
    ]



LARGE_OUTPUTS = """
from ostrel import _native as n
import numpy as np

days = [str(np.datetime64("2024-01-01") + np.timedelta64(i, "D")) for i in range(40)]
rows = [(s, d, float(b + 0.3 * i + np.sin(i))) for s, b in (("a", 10.0), ("b", 3.0), ("c", 7.0))
        for i, d in enumerate(days)]
m = n.PiecewiseLinearSeasonalForecaster(uncertainty_samples=10)
m.fit(n.ForecastFrame(rows, "daily"))
calls = [
    lambda: m.samples_json(5, uncertainty_samples=10**6),
    lambda: n.utility_kalman_filter([1.0, 2.0, 3.0], horizon=10**7),
    lambda: n.utility_local_level_kalman_filter([1.0, 2.0, 3.0], horizon=10**7),
    # Sizes that fit: the text is built without a value tree many times its size.
    lambda: m.samples_json(5, uncertainty_samples=5 * 10**4).count('"sample":'),
    lambda: n.utility_kalman_filter([1.0, 2.0, 3.0], horizon=10**6).count('"upper":'),
]
for call in calls:
    try:
        print(call())
    except Exception as e:
        print(type(e).__name__, e)
"""


def test_large_outputs_are_refused_up_front_or_fit_under_a_memory_limit():
    code, out, err = run_limited(LARGE_OUTPUTS, address_space=2 << 30)
    assert code == 0, err
    steps = "forecast horizon is too large: 10000000 steps do not fit in memory"
    assert out.splitlines() == [
        "ValueError invalid input: forecast horizon is too large: 3 x 5 x 1000000 records do not fit in memory",
        f"ValueError invalid input: {steps}",
        f"ValueError invalid input: {steps}",
        "750000",
        "1000000",
    ]
