"""Naive and seasonal naive forecasters, their files, rolling-origin splits
and backtests from Python, checked against NumPy references."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from ostrel import _native as n

PREFIX = "invalid input: "


def days(start, count):
    base = np.datetime64(start)
    return [str(base + np.timedelta64(i, "D")) for i in range(count)]


def frame_of(series, start="2024-01-01"):
    rows = []
    for sid, values in series.items():
        rows += [(sid, t, float(v)) for t, v in zip(days(start, len(values)), values)]
    return n.ForecastFrame(rows, "daily")


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    return {s: rng.normal(50, 10, size=40).round(3) for s in ("a", "b", "c")}


# ---- forecasters ---------------------------------------------------------------


def test_naive_and_seasonal_forecasts(panel):
    f = frame_of(panel)
    naive, seasonal = n.NaiveForecaster([0.8, 0.95]), n.SeasonalNaiveForecaster(7)
    naive.fit(f)
    seasonal.fit(f)
    p = naive.predict(10).predictions()
    assert [x[0] for x in p] == ["a"] * 10 + ["b"] * 10 + ["c"] * 10
    assert p[0] == ("a", "2024-02-10T00:00:00", 1, "naive", float(panel["a"][-1]))
    assert [x[4] for x in p[10:20]] == [float(panel["b"][-1])] * 10
    s = seasonal.predict(10).predictions()
    for sid in panel:
        want = np.resize(panel[sid][-7:], 10)
        assert [x[4] for x in s if x[0] == sid] == want.tolist()
    # The levels change nothing.
    plain = n.NaiveForecaster()
    plain.fit(f)
    assert plain.predict(10).predictions() == p
    assert naive.metadata_json() == '{"model":"naive"}'
    assert seasonal.metadata_json() == '{"model":"seasonal_naive","season_length":7}'


@pytest.mark.parametrize("levels", [[0.0], [1.0], [-0.1], [1.5], [float("nan")], [float("inf")]])
def test_interval_levels_refused(levels):
    for make in (lambda: n.NaiveForecaster(levels), lambda: n.SeasonalNaiveForecaster(0, levels)):
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == "prediction interval levels must be finite values between 0 and 1"


def test_forecaster_refusals():
    with pytest.raises(TypeError, match="^argument 'prediction_interval_levels': "):
        n.NaiveForecaster("0.5")
    with pytest.raises(ValueError, match="^invalid input: season_length must be positive$"):
        n.SeasonalNaiveForecaster(0)
    m = n.NaiveForecaster([])
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)
    with pytest.raises(ValueError, match="^invalid input: forecaster must be fitted before predict$"):
        m.predict(1)
    with pytest.raises(OverflowError):
        m.predict(-1)
    with pytest.raises(TypeError, match="^argument 'horizon': "):
        m.predict(1.5)
    for bad in ([], n.ForecastResult([("a", "2024-01-01", 1, "m", 1.0)])):
        with pytest.raises(TypeError, match="^argument 'frame': "):
            m.fit(bad)
    short = frame_of({"a": [1.0, 2.0]})
    s = n.SeasonalNaiveForecaster(3)
    with pytest.raises(ValueError) as info:
        s.fit(short)
    assert str(info.value) == PREFIX + ("series a has 2 rows; seasonal_naive requires at least 3 rows for one "
                                        "complete requested season")


def test_failed_fit_keeps_the_earlier_fit(panel):
    m = n.SeasonalNaiveForecaster(7)
    m.fit(frame_of(panel))
    before = m.predict(3).predictions()
    with pytest.raises(ValueError):
        m.fit(frame_of({"z": [1.0, 2.0]}))
    assert m.predict(3).predictions() == before
    m.fit(frame_of({"z": np.arange(8.0)}))
    assert {x[0] for x in m.predict(3).predictions()} == {"z"}


# ---- files ----------------------------------------------------------------------


def test_save_load_round_trip(panel, tmp_path):
    f = frame_of(panel)
    for cls, make in ((n.NaiveForecaster, lambda: n.NaiveForecaster()),
                      (n.SeasonalNaiveForecaster, lambda: n.SeasonalNaiveForecaster(5))):
        m = make()
        path = tmp_path / f"{cls.__name__}.json"
        m.save(path)  # unfitted
        text = path.read_text()
        assert "\n" not in text and json.loads(text)["fitted"] is None
        with pytest.raises(ValueError, match="forecaster must be fitted before predict"):
            cls.load(str(path)).predict(1)
        m.fit(f)
        m.save(os.fsencode(path))  # bytes paths are accepted
        back = cls.load(path)
        assert type(back) is cls and back.predict(4).predictions() == m.predict(4).predictions()
        assert back.metadata_json() == m.metadata_json()


def test_load_refusals(tmp_path):
    with pytest.raises(RuntimeError, match="^failed to read NaiveForecaster artifact: No such file or directory"):
        n.NaiveForecaster.load(tmp_path / "missing.json")
    with pytest.raises(TypeError, match="^argument 'path': "):
        n.NaiveForecaster.load(3)
    cases = [("", "failed to parse NaiveForecaster artifact: EOF while parsing a value"),
             ('{"fitted":null} x', "failed to parse NaiveForecaster artifact: trailing characters")]
    for text, message in cases:
        p = tmp_path / "bad.json"
        p.write_text(text)
        with pytest.raises(ValueError) as info:
            n.NaiveForecaster.load(p)
        assert str(info.value).startswith(message)
    p = tmp_path / "latin1.json"
    p.write_bytes(b'{"fitted":null,"x":"\xff"}')
    with pytest.raises(RuntimeError, match="^failed to read NaiveForecaster artifact: "):
        n.NaiveForecaster.load(p)
    p.write_text('{"fitted":null}')
    with pytest.raises(ValueError, match="^failed to parse SeasonalNaiveForecaster artifact: missing field"):
        n.SeasonalNaiveForecaster.load(p)


def test_edited_files_are_refused(tmp_path):
    """Files a fit could not have left are refused at load, never read out of bounds."""
    f = frame_of({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    m = n.SeasonalNaiveForecaster(3)
    m.fit(f)
    path = tmp_path / "m.json"
    m.save(path)
    good = json.loads(path.read_text())

    def edited(change):
        doc = json.loads(json.dumps(good))
        change(doc)
        path.write_text(json.dumps(doc))
        return path

    cases = [
        (lambda d: d.update(season_length=0), "season_length must be positive"),
        (lambda d: d["fitted"]["history_by_series"].update(b=[]), "empty series history"),
        (lambda d: d["fitted"]["history_by_series"].update(b=d["fitted"]["history_by_series"]["b"][:2]),
         "series b has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season"),
        (lambda d: d.update(season_length=10 ** 6),
         "series a has 3 rows; seasonal_naive requires at least 1000000 rows for one complete requested season"),
    ]
    for change, reason in cases:
        with pytest.raises(ValueError) as info:
            n.SeasonalNaiveForecaster.load(edited(change))
        assert str(info.value) == "failed to parse SeasonalNaiveForecaster artifact: " + reason
    naive = n.NaiveForecaster()
    naive.fit(f)
    naive.save(path)
    doc = json.loads(path.read_text())
    doc["fitted"]["history_by_series"]["a"] = []
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError, match="^failed to parse NaiveForecaster artifact: empty series history$"):
        n.NaiveForecaster.load(path)


def test_failed_save_keeps_the_old_file(tmp_path):
    m = n.NaiveForecaster()
    m.fit(frame_of({"a": [1.0, 2.0]}))
    path = tmp_path / "m.json"
    m.save(path)
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="^failed to write NaiveForecaster artifact: "):
        m.save(tmp_path / "no such dir" / "m.json")
    os.chmod(tmp_path, 0o500)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("running as a user who can write anywhere")
        with pytest.raises(RuntimeError, match="^failed to write NaiveForecaster artifact: "):
            n.NaiveForecaster().save(path)
    finally:
        os.chmod(tmp_path, 0o700)
    assert path.read_bytes() == before


# ---- splitter ---------------------------------------------------------------------


def test_splitter_construction_and_checks():
    s = n.RollingOriginSplitter(3, max_train_size=5)
    assert (s.horizon, s.step, s.min_train_size, s.max_train_size, s.n_splits, s.window) == (3, 1, 1, 5, None, "expanding")
    e = n.RollingOriginSplitter.expanding(7, 28)
    assert (e.step, e.max_train_size, e.n_splits, e.window) == (1, None, None, "expanding")
    sl = n.RollingOriginSplitter.sliding(7, 28, 56)
    assert (sl.window, sl.max_train_size) == ("sliding", 56)
    cases = [
        (lambda: n.RollingOriginSplitter(3, window="Expanding"), "forecast window must be 'expanding' or 'sliding'"),
        (lambda: n.RollingOriginSplitter(0, window="weekly"), "forecast window must be 'expanding' or 'sliding'"),
        (lambda: n.RollingOriginSplitter(0, step=0), PREFIX + "forecast horizon must be positive"),
        (lambda: n.RollingOriginSplitter(3, step=0), PREFIX + "rolling-origin step must be positive"),
        (lambda: n.RollingOriginSplitter(3, window="sliding"), PREFIX + "sliding forecast windows require max_train_size"),
        (lambda: n.RollingOriginSplitter(3, min_train_size=10, max_train_size=5),
         PREFIX + "max_train_size must be greater than or equal to min_train_size"),
        (lambda: n.RollingOriginSplitter(3, n_splits=0), PREFIX + "n_splits must be positive when provided"),
        (lambda: n.RollingOriginSplitter.sliding(7, 28, 14),
         PREFIX + "max_train_size must be greater than or equal to min_train_size"),
        (lambda: n.RollingOriginSplitter.expanding(7, 0), PREFIX + "min_train_size must be positive"),
    ]
    for make, message in cases:
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^argument 'step': "):
        n.RollingOriginSplitter(3, step=None)
    with pytest.raises(TypeError, match="^argument 'window': "):
        n.RollingOriginSplitter(3, window=None)


def reference_folds(timestamps, horizon, step, min_train, max_train=None, n_splits=None):
    """Rolling origins over the sorted distinct timestamps, as index windows."""
    distinct = sorted(set(timestamps))
    out = []
    e = min_train
    while e + horizon <= len(distinct):
        s = e - min(max_train, e) if max_train is not None else 0
        out.append((distinct[s:e], distinct[e:e + horizon]))
        e += step
    return out[-n_splits:] if n_splits else out


@pytest.mark.parametrize("horizon,step,min_train,max_train,n_splits", [
    (3, 1, 5, None, None), (2, 4, 6, None, None), (3, 2, 4, 5, None), (1, 1, 10, 10, 3), (5, 3, 7, None, 2)])
def test_split_matches_reference(horizon, step, min_train, max_train, n_splits):
    # A panel whose series start and end on different days: folds pool all timestamps.
    rows = [("a", t, 1.0) for t in days("2024-01-01", 30)] + [("b", t, 2.0) for t in days("2024-01-05", 20)]
    f = n.ForecastFrame(rows, "daily")
    ordered = f.rows()
    ts = [r[1] for r in ordered]
    s = n.RollingOriginSplitter(horizon, step, min_train, max_train, n_splits)
    folds = s.split(f)
    want = reference_folds(ts, horizon, step, min_train, max_train, n_splits)
    assert len(folds) == len(want) == s.n_splits_for_frame(f)
    for i, (fold, (train, valid)) in enumerate(zip(folds, want)):
        assert fold.fold_id == f"fold_{i:04d}"
        assert fold.train_indices == [k for k, t in enumerate(ts) if t in set(train)]
        assert fold.validation_indices == [k for k, t in enumerate(ts) if t in set(valid)]
        assert (fold.train_start, fold.train_end) == (train[0], train[-1])
        assert (fold.validation_start, fold.validation_end) == (valid[0], valid[-1])
        assert (fold.horizon, fold.step) == (horizon, step)
        meta = json.loads(fold.metadata_json())
        assert list(meta) == ["origin_timestamp", "train_size", "validation_size", "train_timestamp_count",
                              "validation_timestamp_count", "series_count"]
        assert json.loads(fold.to_json())["metadata"] == meta


def test_split_refusals_and_fold_classes():
    f = frame_of({"a": [1.0, 2.0, 3.0]})
    s = n.RollingOriginSplitter(3)
    for call in (s.split, s.n_splits_for_frame):
        with pytest.raises(ValueError) as info:
            call(f)
        assert str(info.value) == PREFIX + "rolling-origin split requires more than 3 distinct timestamps for horizon 3, got 3"
    with pytest.raises(ValueError, match="rolling-origin split produced no folds"):
        n.RollingOriginSplitter(1, min_train_size=5).split(f)
    with pytest.raises(TypeError, match="^argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        s.split([])
    for cls in (n.ForecastFold, n.BacktestFoldResult, n.BacktestResult):
        with pytest.raises(TypeError):
            cls()


# ---- backtests ----------------------------------------------------------------------


def numpy_seasonal_backtest(series, m, horizon, step, min_train):
    """Per fold: seasonal naive forecasts of every series, scored like the library."""
    length = len(next(iter(series.values())))
    fold_mae, fold_mase = [], []
    e = min_train
    while e + horizon <= length:
        errors, diffs = [], []
        for values in series.values():
            train, valid = values[:e], values[e:e + horizon]
            forecast = np.resize(train[-m:], horizon)
            errors.append(forecast - valid)
            diffs.append(np.abs(train[m:] - train[:-m]))
        mae = np.mean(np.abs(np.concatenate(errors)))
        fold_mae.append(mae)
        fold_mase.append(mae / np.mean(np.concatenate(diffs)))
        e += step
    return fold_mae, fold_mase


def test_backtest_matches_numpy(panel):
    f = frame_of(panel)
    b = n.RollingOriginBacktester(n.RollingOriginSplitter(5, step=3, min_train_size=20), mase_seasonality=7)
    model = n.SeasonalNaiveForecaster(7)
    r = b.run_seasonal_naive(model, f)
    want_mae, want_mase = numpy_seasonal_backtest(panel, 7, 5, 3, 20)
    folds = r.folds
    assert [x.fold.fold_id for x in folds] == [f"fold_{i:04d}" for i in range(len(want_mae))]
    assert [x.metrics.mae for x in folds] == pytest.approx(want_mae, rel=1e-12, abs=0)
    assert [x.metrics.mase for x in folds] == pytest.approx(want_mase, rel=1e-12, abs=0)
    assert r.metrics.mae == pytest.approx(np.mean(want_mae), rel=1e-12)
    assert r.metrics.mase == pytest.approx(np.mean(want_mase), rel=1e-12)
    assert len(folds[0].predictions) == 15 and folds[0].predictions[0][3] == "seasonal_naive"
    assert folds[0].predictions[0][1] == "2024-01-21T00:00:00"
    # Copies on every read; the model was neither fitted nor changed.
    assert r.folds[0] is not folds[0] and r.folds[0].to_json() == folds[0].to_json()
    assert json.loads(r.to_json())["metrics"]["mae"] == r.metrics.mae
    with pytest.raises(ValueError, match="forecaster must be fitted"):
        model.predict(1)
    # Without a seasonality no fold has a mase.
    plain = n.RollingOriginBacktester(b.splitter).run_naive(n.NaiveForecaster(), f)
    assert plain.metrics.mase is None and all(x.metrics.mase is None for x in plain.folds)


def test_backtester_checks():
    s = n.RollingOriginSplitter(2)
    with pytest.raises(ValueError, match="^invalid input: MASE seasonality must be positive$"):
        n.RollingOriginBacktester(s, 0)
    b = n.RollingOriginBacktester(s)
    assert b.mase_seasonality is None
    assert b.splitter is not b.splitter and b.splitter.horizon == 2
    f = frame_of({"a": [1.0, 2.0]})
    with pytest.raises(TypeError, match="^argument 'model': "):
        b.run_seasonal_naive(n.NaiveForecaster(), f)
    with pytest.raises(TypeError, match="^argument 'frame': "):
        b.run_naive(n.NaiveForecaster(), [])
    with pytest.raises(ValueError) as info:
        b.run_naive(n.NaiveForecaster(), f)
    assert str(info.value) == PREFIX + "rolling-origin split requires more than 2 distinct timestamps for horizon 2, got 2"
    # A ragged panel: a series without training rows in a fold gets no forecast there.
    ragged = n.ForecastFrame([("a", t, 1.0) for t in days("2024-01-01", 8)] +
                             [("b", t, 1.0) for t in days("2024-01-06", 3)], "daily")
    with pytest.raises(ValueError, match="^invalid input: fold fold_0000 produced 2 predictions for 3 validation rows$"):
        n.RollingOriginBacktester(n.RollingOriginSplitter(2, min_train_size=4)).run_naive(n.NaiveForecaster(), ragged)


def test_threads_share_frames_and_conflicting_borrows_raise(panel):
    big = {s: np.tile(v, 50) for s, v in panel.items()}
    f = frame_of(big)
    b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, step=7, min_train_size=1000), mase_seasonality=7)
    model = n.SeasonalNaiveForecaster(7)
    reference = b.run_seasonal_naive(model, f).to_json()
    results, errors = [], []

    def backtest():
        results.append(b.run_seasonal_naive(model, f).to_json())

    def refit():
        for _ in range(50):
            try:
                model.fit(f)
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=backtest) for _ in range(3)] + [threading.Thread(target=refit)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [reference] * 3
    assert set(errors) <= {"Already borrowed"}
    # predict while a fit holds the object: "Already mutably borrowed", never a crash.
    seen = set()

    def predict_loop():
        for _ in range(300):
            try:
                model.predict(3)
            except RuntimeError as e:
                seen.add(str(e))

    model.fit(f)
    threads = [threading.Thread(target=predict_loop), threading.Thread(target=refit)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen <= {"Already mutably borrowed"}


def run_script(code):
    """Runs `code` in a fresh interpreter beside the package."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


