"""Cross-checks of the forecasting module functions against peers.

Run with the peers' environment and the development build on the path:
    PYTHONPATH=build/python bench/.venv/bin/python bench/forecast_functions_check.py

Kalman reports: utility_kalman_filter and utility_local_level_kalman_filter
against statsmodels UnobservedComponents with the variances fixed and the
state initialised where our filter starts (the first value is the filtered
state of step 0, so statsmodels runs over the later values from its one-step
prediction): filtered and prior states and covariances, gains, innovation
variances, per-step and total log-likelihood, smoothed states and
covariances (step 0 by one more RTS step in NumPy), forecast means and
variances, to 1e-8 relative. statsmodels' steady-state shortcut is turned
off (tolerance 0): once the covariance settles it stops updating it, which
over 500 steps with small process variances moves its states by 1e-6
relative from the exact recursion (checked against 50-digit arithmetic),
while ours stays within 1e-14.

Reconciliation: forecast_hierarchy_reconcile_value against the NumPy closed
form S (S'W^-1 S)^-1 S'W^-1 y for ols, wls and min_trace at three
shrinkages (1e-9), and against hierarchicalforecast where its estimators
coincide with ours: BottomUp, MinTrace ols, wls_struct (our wls with the
node sizes as variances), wls_var (our wls with its variances) and mint_cov
(our min_trace at shrinkage 0: both use the unbiased sample covariance).

Scaled metrics: rmsse_scale_value, wrmsse_value and
aggregate_equal_level_wrmsse_value against the M5 formulas in NumPy on a
synthetic store-item hierarchy (weights from the last 28 days' dollar sales,
one WRMSSE per level: total, store, item); competition_forecast_metrics_value
against the M4 formulas (sMAPE as a fraction, MASE over the in-sample
seasonal naive, OWA against a Naive2-style baseline's sMAPE and MASE computed in
the same units), per series and with the MASE scale pooled over several series;
all to 1e-12 relative.

Intermittent demand: utility_intermittent_demand_forecast against
statsforecast CrostonClassic, CrostonSBA (alpha 0.1, which statsforecast
fixes; its SBA factor 0.95 is 1 - alpha / 2) and TSB(alpha_d, alpha_p) on
seeded sparse series, to 1e-12 relative. TSB only where a series starts with
a zero: statsforecast starts the demand probability at the first period's
indicator, we start it at 0 and update it with every period, so a series
whose first value is a demand differs by design (reported, not checked).

Series forecast by name: utility_series_forecast against the forecaster
classes fitted on the same values at the same parameters (exactly equal;
classes not in the build are listed as skipped), and "naive" and
"seasonal_naive" against statsforecast Naive and SeasonalNaive.
"""

import json
import sys

import numpy as np
from statsmodels.tsa.statespace.structural import UnobservedComponents

from reconcile_common import closed_form, make_problem, mint_covariance

import ostrel._native as native

failures = []


def rel_diff(ours, reference):
    ours, reference = np.asarray(ours, dtype=float), np.asarray(reference, dtype=float)
    # Relative to each value, with a floor at 1e-8 of the array's scale so
    # that entries that are zero up to rounding do not dominate.
    floor = 1e-8 * max(np.max(np.abs(reference)), 1e-300)
    return float(np.max(np.abs(ours - reference) / np.maximum(np.abs(reference), floor)))


def compare(name, ours, reference, tolerance):
    d = rel_diff(ours, reference)
    ok = d <= tolerance
    print(f"  {'ok  ' if ok else 'FAIL'} {name:44s} max relative difference {d:.2e}")
    if not ok:
        failures.append(name)


# ---- Kalman reports ------------------------------------------------------------------------


def rts_step_zero(filtered_mean, filtered_cov, transition, prior_mean, prior_cov, smoothed_mean, smoothed_cov):
    gain = filtered_cov @ transition.T @ np.linalg.inv(prior_cov)
    mean = filtered_mean + gain @ (smoothed_mean - prior_mean)
    cov = filtered_cov + gain @ (smoothed_cov - prior_cov) @ gain.T
    return mean, cov


