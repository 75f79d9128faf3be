import importlib


def test_import_is_idempotent():
    import ostrel._native as first

    second = importlib.import_module("ostrel._native")
    assert first is second
    assert isinstance(first.__all__, list)
