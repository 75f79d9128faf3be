"""ostrel quick start: boosted trees on two small real data sets.

Fits an OstrelRegressor on the diabetes data and an OstrelClassifier on the
breast-cancer Wisconsin data (examples/data/README.md names the sources),
compares held-out error with a simple baseline, saves, loads and predicts
again, and prints the fit profile line of one fit. Then runs a local level
Kalman filter over the Nile flow series with a five-year forecast, scores a
ten-year holdout forecast by WRMSSE against a naive forecast, and makes a
small hierarchy of forecasts coherent.
"""

import csv
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

from ostrel import OstrelClassifier, OstrelRegressor
from ostrel import _native as native

DATA = Path(__file__).resolve().parent / "data"


def load_csv(name):
    with open(DATA / name, newline="") as f:
        rows = list(csv.reader(f))
    table = np.array(rows[1:], dtype=float)
    return rows[0][:-1], table[:, :-1], table[:, -1]


def split(x, y, seed=0, test_fraction=0.25):
    order = np.random.default_rng(seed).permutation(len(y))
    cut = int(len(y) * (1 - test_fraction))
    train, test = order[:cut], order[cut:]
    return x[train], y[train], x[test], y[test]


def regression(workdir):
    names, x, y = load_csv("diabetes.csv")
    x_train, y_train, x_test, y_test = split(x, y)
    model = OstrelRegressor(n_estimators=300, learning_rate=0.03, max_depth=3, min_samples_leaf=10)
    print(f"diabetes regression ({len(y_train)} train / {len(y_test)} test rows, {x.shape[1]} features)")
    print("  fit profile of this fit (OSTREL_PROFILE_FIT is set for it; the engine writes the line to stderr):")
    sys.stdout.flush()
    os.environ["OSTREL_PROFILE_FIT"] = "1"
    model.fit_arrays(x_train, y_train, feature_schema_json=schema(names))
    del os.environ["OSTREL_PROFILE_FIT"]
    sys.stderr.flush()
    rmse = lambda p: float(np.sqrt(np.mean((p - y_test) ** 2)))  # noqa: E731
    predicted = model.predict_arrays(x_test)
    print(f"  held-out RMSE  ostrel {rmse(predicted):6.2f}   baseline (train mean) {rmse(np.full_like(y_test, y_train.mean())):6.2f}")

    path = Path(workdir) / "diabetes_model.json"
    model.save(path)
    again = OstrelRegressor.load(path).predict_arrays(x_test)
    print(f"  saved, loaded and predicted again: largest difference {np.max(np.abs(again - predicted)):.1e}")

    contributions = np.array(model.predict_feature_contributions_arrays(x_test[:1]))[0]
    top = np.argsort(-np.abs(contributions[:-1]))[:3]
    print("  largest TreeSHAP contributions for the first test row: "
          + ", ".join(f"{names[i]} {contributions[i]:+.1f}" for i in top))


def classification(workdir):
    names, x, y = load_csv("breast_cancer.csv")
    x_train, y_train, x_test, y_test = split(x, y)
    model = OstrelClassifier(n_estimators=200, learning_rate=0.05, max_depth=3, min_samples_leaf=10)
    model.fit_arrays(x_train, y_train)
    proba = np.array(model.predict_proba_arrays(x_test))[:, 1]
    predicted = np.array(model.predict_arrays(x_test))
    p = np.clip(proba, 1e-12, 1 - 1e-12)
    log_loss = float(-np.mean(y_test * np.log(p) + (1 - y_test) * np.log(1 - p)))
    prior = np.clip(y_train.mean(), 1e-12, 1 - 1e-12)
    base_log_loss = float(-np.mean(y_test * np.log(prior) + (1 - y_test) * np.log(1 - prior)))
    majority = float(y_train.mean() >= 0.5)
    print(f"breast-cancer classification ({len(y_train)} train / {len(y_test)} test rows, {x.shape[1]} features)")
    print(f"  held-out accuracy  ostrel {np.mean(predicted == y_test):.3f}   baseline (majority class) {np.mean(y_test == majority):.3f}")
    print(f"  held-out log loss  ostrel {log_loss:.3f}   baseline (class prior)    {base_log_loss:.3f}")

    path = Path(workdir) / "breast_cancer_model.json"
    model.save(path)
    again = np.array(OstrelClassifier.load(path).predict_proba_arrays(x_test))[:, 1]
    print(f"  saved, loaded and predicted again: largest difference {np.max(np.abs(again - proba)):.1e}")


def forecasting():
    years, volume = [], []
    with open(DATA / "nile.csv", newline="") as f:
        for row in csv.DictReader(f):
            years.append(int(row["year"]))
            volume.append(float(row["volume"]))
    # The local level variances Durbin and Koopman estimate for this series.
    report = json.loads(native.utility_local_level_kalman_filter(
        volume, level_process_variance=1469.1, observation_variance=15099.0, horizon=5))
    diag = report["diagnostics"]
    print(f"Nile flow {years[0]}-{years[-1]}: local level Kalman filter, log-likelihood {diag['log_likelihood']:.1f}, "
          f"one-step RMSE {diag['rmse']:.1f}")
    for step in report["forecast_distribution"][:2]:
        print(f"  {years[-1] + step['step']}: {step['mean']:.0f}  (95% interval {step['lower']:.0f} to {step['upper']:.0f})")
    # Hold out the last ten years: the filter's forecast against repeating the
    # last value, scored by RMSSE (weighted over series; here one series).
    train, actual = volume[:-10], volume[-10:]
    holdout = json.loads(native.utility_local_level_kalman_filter(
        train, level_process_variance=1469.1, observation_variance=15099.0, horizon=10))["forecast"]
    scores = {name: json.loads(native.wrmsse_value([("nile", train, actual, fc, 1.0)]))["wrmsse"]
              for name, fc in (("kalman", holdout), ("naive", [train[-1]] * 10))}
    print(f"  ten-year holdout WRMSSE  Kalman {scores['kalman']:.3f}   naive (last value) {scores['naive']:.3f}")
    # Forecasts of a total and its two parts that do not add up, reconciled by
    # least squares so that they do.
    hierarchy = [("total", None), ("north", "total"), ("south", "total")]
    base = [[100.0, 104.0], [58.0, 60.0], [47.0, 46.0]]
    result = json.loads(native.forecast_hierarchy_reconcile_value(hierarchy, base, method="ols"))
    print("  reconciled total, north, south: " +
          ", ".join(f"[{row[0]:.2f}, {row[1]:.2f}]" for row in result["values"]))


def schema(names):
    return json.dumps({"names": names, "kinds": ["Numeric"] * len(names)})


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as workdir:
        regression(workdir)
        classification(workdir)
    forecasting()
