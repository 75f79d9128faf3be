"""Runs the same fits and predictions with two builds and compares every
saved file, prediction, metadata text and error exactly (speed work must not
change one result).

    bench/.venv/bin/python bench/forecast_spatial_identity_check.py BASE_PYTHONPATH NEW_PYTHONPATH [section ...]

Each build runs in its own process. Sections:
  spatial   the four spatial regressions on rook lattices and irregular
            weights, and two-stage fits on larger and odder weights (the
            effects' inverse): model files, diagnostics texts, predictions,
            refusals
  pwlinear  piecewise-linear seasonal predictions with intervals, quantile
            and sample texts (draw lists short enough to be sorted, and long
            enough for the order-statistic selection)
  backtest  seasonal-naive backtests (fold results, metrics, texts), fitted
            seasonal-naive states saved and reloaded
  direct    direct and rectified-recursive forecasters: predictions and
            metadata texts, refusals
  flow      the conditional flow head's prediction text
  kalman    local linear trend and local level Kalman report texts (short,
            long and odd series, horizons across the interrupt-check
            stride, one-value and extreme inputs), refusals
  solvers   the other users of the dense solver: ARIMA fits up to (8, 1, 8),
            ols / wls / MinT reconciliation (also with a singular
            covariance), the causal representation ridge (also on nearly
            collinear features)
  kriging   ordinary kriging with every variogram, drift, anisotropy and
            neighbour option (predictions, variances, weights, leave-one-out
            and its diagnostics), singular and near-singular systems,
            variogram fits, the geostats functions, the kriging forecasters,
            refusals
  geo       the geo feature functions (single values and rows), cell ids,
            spatial splits, and their refusals
  service   the kriging, geostatistics and geo functions on "webgpu" past the
            workload gate (the compute service's paths) beside "cpu"
"""
import hashlib
import json
import math
import os
import re
import sys

import numpy as np

from identity_runner import sectioned_main

SECTIONS = ["spatial", "pwlinear", "backtest", "direct", "flow", "kalman", "solvers", "kriging", "geo", "service"]


def sha(text):
    if isinstance(text, str):
        text = text.encode()
    return hashlib.sha256(text).hexdigest()


def digest(a):
    return sha(np.ascontiguousarray(np.asarray(a, dtype=np.float64)).tobytes())


def guarded(results, tag, fn):
    try:
        results[tag] = fn()
    except Exception as e:  # the same refusal on both builds is fine
        results[tag] = f"{type(e).__name__}: {e}"


def spatial_cases(results, out_dir):
    from ostrel import _native as n

    def lattice(side, seed):
        rows, cols = [], []
        for i in range(side):
            for j in range(side):
                k = i * side + j
                for di, dj in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    a, b = i + di, j + dj
                    if 0 <= a < side and 0 <= b < side:
                        rows.append(k)
                        cols.append(a * side + b)
        return side * side, rows, cols

    def fit_and_record(tag, cls, xs, ys, w, **kw):
        m = getattr(n, cls)(**kw)
        try:
            m.fit(xs, ys, w)
        except Exception as e:
            results[tag] = f"{type(e).__name__}: {e}"
            return
        path = os.path.join(out_dir, tag + ".json")
        m.save(path)
        with open(path, "rb") as f:
            results[tag + ".file"] = sha(f.read())
        results[tag + ".diagnostics"] = sha(m.diagnostics_json())
        results[tag + ".pred"] = digest(m.predict(xs, w))

    def irregular(count, seed):
        rng = np.random.default_rng(seed)
        rows, cols = [], []
        for i in range(count):
            for j in rng.integers(0, count, 4):
                if j != i:
                    rows.append(i)
                    cols.append(int(j))
        return count, rows, cols

    for label, (count, rows, cols), rho in (("lattice15", lattice(15, 1), 0.45), ("lattice40", lattice(40, 2), -0.3),
                                            ("irregular300", irregular(300, 3), 0.6)):
        rng = np.random.default_rng(count)
        vals = rng.uniform(0.5, 1.5, len(rows)).tolist()
        w = n.SpatialWeights(count, count, rows, cols, vals, row_standardize=True)
        dense = np.zeros((count, count))
        for r, c, v in zip(rows, cols, vals):
            dense[r, c] += v
        dense /= np.maximum(dense.sum(axis=1, keepdims=True), 1e-300)
        x = rng.normal(size=(count, 3))
        y = np.linalg.solve(np.eye(count) - rho * dense, 1.0 + x @ [1.0, -0.5, 0.25] + 0.5 * rng.normal(size=count))
        xs, ys = x.tolist(), y.tolist()
        for cls in ("SpatialTwoStageLeastSquares", "SpatialLagRegressor", "SpatialDurbinRegressor",
                    "SpatialErrorRegressor"):
            fit_and_record(f"{label}.{cls}", cls, xs, ys, w)
        if count >= 1600:
            # Large enough that the products with W go to the compute service.
            for cls in ("SpatialDurbinRegressor", "SpatialTwoStageLeastSquares"):
                fit_and_record(f"{label}.{cls}.webgpu", cls, xs, ys, w, backend="webgpu")
    # The effects' inverse on larger and odder weights (two-stage fits only:
    # one inverse each): the benchmark's lattice, a weak dependence whose
    # inverse decays into subnormal numbers, weights that are not
    # row-standardised, disconnected blocks with isolated rows (zero multipliers), and sizes
    # that are not multiples of the tile and panel widths.
    def blocks(count, size, seed):
        rng = np.random.default_rng(seed)
        rows, cols = [], []
        for i in range(count - 3):  # the last three rows are isolated
            base = i // size * size
            for j in rng.integers(base, min(base + size, count - 3), 3):
                if j != i:
                    rows.append(i)
                    cols.append(int(j))
        return count, rows, cols

    for label, (count, rows, cols), rho, standardise in (
            ("lattice45", lattice(45, 4), 0.4, True), ("weak60", lattice(60, 5), 0.0, True),
            ("raw31", lattice(31, 6), 0.6, False), ("blocks997", blocks(997, 50, 7), 0.5, True),
            ("irregular517", irregular(517, 8), -0.4, True)):
        rng = np.random.default_rng(count + 1)
        vals = rng.uniform(0.5, 1.5, len(rows)) * (1.0 if standardise else 0.2)
        w = n.SpatialWeights(count, count, rows, cols, vals.tolist(), row_standardize=standardise)
        dense = np.zeros((count, count))
        for r, c, v in zip(rows, cols, vals):
            dense[r, c] += v
        if standardise:
            dense /= np.maximum(np.abs(dense.sum(axis=1, keepdims=True)), 1e-300)
        x = rng.normal(size=(count, 3))
        y = np.linalg.solve(np.eye(count) - rho * dense, 1.0 + x @ [1.0, -0.5, 0.25] + 0.5 * rng.normal(size=count))
        xs, ys = x.tolist(), y.tolist()
        fit_and_record(f"{label}.SpatialTwoStageLeastSquares", "SpatialTwoStageLeastSquares", xs, ys, w)
    # Refusals: singular first stage, too few rows.
    empty = n.SpatialWeights(6, 6, [], [], [])
    for cls in ("SpatialTwoStageLeastSquares", "SpatialLagRegressor"):
        guarded(results, f"empty.{cls}", lambda: getattr(n, cls)().fit([[float(i), 1.0 + i * i] for i in range(6)],
                                                                        [float(i) for i in range(6)], empty))


