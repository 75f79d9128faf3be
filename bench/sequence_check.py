"""Cross-checks of the sequence tools.

1. On a linear reference over a wide axis (no clamping) with the first row's
   reference_axis given, the EKF is an exact Kalman filter: statsmodels
   KalmanFilter with transition [[1, dt], [0, 1]] per step, design
   [slope, 0], the signal's intercept, state noise diag(axis, rate process
   variances) and a known initial state must give its filtered states,
   covariances and log-likelihood to 1e-8.
2. UKF, RTS, Viterbi and the posterior mean against the references of
   bench/sequence_reference.py, to 1e-12.

    make bench-build && bench/.venv/bin/python bench/sequence_check.py
"""
import sys

import numpy as np
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

from sequence_reference import Curve, filter_sequence, posterior_mean, run_driver, viterbi

rng = np.random.default_rng(7)
worst = {}


def compare(name, ours, reference, tol):
    ours, reference = np.asarray(ours, float), np.asarray(reference, float)
    diff = np.max(np.abs(ours - reference) / np.maximum(1.0, np.abs(reference)))
    worst[name] = (diff, tol)
    print(f"{name:28s} max difference {diff:.2e} (limit {tol:g})")


def make_rows(targets, suffix, positions):
    rows = []
    for i, p in enumerate(positions):
        row = {"row_id": f"r{i}", "position": float(p)}
        if i < len(targets):
            row["target"] = float(targets[i])
        rows.append(row)
    return rows


def state_rows(result):
    return [[p["predicted_axis"], p["predicted_rate"], p["covariance"][0][0], p["covariance"][0][1],
             p["covariance"][1][1]] for p in result["points"]]


# ---- 1. EKF against statsmodels ----
n_known, n_suffix = 150, 30
positions = np.cumsum(rng.uniform(0.2, 2.0, n_known + n_suffix))
slope, intercept = 2.5, -3.0
true_axis = 5.0 + np.cumsum(rng.normal(0.8, 0.3, n_known + n_suffix))
targets = intercept + slope * true_axis[:n_known] + rng.normal(0, 0.2, n_known)
rows = make_rows(targets, n_suffix, positions)
rows[0]["reference_axis"] = 4.0
config = {"initial_axis_variance": 2.0, "initial_rate_variance": 0.5, "axis_process_variance": 0.01,
          "rate_process_variance": 0.002, "signal_observation_variance": 0.04, "rate_observation_variance": None,
          "sigma_point_alpha": 0.001, "sigma_point_beta": 2.0, "sigma_point_kappa": 0.0}
reference = {"axis": [-1e6, 1e6], "signal": [intercept - slope * 1e6, intercept + slope * 1e6]}
problem = {"series": {"series_id": "s", "rows": rows}, "reference": reference, "config": config}
_, ekf = run_driver(problem, "ekf")

nobs = len(rows)
endog = np.full(nobs, np.nan)
endog[:n_known] = targets
kf = KalmanFilter(k_endog=1, k_states=2, k_posdef=2)
kf.bind(endog)
kf["design"] = np.array([[slope, 0.0]])
kf["obs_intercept"] = np.array([intercept])
kf["obs_cov"] = np.array([[config["signal_observation_variance"]]])
transition = np.zeros((2, 2, nobs))
for t in range(nobs):
    dt = positions[t + 1] - positions[t] if t + 1 < nobs else 0.0
    transition[:, :, t] = [[1.0, dt], [0.0, 1.0]]
kf["transition"] = transition
kf["selection"] = np.eye(2)
kf["state_cov"] = np.diag([config["axis_process_variance"], config["rate_process_variance"]])
kf.initialize_known(np.array([4.0, 0.0]), np.diag([config["initial_axis_variance"], config["initial_rate_variance"]]))
res = kf.filter()
sm = np.column_stack([res.filtered_state[0], res.filtered_state[1], res.filtered_state_cov[0, 0],
                      res.filtered_state_cov[0, 1], res.filtered_state_cov[1, 1]])