def check_trend(y, ql, qt, r, horizon=8):
    report = json.loads(native.utility_kalman_filter(y.tolist(), ql, qt, r, horizon))
    T = np.array([[1.0, 1.0], [0.0, 1.0]])
    P0 = np.diag([r, r])
    a1, P1 = T @ np.array([y[0], 0.0]), T @ P0 @ T.T + np.diag([ql, qt])
    mod = UnobservedComponents(y[1:], level="local linear trend")
    mod.ssm.initialize_known(a1, P1)
    mod.loglikelihood_burn = 0
    mod.ssm.tolerance = 0
    res = mod.smooth([r, ql, qt])
    est = report["estimates"]
    n1 = len(y) - 1
    compare("trend filtered level, trend", [[e["level"], e["trend"]] for e in est], res.filtered_state.T, 1e-8)
    compare("trend filtered covariance", [e["covariance"] for e in est],
            np.moveaxis(res.filtered_state_cov, 2, 0), 1e-8)
    compare("trend prior level, trend", [[e["prior_level"], e["prior_trend"]] for e in est],
            res.predicted_state[:, :n1].T, 1e-8)
    compare("trend prior covariance", [e["prior_covariance"] for e in est],
            np.moveaxis(res.predicted_state_cov[:, :, :n1], 2, 0), 1e-8)
    F = res.forecasts_error_cov[0, 0]
    compare("trend innovation variance", [e["innovation_variance"] for e in est], F, 1e-8)
    compare("trend gains", [[e["level_gain"], e["trend_gain"]] for e in est],
            res.predicted_state_cov[:, 0, :n1].T / F[:, None], 1e-8)
    compare("trend step log-likelihood", [e["log_likelihood"] for e in est], res.llf_obs, 1e-8)
    compare("trend log-likelihood", report["diagnostics"]["log_likelihood"], res.llf, 1e-8)
    sm = report["smoothed_states"]
    compare("trend smoothed level, trend (steps 1..)", [[s["level"], s["trend"]] for s in sm[1:]],
            res.smoothed_state.T, 1e-8)
    compare("trend smoothed covariance (steps 1..)", [s["covariance"] for s in sm[1:]],
            np.moveaxis(res.smoothed_state_cov, 2, 0), 1e-8)
    m0, c0 = rts_step_zero(np.array([y[0], 0.0]), P0, T, a1, P1, res.smoothed_state[:, 0],
                           res.smoothed_state_cov[:, :, 0])
    compare("trend smoothed state and covariance (step 0)", [sm[0]["level"], sm[0]["trend"], *np.ravel(sm[0]["covariance"])],
            [*m0, *np.ravel(c0)], 1e-8)
    fc = res.get_forecast(horizon)
    compare("trend forecast means", report["forecast"], fc.predicted_mean, 1e-8)
    compare("trend forecast variances", [d["variance"] for d in report["forecast_distribution"]],
            fc.var_pred_mean, 1e-8)