def pwlinear_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(5)
    base = np.datetime64("2023-01-01")
    stamps = [str(base + np.timedelta64(i, "D")) for i in range(150)]
    rows = []
    for k in range(40):
        slope = rng.normal(0.05, 0.03)
        for i, t in enumerate(stamps):
            rows.append((f"s{k:03d}", t, 20.0 + slope * i + 3 * math.sin(2 * math.pi * i / 7) + rng.normal(0, 1)))
    frame = n.ForecastFrame(rows, "daily")
    for samples in (30, 63, 64, 200, 1000):
        for policy in ("laplace", "normal"):
            tag = f"pw.{samples}.{policy}"
            m = n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8, 0.95, 0.5],
                                                    quantile_levels=[0.025, 0.1, 0.25, 0.5, 0.75, 0.9, 0.975],
                                                    uncertainty_samples=samples, trend_uncertainty_policy=policy)
            m.fit(frame)
            results[tag + ".predict"] = sha(m.predict(30).to_json())
            results[tag + ".quantiles"] = sha(m.quantiles_json(30))
            results[tag + ".quantiles1"] = sha(m.quantiles_json(12, quantile_levels=[0.999, 0.001, 0.5, 0.5004]))
            guarded(results, tag + ".quantiles_refused", lambda: m.quantiles_json(12, quantile_levels=[0.0, 1.0]))
            if samples <= 200:
                results[tag + ".samples"] = sha(m.samples_json(5))
            guarded(results, tag + ".predict_levels",
                    lambda: sha(m.predict(20, prediction_interval_levels=[0.99, 0.01, 0.5]).to_json()))
    # Logistic and flat growth (link-scale draws, no draws), a wide trend
    # spread, and a long run of steps with a thousand draws each.
    variants = {"logistic": dict(growth="logistic", cap=60.0, floor=-5.0),
                "logistic_normal": dict(growth="logistic", cap=45.0, trend_uncertainty_policy="normal"),
                "flat": dict(growth="flat"),
                "wide": dict(trend_uncertainty_scale=1e306, uncertainty_seed=3)}
    for label, extra in variants.items():
        for samples in (63, 1000):
            tag = f"pw.{label}.{samples}"
            m = n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8, 0.95, 0.5],
                                                    quantile_levels=[0.025, 0.1, 0.25, 0.5, 0.75, 0.9, 0.975],
                                                    uncertainty_samples=samples, **extra)
            guarded(results, tag + ".fit", lambda: m.fit(frame) and None)
            guarded(results, tag + ".predict", lambda: sha(m.predict(30).to_json()))
            guarded(results, tag + ".quantiles", lambda: sha(m.quantiles_json(30)))
            guarded(results, tag + ".samples", lambda: sha(m.samples_json(3)))
    for seed in range(6):
        m = n.PiecewiseLinearSeasonalForecaster(prediction_interval_levels=[0.8, 0.95, 0.5], uncertainty_samples=1000,
                                                quantile_levels=[0.025, 0.1, 0.25, 0.5, 0.75, 0.9, 0.975],
                                                uncertainty_seed=seed)
        m.fit(frame)
        results[f"pw.long.{seed}.predict"] = sha(m.predict(400).to_json())
        results[f"pw.long.{seed}.quantiles"] = sha(m.quantiles_json(400))


