"""NBeatsForecaster and NHiTSForecaster: conversions, check order, fit and predict."""
import datetime
import json
import math
import threading

import pytest

from ostrel import ForecastFrame, ForecastResult
from ostrel import _native as n


def _frame(days=40, ids=("a", "b")):
    start = datetime.date(2024, 1, 1)
    rows = []
    for k, sid in enumerate(ids):
        for d in range(days):
            ts = (start + datetime.timedelta(days=d)).isoformat() + "T00:00:00"
            rows.append((sid, ts, 10.0 + 3.0 * k + 0.5 * d + math.sin(d)))
    return ForecastFrame(rows, "daily")


CLASSES = [(n.NBeatsForecaster, "nbeats", "NBeatsForecaster"), (n.NHiTSForecaster, "nhits", "NHiTSForecaster")]


def test_defaults_and_metadata_order():
    meta = json.loads(n.NBeatsForecaster().metadata_json())
    assert list(meta) == ["backend", "epochs", "hidden_size", "input_size", "learning_rate", "model"]
    assert (meta["input_size"], meta["hidden_size"], meta["epochs"], meta["learning_rate"], meta["model"]) == (
        8, 16, 80, 0.01, "nbeats")
    assert list(meta["backend"]) == ["available", "requested", "selected"]
    assert meta["backend"]["requested"] == "auto" and "cpu" in meta["backend"]["available"]
    meta = json.loads(n.NHiTSForecaster().metadata_json())
    assert list(meta)[-1] == "pooling_size" and meta["pooling_size"] == 2 and meta["input_size"] == 12
    assert meta["model"] == "nhits"
    text = n.NHiTSForecaster(4, 3, 2, 0.5, 4, "CPU").metadata_json()
    assert "\n" not in text and " " not in text
    meta = json.loads(text)
    assert (meta["input_size"], meta["hidden_size"], meta["epochs"], meta["learning_rate"], meta["pooling_size"]) == (
        4, 3, 2, 0.5, 4)
    assert meta["backend"]["selected"] == "cpu"


@pytest.mark.parametrize(
    "cls, kwargs, exc, text",
    [
        (n.NBeatsForecaster, {"input_size": 0, "hidden_size": 0}, ValueError,
         "invalid argument: input_size must be positive"),
        (n.NBeatsForecaster, {"hidden_size": 0, "epochs": 0}, ValueError,
         "invalid argument: hidden_size must be positive"),
        (n.NBeatsForecaster, {"epochs": 0}, ValueError, "invalid argument: epochs must be positive"),
        (n.NBeatsForecaster, {"learning_rate": 0.0}, ValueError,
         "invalid argument: learning_rate must be finite and positive"),
        (n.NBeatsForecaster, {"learning_rate": -0.5}, ValueError,
         "invalid argument: learning_rate must be finite and positive"),
        (n.NHiTSForecaster, {"learning_rate": float("nan"), "pooling_size": 0}, ValueError,
         "invalid argument: learning_rate must be finite and positive"),
        (n.NHiTSForecaster, {"learning_rate": float("inf")}, ValueError,
         "invalid argument: learning_rate must be finite and positive"),
        (n.NHiTSForecaster, {"pooling_size": 0}, ValueError,
         "invalid argument: pooling_size must be between 1 and input_size"),
        (n.NHiTSForecaster, {"input_size": 4, "pooling_size": 5}, ValueError,
         "invalid argument: pooling_size must be between 1 and input_size"),
        # conversion, then backend, then configuration
        (n.NBeatsForecaster, {"input_size": 0, "backend": "no-such-backend"}, ValueError, "invalid argument: "),
        (n.NHiTSForecaster, {"learning_rate": "x", "backend": "no-such-backend"}, TypeError,
         "argument 'learning_rate': "),
        (n.NHiTSForecaster, {"pooling_size": 1.5}, TypeError, "argument 'pooling_size': "),
        (n.NBeatsForecaster, {"backend": 1}, TypeError,
         "argument 'backend': 'int' object cannot be converted to 'PyString'"),
        (n.NBeatsForecaster, {"input_size": -1}, OverflowError, None),
        (n.NHiTSForecaster, {"epochs": 2**64}, OverflowError, None),
    ],
)
def test_constructor_refusals(cls, kwargs, exc, text):
    with pytest.raises(exc) as info:
        cls(**kwargs)
    if text is not None:
        assert str(info.value).startswith(text)
        if text.endswith("positive") or text.endswith("input_size"):
            assert str(info.value) == text


def test_pooling_size_equal_to_input_size_is_accepted():
    assert json.loads(n.NHiTSForecaster(input_size=4, pooling_size=4).metadata_json())["pooling_size"] == 4