def check_local_level(y, q, r, horizon=8):
    report = json.loads(native.utility_local_level_kalman_filter(y.tolist(), q, r, horizon))
    mod = UnobservedComponents(y[1:], level="local level")
    mod.ssm.initialize_known(np.array([y[0]]), np.array([[r + q]]))
    mod.loglikelihood_burn = 0
    mod.ssm.tolerance = 0
    res = mod.smooth([r, q])
    est = report["estimates"]
    n1 = len(y) - 1
    compare("level filtered level", [e["level"] for e in est], res.filtered_state[0], 1e-8)
    compare("level filtered variance", [e["variance"] for e in est], res.filtered_state_cov[0, 0], 1e-8)
    compare("level prior variance", [e["prior_variance"] for e in est], res.predicted_state_cov[0, 0, :n1], 1e-8)
    F = res.forecasts_error_cov[0, 0]
    compare("level innovation variance", [e["innovation_variance"] for e in est], F, 1e-8)
    compare("level gain", [e["gain"] for e in est], res.predicted_state_cov[0, 0, :n1] / F, 1e-8)
    compare("level step log-likelihood", [e["log_likelihood"] for e in est], res.llf_obs, 1e-8)
    compare("level log-likelihood", report["diagnostics"]["log_likelihood"], res.llf, 1e-8)
    sm = report["smoothed_states"]
    compare("level smoothed level, variance (steps 1..)", [[s["level"], s["variance"]] for s in sm[1:]],
            np.stack([res.smoothed_state[0], res.smoothed_state_cov[0, 0]], axis=1), 1e-8)
    m0, c0 = rts_step_zero(np.array([y[0]]), np.array([[r]]), np.eye(1), np.array([y[0]]), np.array([[r + q]]),
                           res.smoothed_state[:, 0], res.smoothed_state_cov[:, :, 0])
    compare("level smoothed state (step 0)", [sm[0]["level"], sm[0]["variance"]], [m0[0], c0[0, 0]], 1e-8)
    fc = res.get_forecast(horizon)
    compare("level forecast means", report["forecast"], fc.predicted_mean, 1e-8)
    compare("level forecast variances", [d["variance"] for d in report["forecast_distribution"]],
            fc.var_pred_mean, 1e-8)


rng = np.random.default_rng(36)
for n, (ql, qt, r) in [(200, (0.05, 0.005, 1.0)), (60, (0.3, 0.02, 0.4)), (500, (1e-3, 1e-5, 2.0))]:
    y = 50 + np.cumsum(0.2 + np.cumsum(rng.normal(0, 0.05, n)) + rng.normal(0, 0.5, n)) + rng.normal(0, 1.0, n)
    print(f"Kalman, {n} values, variances level {ql} trend {qt} observation {r}")
    check_trend(y, ql, qt, r)
    check_local_level(y, ql, r)

# ---- reconciliation ----------------------------------------------------------------------

print("Reconciliation, total -> 4 groups -> 12 leaves, 12 steps")
nodes, S, base, residuals = make_problem(groups=4, leaves_per_group=3)
k, m = S.shape
pairs = [(node, parent) for node, parent in nodes]


def ours(method, **kwargs):
    return np.array(json.loads(native.forecast_hierarchy_reconcile_value(pairs, base.tolist(), method,
                                                                         **kwargs))["values"])


variances = residuals.var(axis=1, ddof=1)
compare("ols = closed form", ours("ols"), closed_form(S, np.eye(k), base), 1e-9)
compare("wls = closed form", ours("wls", variances=variances.tolist()), closed_form(S, np.diag(variances), base),
        1e-9)
for lam in (0.0, 0.5, 1.0):
    compare(f"min_trace shrinkage {lam} = closed form", ours("min_trace", residuals=residuals.tolist(), shrinkage=lam),
            closed_form(S, mint_covariance(residuals, lam), base), 1e-9)

try:
    from hierarchicalforecast.methods import BottomUp, MinTrace
except ImportError:
    print("  hierarchicalforecast is not installed: peer comparison skipped")
else:
    # hierarchicalforecast wants the aggregates first and the leaves last,
    # which is the node order of the problem.
    y_hat_insample = np.zeros_like(residuals)
    y_insample = residuals  # residuals = y_insample - y_hat_insample
    compare("BottomUp", ours("bottom_up"), BottomUp().fit_predict(S=S, y_hat=base)["mean"],
            1e-9)
    compare("MinTrace ols", ours("ols"), MinTrace("ols").fit_predict(S=S, y_hat=base)["mean"],
            1e-9)
    compare("MinTrace wls_struct", ours("wls", variances=S.sum(axis=1).tolist()),
            MinTrace("wls_struct").fit_predict(S=S, y_hat=base)["mean"], 1e-9)
    wls_var = np.mean(residuals ** 2, axis=1) + 2e-8  # its estimator, given to ours as variances
    compare("MinTrace wls_var", ours("wls", variances=wls_var.tolist()),
            MinTrace("wls_var").fit_predict(S=S, y_hat=base, y_insample=y_insample,
                                            y_hat_insample=y_hat_insample)["mean"], 1e-9)
    compare("MinTrace mint_cov = min_trace shrinkage 0", ours("min_trace", residuals=residuals.tolist(), shrinkage=0.0),
            MinTrace("mint_cov").fit_predict(S=S, y_hat=base, y_insample=y_insample,
                                             y_hat_insample=y_hat_insample)["mean"], 1e-9)