def backtest_cases(results, out_dir):
    from ostrel import _native as n

    rng = np.random.default_rng(9)
    base = np.datetime64("2022-01-01")
    for count, length, season, horizon, folds in ((30, 200, 7, 14, 5), (200, 365, 7, 28, 8), (5, 60, 12, 3, 10)):
        stamps = [str(base + np.timedelta64(i, "D")) for i in range(length)]
        values = rng.uniform(10, 100, size=(count, 1)) + rng.normal(0, 5, size=(count, length))
        rows = [(f"id-{k}", stamps[i], float(round(v, 4))) for k, s in enumerate(values) for i, v in enumerate(s)]
        frame = n.ForecastFrame(rows, "daily")
        tag = f"bt.{count}.{length}"
        splitter = n.RollingOriginSplitter(horizon, step=horizon, min_train_size=length - folds * horizon)
        for mase in (None, season):
            bt = n.RollingOriginBacktester(splitter, mase_seasonality=mase)
            result = bt.run_seasonal_naive(n.SeasonalNaiveForecaster(season), frame)
            results[f"{tag}.{mase}.result"] = sha(result.to_json())
            results[f"{tag}.{mase}.folds"] = sha(json.dumps([f.to_json() for f in result.folds]))
        guarded(results, tag + ".naive", lambda: sha(n.RollingOriginBacktester(splitter).run_naive(
            n.NaiveForecaster(), frame).to_json()))
        m = n.SeasonalNaiveForecaster(season)
        m.fit(frame)
        path = os.path.join(out_dir, tag + ".snaive.json")
        m.save(path)
        with open(path, "rb") as f:
            results[tag + ".saved"] = sha(f.read())
        results[tag + ".predict"] = sha(m.predict(horizon).to_json())
        results[tag + ".metadata"] = sha(m.metadata_json())
        back = n.SeasonalNaiveForecaster.load(path)
        results[tag + ".reloaded"] = sha(back.predict(horizon).to_json())
    # A season longer than a fold's training history fails the same way.
    stamps = [str(base + np.timedelta64(i, "D")) for i in range(20)]
    frame = n.ForecastFrame([("a", t, float(i)) for i, t in enumerate(stamps)], "daily")
    guarded(results, "bt.short", lambda: n.RollingOriginBacktester(n.RollingOriginSplitter(
        3, step=3, min_train_size=4)).run_seasonal_naive(n.SeasonalNaiveForecaster(7), frame).to_json())
    backtest_edge_cases(results)


def backtest_edge_cases(results):
    """Frames where the naive and seasonal-naive backtests may not read a
    fold's rows in place: missing targets (in training or only in
    validation rows), irregular frames, ragged panels whose late series are
    shorter than a season in the early folds, sliding windows, one unnamed
    series, ids longer than the short-string buffer and ids ordered by bytes."""
    from ostrel import _native as n

    base = np.datetime64("2022-03-01")
    rng = np.random.default_rng(21)

    def day(i):
        return str(base + np.timedelta64(int(i), "D"))

    def panel(ids, length, start=None, hole=None):
        rows = []
        for k, sid in enumerate(ids):
            first = 0 if start is None else start[k]
            for i in range(first, length):
                v = float(round(rng.uniform(0, 50), 3))
                rows.append((sid, day(i), float("nan") if hole and (sid, i) in hole else v))
        return rows

    def check(tag, fn):
        guarded(results, tag, lambda: sha(str(fn())))

    long_ids = ["series-with-a-long-name-%02d" % k for k in range(6)]
    byte_ids = ["b", "B", "a\u00e9", "a", "ab", "\u00e9"]
    frames = {
        "plain": (panel(["x", "y", "z"], 60), {}),
        "long_ids": (panel(long_ids, 45), {}),
        "byte_ids": (panel(byte_ids, 40), {}),
        "single": (panel([""], 50), {}),
        "ragged": (panel(["a", "b", "c"], 60, start=[0, 30, 50]), {}),
        "missing_train": (panel(["p", "q"], 50, hole={("q", 10)}), {"allow_missing_targets": True}),
        "missing_valid": (panel(["p", "q"], 50, hole={("p", 48)}), {"allow_missing_targets": True}),
        "missing_none": (panel(["p", "q"], 50), {"allow_missing_targets": True}),
        "irregular": ([r for r in panel(["u", "v"], 50) if r[1] != day(17)], {"allow_irregular": True}),
        "regular_flag": (panel(["u", "v"], 50), {"allow_irregular": True}),
    }
    splitters = {
        "expanding": lambda: n.RollingOriginSplitter(5, step=5, min_train_size=10),
        "overlap": lambda: n.RollingOriginSplitter(6, step=2, min_train_size=8, n_splits=4),
        "sliding": lambda: n.RollingOriginSplitter(4, step=3, min_train_size=7, max_train_size=9, window="sliding"),
        "wide_step": lambda: n.RollingOriginSplitter(3, step=11, min_train_size=3),
    }
    for fname, (rows, flags) in frames.items():
        try:
            frame = n.ForecastFrame(rows, "daily", **flags)
        except Exception as e:
            results[f"bte.{fname}"] = f"{type(e).__name__}: {e}"
            continue
        for sname, make in splitters.items():
            for mase in (None, 7):
                bt = n.RollingOriginBacktester(make(), mase_seasonality=mase)
                tag = f"bte.{fname}.{sname}.{mase}"
                for season in (1, 7, 12):
                    check(f"{tag}.snaive{season}",
                            lambda: bt.run_seasonal_naive(n.SeasonalNaiveForecaster(season), frame).to_json())
                check(f"{tag}.naive", lambda: bt.run_naive(n.NaiveForecaster(), frame).to_json())
                check(f"{tag}.folds", lambda: json.dumps(
                    [[f.fold.to_json(), f.predictions] for f in
                     bt.run_seasonal_naive(n.SeasonalNaiveForecaster(2), frame).folds], default=str))
        # A model fitted beforehand is left as it was by a backtest.
        m = n.SeasonalNaiveForecaster(3)
        check(f"bte.{fname}.fitted_before", lambda: m.fit(frame) or m.predict(4).to_json())
        check(f"bte.{fname}.fitted_after", lambda: (n.RollingOriginBacktester(
            splitters["expanding"]()).run_seasonal_naive(m, frame), m.predict(4).to_json())[1])