@pytest.mark.parametrize("cls, model, title", CLASSES)
def test_fit_and_predict(cls, model, title):
    m = cls(epochs=5)
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)
    with pytest.raises(ValueError, match=f"^invalid input: {title} must be fit before predict$"):
        m.predict(2)
    before = m.metadata_json()
    assert m.fit(_frame()) is None
    result = m.predict(3)
    assert isinstance(result, ForecastResult)
    rows = result.predictions()
    assert [(r[0], r[2], r[3]) for r in rows] == [(s, h, model) for s in ("a", "b") for h in (1, 2, 3)]
    assert rows[0][1] == "2024-02-10T00:00:00" and all(math.isfinite(r[4]) for r in rows)
    assert result.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]  # points only
    assert m.metadata_json() == before
    with pytest.raises(ValueError, match="^invalid input: forecast horizon must be positive$"):
        m.predict(0)
    # Equal inputs give equal models.
    again = cls(epochs=5)
    again.fit(_frame())
    assert again.predict(3).predictions() == rows


@pytest.mark.parametrize("cls, model, title", CLASSES)
def test_failed_fit_leaves_the_model_as_it_was(cls, model, title):
    m = cls(epochs=3)
    m.fit(_frame())
    before = m.predict(2).predictions()
    with pytest.raises(ValueError, match="^invalid input: "):
        m.fit(_frame(days=3))
    for bad in (n.GraphTemporalFrame, [], None):
        with pytest.raises(TypeError, match="^argument 'frame': "):
            m.fit(bad)
    with pytest.raises(OverflowError):
        m.predict(-1)
    assert m.predict(2).predictions() == before


def test_fit_holds_the_object_exclusively():
    m = n.NBeatsForecaster(epochs=400, hidden_size=32)
    frame = _frame(days=200, ids=tuple("abcdefgh"))
    for _ in range(5):  # retry in case the thread starts late
        errors = []
        started = threading.Event()

        def run():
            started.set()
            m.fit(frame)

        t = threading.Thread(target=run)
        t.start()
        started.wait()
        while t.is_alive() and not errors:
            try:
                m.metadata_json()
            except RuntimeError as e:
                errors.append(str(e))
        t.join()
        if errors:
            break
    assert errors == ["Already mutably borrowed"]
    assert len(m.predict(1).predictions()) == 8


def test_fit_stops_for_ctrl_c():
    from child_runs import outcome_of_ctrl_c

    setup = """
        import datetime, math
        from ostrel import ForecastFrame, _native as n
        rows = [(s, (datetime.date(2024, 1, 1) + datetime.timedelta(days=d)).isoformat(), math.sin(d) + k)
                for k, s in enumerate("abcd") for d in range(60)]
        frame = ForecastFrame(rows, "daily")
        m = n.NHiTSForecaster(epochs=10**9)
        small = n.NHiTSForecaster(epochs=2)
        small.fit(frame)

        def fit():
            try:
                m.fit(frame)
            except KeyboardInterrupt:
                try:
                    m.predict(1)
                except ValueError as e:
                    print(e)
                raise
    """
    assert outcome_of_ctrl_c(setup, "fit()", delay=0.3) == (
        "invalid input: NHiTSForecaster must be fit before predict\ninterrupted")


def _webgpu_or_skip():
    import os
    doc = json.loads(n.accelerator_capabilities_value())
    if not any(e["backend"] == "webgpu" and e["available"] for e in doc["backends"]):
        if os.environ.get("OSTREL_REQUIRE_WEBGPU"):
            pytest.fail("no WebGPU device although OSTREL_REQUIRE_WEBGPU is set")
        pytest.skip("no WebGPU device")


@pytest.mark.parametrize("cls", ["NBeatsForecaster", "NHiTSForecaster"])
def test_webgpu_fit_stops_for_ctrl_c_and_keeps_the_model(cls):
    # The device runs one epoch per submission; the fit must see Ctrl-C
    # between them. The child times itself from the signal's arrival (its
    # wakeup byte) to the KeyboardInterrupt.
    _webgpu_or_skip()
    from child_runs import outcome_of_ctrl_c

    setup = f"""
        import datetime, math, os, signal, threading, time
        from ostrel import ForecastFrame, _native as n
        rows = [(s, (datetime.date(2024, 1, 1) + datetime.timedelta(days=d)).isoformat(), math.sin(d) + k)
                for k, s in enumerate("abcd") for d in range(60)]
        frame = ForecastFrame(rows, "daily")
        m = n.{cls}(epochs=10**7, backend="webgpu")
        meta = m.metadata_json()
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        signal.set_wakeup_fd(write_end)
        arrived = []
        threading.Thread(target=lambda: (os.read(read_end, 1), arrived.append(time.monotonic())), daemon=True).start()

        def fit():
            try:
                m.fit(frame)
            except KeyboardInterrupt:
                caught = time.monotonic()
                time.sleep(0.05)
                print(f"caught {{caught - arrived[0]:.3f}}")
                try:
                    m.predict(1)
                except ValueError as e:
                    print(e)
                print("metadata kept" if m.metadata_json() == meta else "metadata changed")
                raise
    """
    outcome = outcome_of_ctrl_c(setup, "fit()", delay=1.0, timeout=30)
    lines = outcome.splitlines()
    assert len(lines) == 4 and lines[0].startswith("caught "), outcome
    assert float(lines[0].split()[1]) < 2.0, outcome
    assert lines[1:] == [f"invalid input: {cls} must be fit before predict", "metadata kept", "interrupted"]
