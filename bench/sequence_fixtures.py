"""Writes tests/cpp/forecast/sequence_fixtures.hpp: small sequence problems
with the results of the references (statsmodels KalmanFilter for the EKF on
a linear reference; bench/sequence_reference.py for the UKF, the RTS
smoother, Viterbi and the posterior mean), for the C++ tests to compare
against without any peer library.

    bench/.venv/bin/python bench/sequence_fixtures.py
"""
import json
import os

import numpy as np
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

from sequence_reference import Curve, filter_sequence, posterior_mean, viterbi

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "cpp", "forecast", "sequence_fixtures.hpp")
rng = np.random.default_rng(11)


def make_rows(targets, positions, rates=None):
    rows = []
    for i, p in enumerate(positions):
        row = {"row_id": f"r{i}", "position": float(p)}
        if i < len(targets):
            row["target"] = float(targets[i])
        if rates and i in rates:
            row["auxiliary_rate"] = rates[i]
        rows.append(row)
    return rows


cases = []

# EKF on a linear reference: an exact Kalman filter (statsmodels).
positions = np.cumsum(rng.uniform(0.3, 1.5, 25))
slope, intercept = -1.5, 2.0
axis = 3.0 + np.cumsum(rng.normal(0.5, 0.2, 25))
targets = intercept + slope * axis[:20] + rng.normal(0, 0.1, 20)
rows = make_rows(targets, positions)
rows[0]["reference_axis"] = 3.2
cfg = {"initial_axis_variance": 1.5, "initial_rate_variance": 0.3, "axis_process_variance": 0.02,
       "rate_process_variance": 0.001, "signal_observation_variance": 0.05, "rate_observation_variance": None,
       "sigma_point_alpha": 0.001, "sigma_point_beta": 2.0, "sigma_point_kappa": 0.0}
endog = np.full(25, np.nan)
endog[:20] = targets
kf = KalmanFilter(k_endog=1, k_states=2, k_posdef=2)
kf.bind(endog)
kf["design"] = np.array([[slope, 0.0]])
kf["obs_intercept"] = np.array([intercept])
kf["obs_cov"] = np.array([[cfg["signal_observation_variance"]]])
transition = np.zeros((2, 2, 25))
for t in range(25):
    dt = positions[t + 1] - positions[t] if t + 1 < 25 else 0.0
    transition[:, :, t] = [[1.0, dt], [0.0, 1.0]]
kf["transition"] = transition
kf["selection"] = np.eye(2)
kf["state_cov"] = np.diag([cfg["axis_process_variance"], cfg["rate_process_variance"]])
kf.initialize_known(np.array([3.2, 0.0]), np.diag([cfg["initial_axis_variance"], cfg["initial_rate_variance"]]))
res = kf.filter()
expected = [[res.filtered_state[0, t], res.filtered_state[1, t], res.filtered_state_cov[0, 0, t],
             res.filtered_state_cov[0, 1, t], res.filtered_state_cov[1, 1, t]] for t in range(25)]
cases.append({"name": "ekf linear (statsmodels)", "operation": "ekf", "tolerance": 1e-8,
              "series": {"series_id": "s", "rows": rows},
              "reference": {"axis": [-1e6, 1e6], "signal": [intercept + slope * -1e6, intercept + slope * 1e6]},
              "config": cfg, "states": expected, "log_likelihood": res.llf})

# UKF and RTS on a curved reference, with rate observations.
grid = np.linspace(0.0, 10.0, 21)
sig = np.sin(grid * 0.5) * 2.0 + grid * 0.4
positions = np.cumsum(rng.uniform(0.2, 0.5, 25))
walk = 1.0 + np.cumsum(rng.normal(0.3, 0.05, 25))
targets = np.interp(walk[:20], grid, sig) + rng.normal(0, 0.05, 20)
rows = make_rows(targets, positions, rates={3: 0.9, 10: 1.1, 22: 0.8})
curve = Curve(grid, sig)
for op, cfg in (("ukf", None), ("ukf", {**cfg, "rate_observation_variance": 0.1, "sigma_point_alpha": 0.3,
                                        "sigma_point_kappa": 1.0}),
                ("rts", {**cfg, "rate_observation_variance": 0.1})):
    out, ll = filter_sequence(rows, curve, cfg, unscented=op == "ukf", smooth=op == "rts")
    cases.append({"name": f"{op} curved", "operation": op, "tolerance": 1e-12,
                  "series": {"series_id": "s", "rows": rows}, "reference": {"axis": grid.tolist(), "signal": sig.tolist()},
                  "config": cfg, "states": [[r[0], r[1], r[3][0][0], r[3][0][1], r[3][1][1]] for r in out],
                  "log_likelihood": ll})

# Paths.
grid = np.linspace(-2.0, 6.0, 30)
sig = np.cos(grid) * 1.5 + grid * 0.2
walk = np.cumsum(rng.normal(0.25, 0.1, 20))
targets = np.interp(walk[:15], grid, sig) + rng.normal(0, 0.2, 15)
rows = make_rows(targets, np.arange(20.0))
for cfg in (None, {"emission_scale": 0.4, "student_t_df": 3.0, "transition_penalty": 0.3, "smoothness_penalty": 0.5,
                   "start_axis": 0.0, "start_penalty": 2.0}):
    axes, sigs, score = viterbi(rows, grid, sig, cfg)
    cases.append({"name": "viterbi", "operation": "viterbi", "tolerance": 1e-12,
                  "series": {"series_id": "s", "rows": rows}, "reference": {"axis": grid.tolist(), "signal": sig.tolist()},
                  "config": cfg, "points": [[float(x), float(y)] for x, y in zip(axes, sigs)], "score": float(score)})
    axes, sigs = posterior_mean(rows, grid, sig, cfg)
    cases.append({"name": "posterior mean", "operation": "posterior", "tolerance": 1e-12,
                  "series": {"series_id": "s", "rows": rows}, "reference": {"axis": grid.tolist(), "signal": sig.tolist()},
                  "config": cfg, "points": [[float(x), float(y)] for x, y in zip(axes, sigs)], "score": 0.0})

text = json.dumps(cases, separators=(",", ":"))
chunks = [text[i:i + 4000] for i in range(0, len(text), 4000)]
with open(OUT, "w") as f:
    f.write("// Generated by bench/sequence_fixtures.py: sequence problems with the results\n"
            "// of the references (statsmodels KalmanFilter; NumPy and scipy written from\n"
            "// the operations' description). Do not edit.\n#pragma once\n\n"
            "namespace ostrel::forecast::sequence_test {\n\n// An array of cases: name, operation, tolerance, series, reference, config,\n"
            "// and states ([axis, rate, P_aa, P_ar, P_rr] per row) with log_likelihood, or\n"
            "// points ([axis, signal] per row) with score.\ninline const char* const kSequenceCrossChecks[] = {\n")
    for c in chunks:
        f.write('    R"__(' + c + ')__",\n')
    f.write("};\n\n}  // namespace ostrel::forecast::sequence_test\n")
print(f"wrote {OUT}: {len(cases)} cases, {len(text)} bytes")
