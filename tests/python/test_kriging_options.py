"""The kriging options every kriging entry point reads: variogram model and
drift words, the order of the checks and the messages of each refusal."""

import math

import pytest

from _ostrel_forecast_test import kriging_options

MODEL_MESSAGE = "unsupported kriging variogram_model {}; expected exponential, gaussian, spherical, or linear"
DRIFT_MESSAGE = "unsupported kriging drift {}; expected ordinary or linear"


def test_defaults():
    assert kriging_options() == ("Exponential", "Ordinary", 1.0, 1e-6, 1.0, 0.0, 1.0, None, 1, None)


@pytest.mark.parametrize("word, model", [
    ("exponential", "Exponential"), ("EXP", "Exponential"),
    ("Gaussian", "Gaussian"), ("GAUSS", "Gaussian"), ("gauss", "Gaussian"),
    ("Spherical", "Spherical"), ("sphere", "Spherical"), ("LINEAR", "Linear"),
])
def test_variogram_words(word, model):
    assert kriging_options(variogram_model=word)[0] == model


@pytest.mark.parametrize("word, drift", [
    ("ordinary", "Ordinary"), ("Constant", "Ordinary"), ("none", "Ordinary"),
    ("linear", "Linear"), ("universal", "Linear"), ("Universal-Linear", "Linear"), ("universal_linear", "Linear"),
])
def test_drift_words(word, drift):
    assert kriging_options(drift=word)[1] == drift


@pytest.mark.parametrize("kwargs, message", [
    # The shown text is the normalised one: lower-cased ASCII, "-" as "_", nothing trimmed.
    (dict(variogram_model="expo"), MODEL_MESSAGE.format("expo")),
    (dict(variogram_model=""), MODEL_MESSAGE.format("")),
    (dict(variogram_model=" gauss"), MODEL_MESSAGE.format(" gauss")),
    (dict(variogram_model="Sph-ÉRE"), MODEL_MESSAGE.format("sph_Ére")),
    (dict(drift="Universal Linear"), DRIFT_MESSAGE.format("universal linear")),
    # The model word is read first, then the drift, then the numbers.
    (dict(variogram_model="bad", drift="worse"), MODEL_MESSAGE.format("bad")),
    (dict(drift="worse", range=0.0), DRIFT_MESSAGE.format("worse")),
])
def test_word_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        kriging_options(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(range=0.0), "range must be positive and finite"),
    (dict(range=math.inf), "range must be positive and finite"),
    (dict(nugget=-1e-9), "nugget must be finite and non-negative"),
    (dict(nugget=math.nan), "nugget must be finite and non-negative"),
    (dict(sill=-1.0), "sill must be positive and finite"),
    (dict(anisotropy_angle_degrees=math.nan), "anisotropy_angle_degrees must be finite"),
    (dict(anisotropy_scaling=0.0), "anisotropy_scaling must be positive and finite"),
    (dict(min_neighbors=0), "min_neighbors must be positive"),
    (dict(max_neighbors=0), "max_neighbors must be positive when provided"),
    (dict(max_neighbors=2, min_neighbors=3), "min_neighbors must be <= max_neighbors"),
    (dict(max_distance=0.0), "max_distance must be positive and finite"),
    (dict(max_distance=math.nan), "max_distance must be positive and finite"),
    # The checks run in this order: range before sill before the neighbourhood.
    (dict(range=-1.0, sill=0.0, min_neighbors=0), "range must be positive and finite"),
    (dict(sill=0.0, anisotropy_scaling=0.0), "sill must be positive and finite"),
    (dict(anisotropy_scaling=math.inf, max_distance=-1.0), "anisotropy_scaling must be positive and finite"),
])
def test_number_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        kriging_options(**kwargs)
    assert str(e.value) == "invalid input: " + message


def test_accepted_edges():
    # Zero nuggets of both signs, any finite angle, no limits for None.
    assert kriging_options(nugget=0.0)[3] == 0.0
    assert kriging_options(nugget=-0.0)[3] == 0.0
    assert kriging_options(anisotropy_angle_degrees=-720.5)[5] == -720.5
    got = kriging_options(variogram_model="gaussian", drift="linear", range=2, nugget=0.5, sill=3.0,
                          anisotropy_angle_degrees=30.0, anisotropy_scaling=0.5, max_neighbors=8, min_neighbors=2,
                          max_distance=4.5)
    assert got == ("Gaussian", "Linear", 2.0, 0.5, 3.0, 30.0, 0.5, 8, 2, 4.5)


def test_linear_drift_neighbour_floor_is_left_to_kriging():
    # Two neighbours cannot carry a linear drift, but the drift is stored
    # after the checks here: the kriging call itself refuses it.
    assert kriging_options(drift="linear", max_neighbors=2)[7] == 2


def test_conversion_errors_come_first():
    with pytest.raises(OverflowError):
        kriging_options(min_neighbors=-1)
    with pytest.raises(TypeError, match="argument 'range'"):
        kriging_options(variogram_model="bad", range="x")
