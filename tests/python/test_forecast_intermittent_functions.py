"""utility_intermittent_demand_forecast: flat Croston, SBA and TSB forecasts of
one list of demands."""

import math
import re

import numpy as np
import pytest

import ostrel._native as native

f = native.utility_intermittent_demand_forecast


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def reference(values, method, alpha, beta):
    """The methods as written out: Croston from the first demand (interval =
    its 1-based position), SBA scaled by 1 - alpha / 2, TSB with the
    probability starting at 0 and updated at every value."""
    nonzero = [i for i, v in enumerate(values) if v > 0]
    first = nonzero[0]
    if method == "tsb":
        size, probability = values[first], 0.0
        for v in values:
            if v > 0:
                size += alpha * (v - size)
            probability += beta * ((1.0 if v > 0 else 0.0) - probability)
        return size * probability
    size, interval, previous = values[first], first + 1.0, first
    for i in nonzero[1:]:
        size += alpha * (values[i] - size)
        interval += alpha * ((i - previous) - interval)
        previous = i
    rate = size / interval
    return rate * (1 - alpha / 2) if method == "sba" else rate


def test_signature_and_worked_case():
    assert f.__text_signature__ == '(values, horizon, method="croston", alpha=0.1, beta=0.1)'
    out = f([0, 3, 0, 0, 2], 4)
    # size 3 -> 2.9, interval 2 -> 2.1
    assert len(out) == 4 and len(set(out)) == 1 and all(type(x) is float for x in out)
    assert out[0] == pytest.approx(2.9 / 2.1, rel=1e-15)


@pytest.mark.parametrize("method", ["croston", "sba", "tsb"])
@pytest.mark.parametrize("alpha, beta", [(0.1, 0.1), (0.3, 0.05), (1.0, 1.0)])
def test_methods_match_the_written_recursions(method, alpha, beta):
    rng = np.random.default_rng(7)
    values = (rng.random(60) < 0.3) * rng.integers(1, 9, 60)
    values = [0.0, 0.0] + [float(v) for v in values]
    out = f(values, 3, method, alpha, beta)
    assert out == [out[0]] * 3
    assert out[0] == pytest.approx(reference(values, method, alpha, beta), rel=1e-12)
    # Keywords and a NumPy array give the same.
    assert f(values=np.array(values), horizon=3, method=method, alpha=alpha, beta=beta) == out


def test_one_demand_and_beta_unused_by_croston():
    assert f([0.0, 0.0, 6.0], 1) == [2.0]  # size 6 over interval 3
    assert f([0.0, 0.0, 6.0], 1, "croston", 0.1, 1.0) == [2.0]


@pytest.mark.parametrize("args, kwargs, message", [
    (([0, 3], 1), {"method": "Croston"}, 'unsupported intermittent demand method "Croston"'),
    (([0, 3], 1), {"method": "adida"}, 'unsupported intermittent demand method "adida"'),
    (([0, 3], 1), {"method": "intermittent_demand"}, 'unsupported intermittent demand method "intermittent_demand"'),
    (([0, 3], 1), {"method": 'a"b'}, r'unsupported intermittent demand method "a\"b"'),
    # The name is checked before the horizon and the values.
    (([], 0), {"method": "sba "}, 'unsupported intermittent demand method "sba "'),
])
def test_method_refusals_have_no_prefix(args, kwargs, message):
    with bare(message):
        f(*args, **kwargs)


@pytest.mark.parametrize("args, message", [
    (([], 0), "intermittent demand forecast horizon must be positive"),
    (([1.0], 1, "croston", 0.0), "alpha must be in (0, 1]"),
    (([1.0], 1, "croston", 1.5), "alpha must be in (0, 1]"),
    (([1.0], 1, "croston", math.nan), "alpha must be in (0, 1]"),
    (([1.0], 1, "croston", 0.1, 0.0), "beta must be in (0, 1]"),
    (([1.0], 1, "sba", 0.1, math.inf), "beta must be in (0, 1]"),
    (([], 1), "intermittent demand forecast requires at least one observation"),
    (([1.0, -1.0, math.nan], 1), "intermittent demand observation at index 2 must be finite"),
    (([1.0, -1.0], 1), "intermittent demand observation at index 1 must be non-negative"),
    (([0.0, 0.0], 1, "croston"), "intermittent demand forecast requires at least one non-zero observation"),
    (([0.0, 0.0], 1, "sba"), "intermittent demand forecast requires at least one non-zero observation"),
    (([0.0, 0.0], 1, "tsb"), "TSB forecast requires at least one non-zero observation"),
])
def test_value_refusals_in_order(args, message):
    with invalid(message):
        f(*args)


def test_argument_conversion():
    with pytest.raises(OverflowError):
        f([1.0], -1, "nope")
    with pytest.raises(TypeError, match="^argument 'values': "):
        f("12", 1)
    with pytest.raises(TypeError, match="^argument 'method': "):
        f([1.0], 1, None)
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        f([1.0], 1, "croston", "0.1")