def direct_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(13)
    base = np.datetime64("2023-01-01")
    stamps = [str(base + np.timedelta64(i, "D")) for i in range(160)]
    rows = []
    for k in range(25):
        level = rng.uniform(20, 60)
        for i, t in enumerate(stamps):
            rows.append((f"s{k}", t, level + 4 * math.sin(2 * math.pi * i / 7) + rng.normal(0, 1)))
    frame = n.ForecastFrame(rows, "daily")
    # (lags, rolling windows, trees, learning rate, depth, rows per leaf); the
    # EWM replay of the rectified forecaster is checked by the C++ tests, as
    # these classes take no EWM features.
    settings = (([1, 7, 14], [7], 15, None, 4, None), ([1, 2, 7], [3, 14], 20, 0.2, 3, 5))
    for si, (lags, windows, trees, rate, depth, leaf) in enumerate(settings):
        for cls in ("OstrelDirectForecaster", "RectifiedRecursiveForecaster"):
            tag = f"direct.{cls}.{si}"
            try:
                m = getattr(n, cls)(10, lags, windows, trees, rate, depth, leaf)
                m.fit(frame)
                results[tag + ".predict"] = sha(m.predict(10).to_json())
                results[tag + ".predict3"] = sha(m.predict(3).to_json())
                results[tag + ".metadata"] = sha(m.metadata_json())
            except Exception as e:
                results[tag] = f"{type(e).__name__}: {e}"
    # Training sets above 65,536 rows per horizon, whose columns binning
    # sorts by radix, and enough horizons for the fits to share the pool.
    big_rows = []
    for k in range(200):
        level = rng.uniform(20, 60)
        for i in range(420):
            t = str(base + np.timedelta64(i, "D"))
            big_rows.append((f"b{k:03d}", t, level + 5 * math.sin(2 * math.pi * i / 7) + rng.normal(0, 2)))
    big = n.ForecastFrame(big_rows, "daily")
    for cls in ("OstrelDirectForecaster", "RectifiedRecursiveForecaster"):
        tag = f"direct.{cls}.large"
        try:
            m = getattr(n, cls)(6, [1, 7, 14], [7, 28], 8, 0.1, 4, None)
            m.fit(big)
            results[tag + ".predict"] = sha(m.predict(6).to_json())
            results[tag + ".metadata"] = sha(m.metadata_json())
        except Exception as e:
            results[tag] = f"{type(e).__name__}: {e}"
    # Refusals: a horizon beyond the fit, history too short for the lags.
    short = n.ForecastFrame([("a", str(base + np.timedelta64(i, "D")), float(i % 5)) for i in range(9)], "daily")
    for cls in ("OstrelDirectForecaster", "RectifiedRecursiveForecaster"):
        guarded(results, f"direct.{cls}.short", lambda: getattr(n, cls)(4, [1, 7], [7], 5).fit(short))


def flow_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(41)
    for rows, draws in ((3_000, 100), (50, 7)):
        hidden = rng.normal(size=(rows, 6))
        residuals = rng.normal(size=rows)
        head = n.prob_conditional_flow_fit_value(hidden.tolist(), residuals.tolist(), [0.05, 0.5, 0.95], draws)
        results[f"flow.{rows}.head"] = sha(head)
        actual = hidden @ rng.normal(size=6) + rng.normal(size=rows)
        results[f"flow.{rows}.predict"] = sha(n.prob_conditional_flow_predict_value(head, hidden, actual))
        results[f"flow.{rows}.predict_noactual"] = sha(n.prob_conditional_flow_predict_value(head, hidden))
        # The two heads' width checks in order, with uneven and narrow rows and on a device.
        doc = json.loads(head)
        for key in ("location_weights", "scale_weights"):
            short = dict(doc, **{key: doc[key][:-1]})
            guarded(results, f"flow.{rows}.{key}_short",
                    lambda: sha(n.prob_conditional_flow_predict_value(json.dumps(short), hidden[:9])))
        uneven = hidden[:6].tolist()
        uneven[4] = uneven[4][:-1]
        guarded(results, f"flow.{rows}.uneven", lambda: sha(n.prob_conditional_flow_predict_value(head, uneven)))
        guarded(results, f"flow.{rows}.narrow",
                lambda: sha(n.prob_conditional_flow_predict_value(head, hidden[:, 1:])))
        device = n.prob_conditional_flow_fit_value(hidden.tolist(), residuals.tolist(), [0.5], draws, backend="webgpu")
        guarded(results, f"flow.{rows}.webgpu", lambda: sha(device + n.prob_conditional_flow_predict_value(
            device, hidden, actual)))