# ---- scaled metrics ----------------------------------------------------------------------

print("Scaled metrics: M5 WRMSSE on a store-item hierarchy, M4 sMAPE / MASE / OWA")
rng = np.random.default_rng(2020)
stores, items, n_train, horizon, season = 3, 8, 120, 28, 7
weekly = 1.0 + 0.3 * np.sin(2 * np.pi * np.arange(n_train + horizon) / season)
level = rng.gamma(2.0, 3.0, (stores, items))[..., None]
sales = rng.poisson(level * weekly).astype(float)               # store x item x day
prices = rng.uniform(1.0, 10.0, (stores, items))
train, actual = sales[..., :n_train], sales[..., n_train:]
forecast = np.maximum(actual + rng.normal(0.0, 1.5, actual.shape), 0.0)


def m5_rmsse(y_train, y_actual, y_forecast, m=1):
    scale = np.mean((y_train[m:] - y_train[:-m]) ** 2)
    return np.sqrt(np.mean((y_actual - y_forecast) ** 2) / scale), scale


def m5_level(ids, trains, actuals, forecasts, dollars):
    weights = dollars / dollars.sum()
    rows = [m5_rmsse(t, a, f) for t, a, f in zip(trains, actuals, forecasts)]
    ours_text = native.wrmsse_value([(i, t, a, f, float(d))
                                     for i, t, a, f, d in zip(ids, trains, actuals, forecasts, dollars)])
    report = json.loads(ours_text)
    compare(f"  {len(ids):2d}-series scales", [s["scale"] for s in report["series"]], [r[1] for r in rows], 1e-12)
    compare(f"  {len(ids):2d}-series rmsse", [s["rmsse"] for s in report["series"]], [r[0] for r in rows], 1e-12)
    compare(f"  {len(ids):2d}-series normalized weights", [s["normalized_weight"] for s in report["series"]],
            weights, 1e-12)
    reference = float(np.sum(weights * np.array([r[0] for r in rows])))
    compare(f"  {len(ids):2d}-series WRMSSE", report["wrmsse"], reference, 1e-12)
    return report["wrmsse"], reference


dollar = (sales[..., n_train - 28:n_train] * prices[..., None]).sum(axis=2)   # store x item
levels = {
    "total": m5_level(["total"], [train.sum(axis=(0, 1))], [actual.sum(axis=(0, 1))],
                      [forecast.sum(axis=(0, 1))], np.array([dollar.sum()])),
    "store": m5_level([f"s{s}" for s in range(stores)], train.sum(axis=1), actual.sum(axis=1),
                      forecast.sum(axis=1), dollar.sum(axis=1)),
    "store_item": m5_level([f"s{s}_i{i}" for s in range(stores) for i in range(items)],
                           train.reshape(-1, n_train), actual.reshape(-1, horizon),
                           forecast.reshape(-1, horizon), dollar.reshape(-1)),
}
compare("rmsse_scale_value, seasonal period 7", [native.rmsse_scale_value(y, 7) for y in train.reshape(-1, n_train)],
        [np.mean((y[7:] - y[:-7]) ** 2) for y in train.reshape(-1, n_train)], 1e-12)
aggregate = json.loads(native.aggregate_equal_level_wrmsse_value([(k, v[0]) for k, v in levels.items()]))
compare("level aggregate = mean of level WRMSSE", aggregate["wrmsse"], np.mean([v[1] for v in levels.values()]),
        1e-12)


