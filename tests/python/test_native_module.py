import importlib
import json
import sys

import ostrel._native as native

EXPECTED_MANIFEST = [
    ("models.ostrel_regressor", "stable", True, "regression", [], "real_data"),
    ("models.ostrel_classifier", "stable", True, "classification", [], "real_data"),
    ("models.ostrel_ranker", "stable", True, "ranking", [], "real_data"),
    ("forecasting.auto_forecaster", "stable", True, "forecasting", [], "real_data"),
    ("forecasting.ostrel_lag", "stable", True, "forecasting", [], "real_data"),
    ("graph.dcrnn", "experimental", False, "forecasting", ["torch"], "experimental_only"),
    ("geo.nngp", "supported", False, "regression", [], "synthetic"),
    ("geo.residual_nngp", "supported", False, "regression", [], "synthetic"),
    ("geo.spatial_lag", "supported", False, "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_error", "supported", False, "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_durbin", "supported", False, "regression", ["libpysal", "spreg"], "synthetic"),
    ("causal.synthetic_did", "supported", False, "causal_panel", [], "synthetic"),
    ("causal.geo_lift_design", "supported", False, "causal_panel", [], "synthetic"),
    ("causal.spatial_placebo", "supported", False, "causal_panel", [], "synthetic"),
    ("prob.conformal_interval", "supported", False, "regression", [], "synthetic"),
    ("prob.spatial_conformal", "supported", False, "regression", [], "synthetic"),
]


def test_manifest_text_layout():
    text = native.model_manifest_json()
    lines = text.split("\n")
    assert lines[0] == "[" and lines[-1] == "]" and not text.endswith("\n")
    assert "\r" not in text and text.isascii() and "\\" not in text
    body = lines[1:-1]
    assert len(body) == 16
    for i, line in enumerate(body):
        assert line.startswith("  {") and " " not in line[2:]
        assert line.endswith("},") == (i < 15)
    assert body[6] == (
        '  {"key":"geo.nngp","tier":"supported","backend":"python_orchestration","task":"regression",'
        '"artifact_version":2,"dependencies":[],"evidence_level":"synthetic"},'
    )
    assert '"dependencies":["libpysal","spreg"]' in body[8]


def test_manifest_values():
    entries = json.loads(native.model_manifest_json())
    native_backends = set()
    for entry, (key, tier, is_native, task, deps, evidence) in zip(entries, EXPECTED_MANIFEST, strict=True):
        assert list(entry) == ["key", "tier", "backend", "task", "artifact_version", "dependencies", "evidence_level"]
        assert (entry["key"], entry["tier"], entry["task"], entry["dependencies"], entry["evidence_level"]) == (
            key, tier, task, deps, evidence)
        assert entry["artifact_version"] == 2 and type(entry["artifact_version"]) is int
        if is_native:
            native_backends.add(entry["backend"])
        else:
            assert entry["backend"] == "python_orchestration"
    assert len(native_backends) == 1
    (backend,) = native_backends
    assert backend != "python_orchestration" and backend.isidentifier() and backend == backend.lower()
    assert native.model_manifest_json() == native.model_manifest_json()


def test_module_attributes_and_functions():
    assert native.__name__ == "ostrel._native"
    assert native.__doc__ == ""
    assert native.__all__[0] == "model_manifest_json"
    for name in native.__all__:
        assert hasattr(native, name)
    fn = native.model_manifest_json
    assert fn.__module__ == native.__name__ and fn.__self__ is native
    assert fn.__text_signature__ == "()"
    try:
        fn(1)
    except TypeError:
        pass
    else:
        raise AssertionError("a no-argument function accepted an argument")


def test_reimport_returns_same_module():
    first = native
    assert importlib.import_module("ostrel._native") is first
    del sys.modules["ostrel._native"]
    try:
        again = importlib.import_module("ostrel._native")
    finally:
        sys.modules["ostrel._native"] = first
    assert again is first
    assert again.__all__ == first.__all__


def test_second_interpreter_is_refused():
    subinterpreters = None
    for name in ("_xxsubinterpreters", "_interpreters"):
        try:
            subinterpreters = importlib.import_module(name)
            break
        except ImportError:
            pass
    if subinterpreters is None or not hasattr(subinterpreters, "run_string"):
        import pytest

        pytest.skip("no sub-interpreter support in this Python")
    interp = subinterpreters.create()
    try:
        result = subinterpreters.run_string(
            interp,
            "try:\n"
            "    import ostrel._native\n"
            "    raise SystemExit('imported')\n"
            "except ImportError:\n"
            "    pass\n",
        )
        assert not result  # no failure inside the sub-interpreter
    finally:
        subinterpreters.destroy(interp)