def kalman_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(17)
    walk = np.cumsum(rng.normal(0.2, 1.0, size=400)) + 50.0
    series = {"walk": walk.tolist(), "short": [1.0, 2.5], "one": [3.0], "flat": [4.0] * 30,
              "extreme": [1.0, 2.5, 1e300, 4.0, -3.0, 5e-324, -1e-300]}
    for name, values in series.items():
        for horizon in (0, 1, 12, 70000):
            for z in (1.959963984540054, 0.0, 1.5):
                tag = f"kalman.{name}.{horizon}.{z}"
                guarded(results, tag + ".trend", lambda: sha(n.utility_kalman_filter(values, horizon=horizon,
                                                                                   interval_z=z)))
                guarded(results, tag + ".level", lambda: sha(n.utility_local_level_kalman_filter(
                    values, horizon=horizon, interval_z=z)))
        for level, trend, obs in ((0.5, 0.01, 2.0), (1e-8, 1e-8, 1e8), (0.0, 0.005, 1.0), (0.05, 0.005, -1.0)):
            tag = f"kalman.{name}.var.{level}.{trend}.{obs}"
            guarded(results, tag + ".trend", lambda: sha(n.utility_kalman_filter(
                values, level_process_variance=level, trend_process_variance=trend, observation_variance=obs,
                horizon=5)))
            guarded(results, tag + ".level", lambda: sha(n.utility_local_level_kalman_filter(
                values, level_process_variance=level, observation_variance=obs, horizon=5)))
    guarded(results, "kalman.nan", lambda: n.utility_kalman_filter([1.0, float("nan"), 2.0]))
    guarded(results, "kalman.z_inf", lambda: n.utility_local_level_kalman_filter([1.0, 2.0], horizon=2,
                                                                                interval_z=float("inf")))
    guarded(results, "kalman.z_neg", lambda: n.utility_kalman_filter([1.0, 2.0], horizon=1, interval_z=-1.0))
    guarded(results, "kalman.huge", lambda: n.utility_kalman_filter([1.0, 2.0], horizon=1 << 40))


def solver_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(29)
    base = np.datetime64("2023-01-01")
    rows = []
    for k in range(5):
        y, e = 0.0, 0.0
        for i in range(90):
            shock = rng.normal()
            y = 1.0 + 0.5 * y + shock + 0.3 * e + (0.05 * i if k % 2 else 0.0)
            e = shock
            rows.append((f"s{k}", str(base + np.timedelta64(i, "D")), y))
    frame = n.ForecastFrame(rows, "daily")
    for p, d, q in ((1, 0, 0), (2, 0, 1), (3, 1, 2), (8, 1, 8), (8, 0, 0)):
        def arima(p=p, d=d, q=q):
            m = n.ArimaForecaster(p=p, d=d, q=q)
            m.fit(frame)
            return digest([pred[4] for pred in m.predict(6).predictions()])
        guarded(results, f"arima.{p}{d}{q}", arima)

    tree = [("total", None)] + [(f"g{g}", "total") for g in range(3)]
    tree += [(f"g{g}l{l}", f"g{g}") for g in range(3) for l in range(4)]
    k = len(tree)
    forecasts = (10 + rng.normal(size=(k, 6)) * 3).tolist()
    residuals = rng.normal(size=(k, 40))
    variances = rng.uniform(0.5, 2.0, k).tolist()
    singular = np.repeat(residuals[:1], k, axis=0)  # every node the same residuals
    cases = [("ols", {}), ("wls", {"variances": variances}),
             ("min_trace", {"residuals": residuals.tolist(), "shrinkage": 0.3}),
             ("min_trace", {"residuals": residuals.tolist(), "shrinkage": 0.0}),
             ("min_trace", {"residuals": singular.tolist(), "shrinkage": 0.0})]
    for i, (method, kwargs) in enumerate(cases):
        guarded(results, f"reconcile.{i}.{method}",
                lambda: sha(n.forecast_hierarchy_reconcile_value(tree, forecasts, method, **kwargs)))

    for collinear in (False, True):
        x = rng.normal(size=(90, 4)) + np.repeat(rng.normal(scale=3, size=(3, 4)), 30, 0)
        if collinear:
            x[:, 1] = x[:, 0] + rng.normal(scale=1e-7, size=len(x))
        y = x @ rng.normal(size=4) + 2.0 + rng.normal(scale=0.5, size=len(x))
        labels = [f"r{i // 30}" for i in range(len(x))]
        guarded(results, f"causal.representation.{collinear}",
                lambda: sha(n.geo_causal_representation_report_value(x.tolist(), y.tolist(), labels, "r1")))