def m4_metrics(y_train, y_actual, y_forecast, m):
    smape = np.mean(2 * np.abs(y_actual - y_forecast) / (np.abs(y_actual) + np.abs(y_forecast)))
    mase = np.mean(np.abs(y_actual - y_forecast)) / np.mean(np.abs(y_train[m:] - y_train[:-m]))
    return smape, mase


def naive2(y_train, h, m):
    """A Naive2-style baseline: the last deseasonalised value (classical
    multiplicative decomposition, no seasonality test), reseasonalised."""
    n = len(y_train)
    ma = np.convolve(y_train, np.r_[0.5, np.ones(m - 1), 0.5] / m, mode="valid")  # centred 2xm MA
    ratios = y_train[m // 2: m // 2 + len(ma)] / ma
    index = np.array([np.mean(ratios[(k - m // 2) % m::m]) for k in range(m)])
    index *= m / index.sum()
    seasonal = index[np.arange(n + h) % m]
    return np.repeat((y_train / seasonal[:n])[-1], h) * seasonal[n:]


m4_smape, m4_mase, m4_owa, ours_m4 = [], [], [], []
for k in range(12):
    m, h = 12, 18
    t = np.arange(72 + h)
    y = 100 + 0.5 * t + 10 * np.sin(2 * np.pi * t / m) + rng.normal(0, 2, len(t))
    y_train, y_actual = y[:72], y[72:]
    y_forecast = y_actual + rng.normal(0, 3, h)
    smape, mase = m4_metrics(y_train, y_actual, y_forecast, m)
    base_smape, base_mase = m4_metrics(y_train, y_actual, naive2(y_train, h, m), m)
    got = json.loads(native.competition_forecast_metrics_value([y_train], y_actual, y_forecast, m,
                                                               base_smape, base_mase))
    ours_m4.append([got["smape"], got["mase"], got["owa"]])
    m4_smape.append(smape)
    m4_mase.append(mase)
    m4_owa.append((smape / base_smape + mase / base_mase) / 2)
ours_m4 = np.array(ours_m4)
compare("M4 sMAPE (fraction), 12 series", ours_m4[:, 0], m4_smape, 1e-12)
compare("M4 MASE, 12 series", ours_m4[:, 1], m4_mase, 1e-12)
compare("M4 OWA against Naive2, 12 series", ours_m4[:, 2], m4_owa, 1e-12)

pooled_train = [train[0, i] for i in range(items)]
got = json.loads(native.competition_forecast_metrics_value(pooled_train, actual[0, 0], forecast[0, 0], season))
pooled_scale = np.mean(np.concatenate([np.abs(y[season:] - y[:-season]) for y in pooled_train]))
compare("MASE with a scale pooled over 8 series", got["mase"],
        np.mean(np.abs(actual[0, 0] - forecast[0, 0])) / pooled_scale, 1e-12)

# ---- intermittent demand -------------------------------------------------------------------

from statsforecast.models import TSB, CrostonClassic, CrostonSBA  # noqa: E402


def sparse_series(generator, n, density, start_with_zero):
    y = (generator.random(n) < density) * generator.integers(1, 20, n).astype(float)
    y[0] = 0.0 if start_with_zero else 5.0
    if not np.any(y > 0):
        y[-1] = 3.0
    return y


intermittent_rng = np.random.default_rng(114)
ours_c, ours_s, peer_c, peer_s, ours_t, peer_t, tsb_first_demand = [], [], [], [], [], [], []
for k in range(40):
    y = sparse_series(intermittent_rng, int(intermittent_rng.integers(10, 120)), 0.25, k % 2 == 0)
    ours_c.append(native.utility_intermittent_demand_forecast(y, 5, "croston", 0.1, 0.1))
    ours_s.append(native.utility_intermittent_demand_forecast(y, 5, "sba", 0.1, 0.1))
    peer_c.append(CrostonClassic().forecast(y, 5)["mean"])
    peer_s.append(CrostonSBA().forecast(y, 5)["mean"])
    for alpha_d, alpha_p in ((0.1, 0.1), (0.3, 0.05)):
        ours = native.utility_intermittent_demand_forecast(y, 5, "tsb", alpha_d, alpha_p)
        peer = TSB(alpha_d=alpha_d, alpha_p=alpha_p).forecast(y, 5)["mean"]
        if y[0] == 0.0:
            ours_t.append(ours)
            peer_t.append(peer)
        else:
            tsb_first_demand.append(rel_diff(ours, peer))
compare("Croston against CrostonClassic, 40 series", ours_c, peer_c, 1e-12)
compare("SBA against CrostonSBA, 40 series", ours_s, peer_s, 1e-12)
compare("TSB against TSB, 20 series x 2 rate pairs", ours_t, peer_t, 1e-12)
print(f"  note TSB on series that open with a demand (probability start differs): "
      f"max relative difference {max(tsb_first_demand):.2e}")

# ---- series forecast by name -----------------------------------------------------------------

from statsforecast.models import Naive, SeasonalNaive  # noqa: E402

series_rng = np.random.default_rng(106)
t = np.arange(84)
series_y = 50 + 0.4 * t + 6 * np.sin(2 * np.pi * t / 7) + series_rng.normal(0, 1.5, len(t))
start = np.datetime64("2024-01-01")
frame = native.ForecastFrame([("s", str(start + i), float(v)) for i, v in enumerate(series_y)], "daily")


def class_means(model, horizon=14):
    model.fit(frame)
    return [p[4] for p in model.predict(horizon).predictions()]


# (function model name, params, class name, class kwargs)
by_name_cases = [
    ("naive", None, "NaiveForecaster", {}),
    ("seasonal_naive", {"season_length": 7}, "SeasonalNaiveForecaster", {"season_length": 7}),
    ("theta", None, "ThetaForecaster", {"theta": 2.0, "alpha": 0.5}),
    ("theta", {"theta": 1.5, "alpha": 0.3}, "ThetaForecaster", {"theta": 1.5, "alpha": 0.3}),
    ("optimized_theta", None, "OptimizedThetaForecaster", {"theta_grid": [1.0, 2.0], "alpha_grid": [0.2, 0.5, 0.8]}),
    ("ets", None, "ETSForecaster", {}),
    ("ets", {"alpha": 0.3, "beta": 0.05, "gamma": 0.2, "season_length": 7}, "ETSForecaster",
     {"alpha": 0.3, "beta": 0.05, "gamma": 0.2, "season_length": 7}),
    ("arima", {"p": 2, "d": 1, "q": 1}, "ArimaForecaster", {"p": 2, "d": 1, "q": 1}),
    ("auto_arima", None, "AutoARIMAForecaster", {}),
    ("kalman", None, "KalmanForecaster", {}),
    ("local_level_kalman", None, "LocalLevelKalmanForecaster", {}),
    ("auto_kalman", None, "AutoKalmanForecaster", {}),
    ("auto_local_level_kalman", None, "AutoLocalLevelKalmanForecaster", {}),
]
skipped = []
for model, params, cls, kwargs in by_name_cases:
    ours = native.utility_series_forecast(model, series_y, 14, None if params is None else json.dumps(params))
    if not hasattr(native, cls):
        skipped.append(cls)
        continue
    compare(f"{model} {params or ''} = {cls}", ours, class_means(getattr(native, cls)(**kwargs)), 0.0)
if skipped:
    print("  skipped (class not in this build): " + ", ".join(sorted(set(skipped))))
compare("naive = statsforecast Naive", native.utility_series_forecast("naive", series_y, 14),
        Naive().forecast(series_y, 14)["mean"], 0.0)
compare("seasonal_naive 7 = statsforecast SeasonalNaive",
        native.utility_series_forecast("seasonal_naive", series_y, 14, '{"season_length": 7}'),
        SeasonalNaive(season_length=7).forecast(series_y, 14)["mean"], 0.0)

print("FAIL: " + ", ".join(failures) if failures else "OK: every cross-check within its tolerance")
sys.exit(1 if failures else 0)