SCRIPT = """
import os
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:THREADS]))
import numpy as np
from ostrel import _native as n
import _ostrel_forecast_test as t
assert t.pool_threads() == THREADS, t.pool_threads()
rng = np.random.default_rng(1)
rows = [(f"s{k}", str(np.datetime64("2024-01-01") + np.timedelta64(i, "D")), float(v))
        for k in range(40) for i, v in enumerate(rng.normal(size=120))]
f = n.ForecastFrame(rows, "daily")
b = n.RollingOriginBacktester(n.RollingOriginSplitter(7, step=7, min_train_size=60), mase_seasonality=7)
m = n.SeasonalNaiveForecaster(7); m.fit(f)
print(b.run_seasonal_naive(m, f).to_json() + m.predict(9).to_json())
"""


@pytest.mark.timeout(600)  # two children, each allowed 300 s
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 4,
                    reason="needs four processors")
def test_results_do_not_depend_on_the_pool_size():
    outputs = [run_script(SCRIPT.replace("THREADS", str(threads))) for threads in (1, 4)]
    assert outputs[0] == outputs[1] and outputs[0].startswith('{"folds":[')


def test_worker_faults_become_python_exceptions():
    out = run_script("""
        from ostrel import _native
        import _ostrel_forecast_test as t
        for kind, fold in (("fault", 0), ("fault", 3), ("memory", 2)):
            try:
                t.backtest_with_fault(kind, fold)
            except BaseException as e:
                print(type(e).__name__, isinstance(e, Exception), e)
        print(t.backtest_with_fault("none", 0))
    """)
    assert out.splitlines() == ["InternalFault False fold fault for testing"] * 2 + ["MemoryError True ", "4"]