def kriging_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(31)
    xy = rng.uniform(0, 10, size=(300, 2))
    vals = np.sin(xy[:, 0]) + np.cos(0.7 * xy[:, 1]) + 0.05 * rng.normal(size=len(xy))
    obs = [(float(a), float(b), float(v)) for (a, b), v in zip(xy, vals)]
    targets = [(float(a), float(b)) for a, b in rng.uniform(-1, 11, size=(40, 2))] + [obs[0][:2]]
    guarded(results, "kriging.predict", lambda: digest([t[2] for t in n.utility_ordinary_kriging_predict(
        obs, targets, range=2.0, nugget=1e-3)]) + sha(repr(n.utility_ordinary_kriging_predict(obs[:20], targets[:3]))))
    options = [dict(), dict(variogram_model="gaussian", range=3.0, sill=2.0, nugget=0.01),
               dict(variogram_model="spherical", range=4.0, drift="linear"),
               dict(variogram_model="linear", anisotropy_angle_degrees=30.0, anisotropy_scaling=2.5),
               dict(max_neighbors=12, min_neighbors=3), dict(max_distance=2.0, min_neighbors=2, range=1.5),
               dict(max_neighbors=8, drift="linear", variogram_model="gaussian", nugget=0.0)]
    for i, kw in enumerate(options):
        guarded(results, f"kriging.detailed.{i}", lambda: sha(repr(n.utility_ordinary_kriging_predict_detailed(
            obs[:120], targets, **kw))))
        guarded(results, f"kriging.loo.{i}", lambda: sha(repr(n.utility_ordinary_kriging_leave_one_out(obs[:80], **kw))))
        guarded(results, f"kriging.loo_diag.{i}", lambda: sha(repr(
            n.utility_ordinary_kriging_leave_one_out_diagnostics(obs[:80], **kw))))
    # Systems that are singular or nearly so: repeated points with no
    # nugget, points on a line with a linear drift, one observation.
    twins = obs[:10] + [obs[3], obs[7]]
    for label, points, kw in (("twins", twins, dict(nugget=0.0)), ("twins_nugget", twins, dict(nugget=1e-9)),
                              ("line", [(float(i), 2.0 * i, float(i % 3)) for i in range(8)], dict(drift="linear")),
                              ("one", obs[:1], dict()), ("none", [], dict()),
                              ("near", [(0.0, 0.0, 1.0), (1e-13, 0.0, 2.0), (1.0, 1.0, 3.0)], dict(nugget=0.0))):
        guarded(results, f"kriging.{label}", lambda: sha(repr(n.utility_ordinary_kriging_predict_detailed(
            points, targets[:4], **kw))))
        guarded(results, f"kriging.{label}.loo", lambda: sha(repr(n.utility_ordinary_kriging_leave_one_out(
            points, **kw))))
    for kw in (dict(), dict(bin_count=5, max_distance=4.0), dict(anisotropy_angle_degrees=45.0, anisotropy_scaling=3.0)):
        guarded(results, f"kriging.variogram.{sorted(kw)}", lambda: sha(repr(n.utility_empirical_variogram(obs, **kw))))
    guarded(results, "kriging.fit_variogram", lambda: sha(repr(n.utility_fit_ordinary_kriging_variogram(obs))))
    guarded(results, "kriging.fit_variogram.grid", lambda: sha(repr(n.utility_fit_ordinary_kriging_variogram(
        obs, variogram_models=["spherical", "gaussian"], range_candidates=[1.0, 3.0], nugget_candidates=[0.0, 0.1],
        sill_candidates=[0.5, 1.0], bin_count=6))))
    for label, kw in (("range", dict(range=0.0)), ("model", dict(variogram_model="cubic")),
                      ("neighbors", dict(max_neighbors=2, min_neighbors=5)), ("nan", dict(nugget=float("nan")))):
        guarded(results, f"kriging.refuse.{label}", lambda: n.utility_ordinary_kriging_predict_detailed(
            obs[:10], targets[:2], **kw))

    coords = xy[:60]
    guarded(results, "geostats.semivariogram", lambda: sha(repr(n.geostats_empirical_semivariogram_value(
        coords, vals[:60], bin_count=8))))
    guarded(results, "geostats.wls", lambda: sha(n.geostats_fit_variogram_wls_value(
        json.loads(n.geostats_empirical_semivariogram_value(coords, vals[:60], bin_count=8)), ["exponential", "gaussian", "matern32"],
        [1.0, 2.0, 4.0], [0.5, 1.0], [0.0, 0.05])))
    guarded(results, "geostats.neighbors", lambda: sha(repr(n.geostats_deterministic_neighbors_value(
        coords, xy[60:80], 5))))
    lanes = rng.uniform(-5, 5, size=(12, 4))
    for mode in ("forward", "crossed", "minimum", "sideways"):
        guarded(results, f"geostats.lanes.{mode}", lambda: digest(n.geostats_directional_lane_distance_matrix_value(
            lanes, mode=mode, origin_weight=0.7, destination_weight=1.3)))
    # Refusals of each error kind the geostatistics and regressions raise:
    # exception class and text.
    gp = n.NearestNeighborGPRegressor
    dup = coords[:9].copy()
    dup[3] = dup[7] = [1.0, 2.0]
    for label, fn in (("gp.kernel", lambda: gp(kernel="matern_7_2")),
                      ("gp.range", lambda: gp(range=0.0)),
                      ("gp.backend", lambda: gp(backend="nope")),
                      ("gp.duplicates", lambda: gp().fit(dup, vals[:9])),
                      ("gp.not_fitted", lambda: gp().predict(np.zeros((1, 2)))),
                      ("gp.semivariogram", lambda: n.geostats_empirical_semivariogram_value(coords, vals[:59])),
                      ("sreg.weights", lambda: n.SpatialWeights(2, 2, [0, 5], [1, 0], [1.0, 1.0])),
                      ("sreg.memory", lambda: n.SpatialWeights(10**10, 10**10, [0], [1], [1.0])),
                      ("sreg.backend", lambda: n.SpatialLagRegressor(backend="no-such-backend").fit(
                          [[0.0], [1.0], [2.0]], [0.0, 1.0, 2.0], n.SpatialWeights(3, 3, [0, 1], [1, 0], [1.0, 1.0]))),
                      ("sreg.load_missing", lambda: n.SpatialLagRegressor.load("/nonexistent-ostrel-identity/missing.json"))):
        guarded(results, f"refuse.{label}", lambda fn=fn: f"returned {type(fn()).__name__}")

    base = np.datetime64("2024-01-01")
    ids = [f"s{i:02d}" for i in range(25)]
    series_xy = rng.uniform(0, 5, size=(len(ids), 2))
    rows = [(sid, str(base + np.timedelta64(d, "D")), float(5 + k % 4 + 0.02 * d + math.sin(2 * math.pi * d / 7)
                                                          + 0.3 * math.sin(series_xy[k, 0]) + rng.normal(0, 0.2)))
            for k, sid in enumerate(ids) for d in range(42)]
    frame = n.ForecastFrame(rows, "daily")
    coordinates = [(sid, float(a), float(b)) for sid, (a, b) in zip(ids, series_xy)]
    for i, kw in enumerate((dict(range=1.5, nugget=0.01, sill=2.0), dict(variogram_model="spherical", max_neighbors=6),
                            dict(drift="linear", max_distance=2.5, min_neighbors=2))):
        def kriging_forecast(kw=kw):
            m = n.KrigingForecaster(coordinates, **kw)
            m.fit(frame)
            return sha(m.predict(3).to_json() + m.metadata_json())
        guarded(results, f"kriging.forecaster.{i}", kriging_forecast)
    for mode, extra in (("residual_kriging", {}), ("hybrid", {"spatial_regressors": ["x"]})):
        def piecewise(mode=mode, extra=extra):
            m = n.SpatialPiecewiseKrigingForecaster(coordinates, mode=mode, range=2.0, **extra)
            m.fit(frame)
            # The fit's measured run time is the one figure that changes between runs.
            text = m.predict(4).to_json() + m.metadata_json()
            return sha(re.sub(r'("\w*runtime_seconds"\s*:\s*)[-+.\deE]+', r"\1_", text))
        guarded(results, f"kriging.piecewise.{mode}", piecewise)
    guarded(results, "kriging.forecaster.unknown_series", lambda: n.KrigingForecaster(coordinates[:3]).fit(frame))


