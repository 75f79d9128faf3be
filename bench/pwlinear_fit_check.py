"""Cross-check of the piecewise-linear seasonal series fit against the NumPy
rebuild in pwlinear_reference.py, through bench_pwlinear_fit_driver:

  linear, flat, logistic  squared loss, no lasso or constraints: the ridge
                          coefficients and the covariance to 1e-8 relative
  lasso, constraint,      the coordinate-descent sweeps and the Huber loop
  huber                   with the same weights and stopping rules: 1e-10

With --write-fixture it also writes the cases and the NumPy results to
tests/cpp/forecast/fixtures/pwlinear_fit_reference.json, which the C++
tests compare against.

    make bench-build && /work/benchvenv/bin/python bench/pwlinear_fit_check.py [--write-fixture]
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pwlinear_reference as ref  # noqa: E402

DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_pwlinear_fit_driver")
FIXTURE = os.path.join(HERE, "..", "tests", "cpp", "forecast", "fixtures", "pwlinear_fit_reference.json")


def driver(*args):
    return subprocess.run([DRIVER, *args], capture_output=True, text=True, check=True).stdout


def rows_of(y, covariates):
    return [{"series_id": "s", "timestamp": f"2024-01-{1 + i:02d}T00:00:00" if i < 31 else
             (np.datetime64("2024-01-01") + np.timedelta64(i, "D")).astype(str) + "T00:00:00",
             "target": float(v), "covariates": {k: float(c[i]) for k, c in covariates.items()}}
            for i, v in enumerate(y)]


def cases(defaults):
    rng = np.random.default_rng(23)
    n = 60
    t = np.arange(n, dtype=float)
    x = rng.normal(3.0, 2.0, n)
    flag = (rng.random(n) < 0.3).astype(float)
    on = (np.arange(n) % 3 != 0).astype(float)
    weekly = np.sin(2 * np.pi * t / 7)
    base = copy.deepcopy(defaults)
    base.update(weekly_fourier_order=2, yearly_fourier_order=1, changepoints=6, changepoint_range=0.8,
                interval_levels=[0.8], extra_regressors=["x", "flag"])
    out = []

    linear = copy.deepcopy(base)
    linear.update(custom_seasonalities=[{"name": "monthly", "period_days": 30.5, "fourier_order": 1, "mode": None,
                                         "condition_name": "on", "l2_regularization": 0.5}],
                  events=[{"name": "promo", "timestamp": "2024-01-20T00:00:00", "lower_window": -1, "upper_window": 1},
                          {"name": "promo", "timestamp": "2024-02-10T00:00:00", "lower_window": 0, "upper_window": 2}],
                  event_l2_regularization_by_name={"promo": 0.2})
    y = 10 + 0.3 * t - 0.4 * np.maximum(t - 30, 0) + 2 * weekly + 0.8 * x + 1.5 * flag + rng.normal(0, 0.3, n)
    out.append(("linear", linear, rows_of(y, {"x": x, "flag": flag, "on": on}), 1e-8))

    flat = copy.deepcopy(base)
    flat.update(growth="Flat")
    y = 5 + 2 * weekly + 0.8 * x + rng.normal(0, 0.3, n)
    out.append(("flat", flat, rows_of(y, {"x": x, "flag": flag}), 1e-8))

    logistic = copy.deepcopy(base)
    logistic.update(growth="Logistic", cap=100.0, component_mode="Multiplicative",
                    regressor_modes={"flag": "Additive"})
    y = 100 / (1 + np.exp(-(t - 30) / 10)) * (1 + 0.05 * weekly) + rng.normal(0, 0.5, n)
    y = np.clip(y, 0.5, 99.5)
    out.append(("logistic", logistic, rows_of(y, {"x": x, "flag": flag}), 1e-8))

    y = 10 + 0.3 * t - 0.4 * np.maximum(t - 30, 0) + 2 * weekly - 0.8 * x + rng.normal(0, 0.3, n)
    lasso = copy.deepcopy(base)
    lasso.update(changepoint_l1_regularization=3.0, interval_levels=[])
    out.append(("lasso", lasso, rows_of(y, {"x": x, "flag": flag}), 1e-10))
    constraint = copy.deepcopy(base)
    constraint.update(extra_regressor_monotonic_constraints={"x": 1}, interval_levels=[])
    out.append(("constraint", constraint, rows_of(y, {"x": x, "flag": flag}), 1e-10))
    huber = copy.deepcopy(base)
    y_out = y.copy()
    y_out[[5, 17, 40]] += [15.0, -12.0, 20.0]
    huber.update(fit_loss="Huber", irls_iterations=8)
    out.append(("huber", huber, rows_of(y_out, {"x": x, "flag": flag}), 1e-10))
    return out


def relative_error(got, want):
    got, want = np.asarray(got, float), np.asarray(want, float)
    return float(np.max(np.abs(got - want)) / max(1.0, float(np.max(np.abs(want)))))


def main():
    defaults = json.loads(driver("defaults"))
    todo = cases(defaults)
    fixture = {"cases": []}
    for name, cfg, rows, _ in todo:
        b, cov = ref.fit(rows, cfg)
        fixture["cases"].append({"name": name, "config": cfg, "rows": rows, "coefficients": b.tolist(),
                                 "covariance": [] if cov is None else cov.tolist()})
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(fixture, f)
        path = f.name
    try:
        lines = driver("check", path).splitlines()
    finally:
        os.unlink(path)
    worst_ok = True
    for (name, _, _, tol), case, line in zip(todo, fixture["cases"], lines):
        got = json.loads(line)
        if "error" in got:
            print(f"{name:10s} error: {got['error']}")
            worst_ok = False
            continue
        eb = relative_error(got["coefficients"], case["coefficients"])
        ec = relative_error(got["coefficient_covariance"], case["covariance"]) if case["covariance"] else 0.0
        ok = eb <= tol and ec <= tol
        worst_ok &= ok
        print(f"{name:10s} p={len(case['coefficients']):3d} coefficients {eb:.2e} covariance {ec:.2e} "
              f"(tolerance {tol:g}) {'ok' if ok else 'FAIL'}")
    if "--write-fixture" in sys.argv:
        for case, (_, _, _, tol) in zip(fixture["cases"], todo):
            case["tolerance"] = tol
        with open(FIXTURE, "w") as f:
            json.dump(fixture, f, separators=(",", ":"))
            f.write("\n")
        print("wrote", os.path.relpath(FIXTURE))
    sys.exit(0 if worst_ok else 1)


if __name__ == "__main__":
    main()