compare("ekf states vs statsmodels", state_rows(ekf), sm, 1e-8)
compare("ekf loglik vs statsmodels", [ekf["log_likelihood"]], [res.llf], 1e-8)

# ---- 2. UKF, RTS against the Python references on a curved reference ----
grid = np.linspace(0.0, 20.0, 41)
curve_signal = np.sin(grid * 0.4) * 3.0 + grid * 0.5
n_known, n_suffix = 80, 20
positions = np.cumsum(rng.uniform(0.1, 0.6, n_known + n_suffix))
walk = 2.0 + np.cumsum(rng.normal(0.15, 0.05, n_known + n_suffix))
targets = np.interp(walk[:n_known], grid, curve_signal) + rng.normal(0, 0.1, n_known)
rows = make_rows(targets, n_suffix, positions)
for i in range(0, len(rows), 7):
    rows[i]["auxiliary_rate"] = float(rng.normal(0.4, 0.1))
curve = Curve(grid, curve_signal)
ref = {"axis": grid.tolist(), "signal": curve_signal.tolist()}
configs = {
    "defaults": None,
    "rates, wide sigma points": {**config, "rate_observation_variance": 0.05, "sigma_point_alpha": 0.5,
                                 "sigma_point_kappa": 1.0, "signal_observation_variance": 0.02},
}
for label, cfg in configs.items():
    problem = {"series": {"series_id": "s", "rows": rows}, "reference": ref, "config": cfg}
    for method, kwargs in (("ukf", {"unscented": True}), ("rts", {"smooth": True}), ("ekf", {})):
        _, ours = run_driver(problem, method)
        expected, ll = filter_sequence(rows, curve, cfg, **kwargs)
        exp_rows = [[r[0], r[1], r[3][0][0], r[3][0][1], r[3][1][1]] for r in expected]
        compare(f"{method} ({label})", state_rows(ours) + [[ours["log_likelihood"]] * 5],
                exp_rows + [[ll] * 5], 1e-12)

# ---- 3. Viterbi and posterior mean against NumPy/scipy ----
grid = np.linspace(-3.0, 12.0, 120)
signal = np.cos(grid * 0.7) * 2.0 + grid * 0.3
walk = np.cumsum(rng.normal(0.2, 0.1, 60))
targets = np.interp(walk[:45], grid, signal) + rng.standard_t(4, 45) * 0.3
rows = make_rows(targets, 15, np.arange(60.0))
path_configs = {"defaults": None,
                "smooth, start": {"emission_scale": 0.5, "student_t_df": 3.0, "transition_penalty": 0.2,
                                  "smoothness_penalty": 0.7, "start_axis": 0.5, "start_penalty": 1.5}}
for label, cfg in path_configs.items():
    problem = {"series": {"series_id": "s", "rows": rows}, "reference": {"axis": grid.tolist(), "signal": signal.tolist()},
               "config": cfg}
    _, ours = run_driver(problem, "viterbi")
    axes, sigs, score = viterbi(rows, grid, signal, cfg)
    compare(f"viterbi ({label})", [[p["axis"], p["signal"]] for p in ours["points"]] + [[ours["score"]] * 2],
            [[x, y] for x, y in zip(axes, sigs)] + [[score] * 2], 1e-12)
    _, ours = run_driver(problem, "posterior")
    axes, sigs = posterior_mean(rows, grid, signal, cfg)
    compare(f"posterior mean ({label})", [[p["axis"], p["signal"]] for p in ours["points"]],
            [[x, y] for x, y in zip(axes, sigs)], 1e-12)

bad = {k: v for k, v in worst.items() if not v[0] <= v[1]}
print("FAIL: " + ", ".join(bad) if bad else "OK: every check within its limit")
sys.exit(1 if bad else 0)