def geo_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(37)
    pts = [tuple(p) for p in rng.uniform(-3, 3, size=(50, 2)).tolist()]
    anchors = [tuple(p) for p in rng.uniform(-3, 3, size=(4, 2)).tolist()]
    latlng = [tuple(p) for p in np.column_stack([rng.uniform(-60, 60, 50), rng.uniform(-170, 170, 50)]).tolist()]
    coords = n.CoordinateMatrix([p[0] for p in pts], [p[1] for p in pts])
    calls = {
        "bearing": lambda: n.geo_clockwise_bearing_unit_vector_value(0.0, 0.0, 1.0, 2.0),
        "bearing_rows": lambda: n.geo_clockwise_bearing_unit_vector_rows_value(pts, pts[::-1]),
        "bearing_same": lambda: n.geo_clockwise_bearing_unit_vector_value(1.0, 1.0, 1.0, 1.0),
        "initial": lambda: n.geo_initial_bearing_unit_vector_latlng_value(10.0, 20.0, -30.0, 40.0),
        "initial_rows": lambda: n.geo_initial_bearing_unit_vector_rows_latlng_value(latlng, latlng[::-1]),
        "initial_bad": lambda: n.geo_initial_bearing_unit_vector_latlng_value(95.0, 20.0, 0.0, 0.0),
        "local": lambda: n.geo_local_frame_features_value(1.0, 2.0, 0.5, 0.5, 0.6, 0.8),
        "local_rows": lambda: n.geo_local_frame_feature_rows_value(pts, (0.5, -0.5), (0.6, 0.8)),
        "local_axis": lambda: n.geo_local_frame_features_value(1.0, 2.0, 0.5, 0.5, 0.0, 0.0),
        "radial": lambda: n.geo_radial_anchor_distances_value(0.3, 0.4, anchors),
        "radial_rows": lambda: n.geo_radial_anchor_distance_rows_value(pts, anchors),
        "radial_none": lambda: n.geo_radial_anchor_distances_value(0.3, 0.4, []),
        "rbf": lambda: n.geo_rbf_anchor_features_value(0.3, 0.4, anchors, 1.5),
        "rbf_rows": lambda: n.geo_rbf_anchor_feature_rows_value(pts, anchors, 0.7),
        "rbf_scale": lambda: n.geo_rbf_anchor_feature_rows_value(pts, anchors, 0.0),
        "route": lambda: n.geo_route_feature_vector_value(0.0, 0.0, 3.0, -4.0),
        "route_rows": lambda: n.geo_route_feature_rows_value(pts, pts[::-1]),
        "route_nan": lambda: n.geo_route_feature_vector_value(float("nan"), 0.0, 3.0, -4.0),
        "normalize": lambda: n.geo_normalize_coordinate_value(12.5, "latitude"),
        "normalize_bad": lambda: n.geo_normalize_coordinate_value(float("inf"), "longitude"),
        "rows": lambda: n.geo_validate_equal_row_count_value("weights", 3, 4),
        "h3_id": lambda: n.h3_normalize_id_text("8928308280FFFFF"),
        "h3_id_bad": lambda: n.h3_normalize_id_text("not-a-cell"),
        "h3_resolution": lambda: n.h3_normalize_resolution_value(16, "resolution"),
        "h3_parents": lambda: n.h3_validate_parent_resolutions_value(9, [7, 9]),
    }
    for label, fn in calls.items():
        guarded(results, f"geo.{label}", lambda: sha(repr(fn())))
    meta = ("sha256:fingerprint", "planar", "v1", {"numpy": "2"})
    splits = {
        "buffered": lambda: n.geo_buffered_spatial_cv(coords, 4, 0.5, *meta, random_seed=3),
        "buffered_bad": lambda: n.geo_buffered_spatial_cv(coords, 1, 0.5, *meta),
        "block": lambda: n.geo_spatial_block_cv(coords, 3, *meta, random_seed=5),
        "group": lambda: n.geo_group_spatial_cv([f"g{i % 7}" for i in range(50)], 3, *meta, random_seed=1),
        "group_bad": lambda: n.geo_group_spatial_cv(["a", "a"], 3, *meta),
        "temporal": lambda: n.geo_spatial_temporal_blocked_split(
            coords, n.TimeIndex([str(np.datetime64("2024-01-01") + np.timedelta64(i % 20, "D")) for i in range(50)]),
            2, 12, 3, *meta, random_seed=2),
    }
    for label, fn in splits.items():
        guarded(results, f"geo.split.{label}", lambda: sha(fn().to_json()))


def service_cases(results):
    """The compute service's paths ("webgpu", sizes past the workload gate) of
    the kriging, geostatistics and geo functions, beside their "cpu" runs."""
    from ostrel import _native as n

    rng = np.random.default_rng(41)
    xy = rng.uniform(0, 10, size=(400, 2))
    vals = np.sin(xy[:, 0]) + np.cos(0.7 * xy[:, 1]) + 0.05 * rng.normal(size=len(xy))
    obs = [(float(a), float(b), float(v)) for (a, b), v in zip(xy, vals)]
    targets = [(float(a), float(b)) for a, b in rng.uniform(-1, 11, size=(200, 2))]
    pts = [tuple(p) for p in rng.uniform(-3, 3, size=(6000, 2)).tolist()]
    anchors = [tuple(p) for p in rng.uniform(-3, 3, size=(8, 2)).tolist()]
    coords = n.CoordinateMatrix([p[0] for p in pts[:3000]], [p[1] for p in pts[:3000]])
    meta = ("sha256:fingerprint", "planar", "v1", {"numpy": "2"})
    for backend in ("cpu", "webgpu"):
        calls = {
            "kriging.predict": lambda: n.utility_ordinary_kriging_predict_detailed(obs, targets, range=2.0,
                                                                                   backend=backend),
            "kriging.predict_aniso": lambda: n.utility_ordinary_kriging_predict_detailed(
                obs, targets, variogram_model="gaussian", range=3.0, anisotropy_angle_degrees=30.0,
                anisotropy_scaling=2.0, drift="linear", backend=backend),
            "kriging.loo": lambda: n.utility_ordinary_kriging_leave_one_out(obs[:200], range=2.0, backend=backend),
            "kriging.variogram": lambda: n.utility_empirical_variogram(obs, bin_count=8, backend=backend),
            "kriging.variogram_max": lambda: n.utility_empirical_variogram(obs, max_distance=3.0, backend=backend),
            "kriging.fit_variogram": lambda: n.utility_fit_ordinary_kriging_variogram(obs, backend=backend),
            "geostats.semivariogram": lambda: n.geostats_empirical_semivariogram_value(xy, vals, bin_count=10,
                                                                                       backend=backend),
            "geostats.wls": lambda: n.geostats_fit_variogram_wls_value(
                json.loads(n.geostats_empirical_semivariogram_value(xy, vals, bin_count=10)),
                ["exponential", "gaussian", "matern32"], [0.5, 1.0, 2.0, 4.0] * 40, [0.5, 1.0] * 20,
                [0.0, 0.05] * 20, backend=backend),
            "geostats.neighbors": lambda: n.geostats_deterministic_neighbors_value(xy, np.asarray(targets), 7,
                                                                                  backend=backend),
            "geo.radial_rows": lambda: n.geo_radial_anchor_distance_rows_value(pts, anchors, backend=backend),
            "geo.rbf_rows": lambda: n.geo_rbf_anchor_feature_rows_value(pts, anchors, 0.7, backend=backend),
            "geo.local_rows": lambda: n.geo_local_frame_feature_rows_value(pts, (0.5, -0.5), (0.6, 0.8),
                                                                          backend=backend),
            "geo.route_rows": lambda: n.geo_route_feature_rows_value(pts, pts[::-1], backend=backend),
            "geo.buffered": lambda: n.geo_buffered_spatial_cv(coords, 4, 0.3, *meta, random_seed=3,
                                                              backend=backend).to_json(),
        }
        for label, fn in calls.items():
            guarded(results, f"service.{label}.{backend}", lambda: sha(repr(fn())))

        def gp(backend=backend):
            m = n.NearestNeighborGPRegressor(n_neighbors=8, brute_force_threshold=10**9, duplicate_tolerance=1e-4,
                                             backend=backend)
            m.fit(xy, vals)
            return sha(repr(m.predict(np.asarray(targets))))
        guarded(results, f"service.nngp.{backend}", gp)

    # Nearest-neighbour conformal radii, hierarchy reconciliation and the
    # causal representation report, on both backends.
    m, q = 3000, 300
    cx, cy, qx, qy = (rng.uniform(size=k) for k in (m, m, q, q))
    res = rng.exponential(size=m)
    tree = [("total", None)] + [(f"r{i}", "total") for i in range(20)] + \
        [(f"l{i}", f"r{i % 20}") for i in range(400)]
    base = rng.uniform(1, 5, size=(len(tree), 60)).tolist()
    feats = rng.normal(size=(600, 30))
    regions = [f"g{i % 40}" for i in range(600)]
    for backend in ("cpu", "webgpu"):
        calls = {
            "conformal": lambda: n.prob_nearest_conformal_residual_quantiles_value(
                res, np.zeros(m), cx, cy, qx, qy, 25, 0.2, 1, 1, 2, 2, backend=backend),
            "hierarchy.bottom_up": lambda: n.forecast_hierarchy_reconcile_value(tree, base, backend=backend),
            "hierarchy.ols": lambda: n.forecast_hierarchy_reconcile_value(tree, base, method="ols", backend=backend),
            "causal.representation": lambda: n.geo_causal_representation_report_value(
                feats.tolist(), feats[:, 0].tolist(), regions, "g3", backend=backend),
        }
        for label, fn in calls.items():
            guarded(results, f"service.{label}.{backend}", lambda: sha(repr(fn())))


def run_cases(out_dir, sections):
    results = {}
    if "spatial" in sections:
        spatial_cases(results, out_dir)
    if "pwlinear" in sections:
        pwlinear_cases(results)
    if "backtest" in sections:
        backtest_cases(results, out_dir)
    if "direct" in sections:
        direct_cases(results)
    if "flow" in sections:
        flow_cases(results)
    if "kalman" in sections:
        kalman_cases(results)
    if "solvers" in sections:
        solver_cases(results)
    if "kriging" in sections:
        kriging_cases(results)
    if "geo" in sections:
        geo_cases(results)
    if "service" in sections:
        service_cases(results)
    return results


if __name__ == "__main__":
    sectioned_main(__file__, SECTIONS, run_cases)
