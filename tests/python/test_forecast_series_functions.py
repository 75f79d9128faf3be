"""utility_series_forecast: one list of numbers forecast by a model name with
JSON parameters."""

import datetime
import math
import re

import numpy as np
import pytest

import ostrel._native as native

MODELS = [
    "naive", "seasonal_naive", "seasonal-naive", "theta", "optimized_theta", "optimized-theta", "ets",
    "arima", "auto_arima", "auto-arima", "kalman", "local_linear_trend_kalman", "local-linear-trend-kalman",
    "local_level_kalman", "local-level-kalman", "auto_kalman", "self_tuning_kalman", "self-tuning-kalman",
    "auto_local_level_kalman", "auto-local-level-kalman",
]

SERIES = [10.0 + 0.3 * i + math.sin(0.9 * i) for i in range(40)]


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def forecast(model, values=SERIES, horizon=5, params=None):
    return native.utility_series_forecast(model, values, horizon, params)


def class_means(model, values, horizon):
    start = datetime.date(2024, 1, 1)
    rows = [("s", str(start + datetime.timedelta(days=i)), v) for i, v in enumerate(values)]
    model.fit(native.ForecastFrame(rows, "daily"))
    return [p[4] for p in model.predict(horizon).predictions()]


def test_signature_and_worked_case():
    assert native.utility_series_forecast.__text_signature__ == "(model, values, horizon, params_json=None)"
    # The docstring says plainly that the defaults are not the classes'.
    assert "alpha 0.5" in native.utility_series_forecast.__doc__
    out = native.utility_series_forecast("naive", [1.0, 2.0, 3.0], 2)
    assert out == [3.0, 3.0] and all(type(x) is float for x in out)
    # Keywords, a NumPy array and a tuple read the same.
    assert native.utility_series_forecast(model="naive", values=np.array([1.0, 2.0, 3.0]), horizon=2,
                                          params_json=None) == out
    assert native.utility_series_forecast("naive", (1, 2, 3), 2) == out


@pytest.mark.parametrize("model", MODELS)
def test_every_name_returns_horizon_floats(model):
    out = forecast(model, horizon=7)
    assert len(out) == 7 and all(math.isfinite(x) for x in out)


@pytest.mark.parametrize("a, b", [
    ("seasonal_naive", "seasonal-naive"), ("optimized_theta", "optimized-theta"), ("auto_arima", "auto-arima"),
    ("kalman", "local-linear-trend-kalman"), ("auto_kalman", "self-tuning-kalman"),
    ("local_level_kalman", "local-level-kalman"), ("auto_local_level_kalman", "auto-local-level-kalman"),
])
def test_spellings_agree(a, b):
    assert forecast(a) == forecast(b)


def test_equals_the_classes_at_the_same_parameters():
    assert forecast("naive") == class_means(native.NaiveForecaster(), SERIES, 5)
    assert forecast("seasonal_naive", params='{"season_length": 7}') == class_means(
        native.SeasonalNaiveForecaster(7), SERIES, 5)
    assert forecast("seasonal_naive") == class_means(native.SeasonalNaiveForecaster(1), SERIES, 5)
    assert forecast("ets") == class_means(native.ETSForecaster(), SERIES, 5)
    assert forecast("ets", params='{"alpha": 0.3, "beta": 0.2, "gamma": 0.1, "season_length": 7}') == class_means(
        native.ETSForecaster(alpha=0.3, beta=0.2, gamma=0.1, season_length=7), SERIES, 5)


def test_theta_defaults_are_this_functions_own():
    # alpha 0.5 (the class default is 0.2) and theta 2.
    assert forecast("theta") == forecast("theta", params='{"theta": 2, "alpha": 0.5}')
    assert forecast("theta") != forecast("theta", params='{"alpha": 0.2}')
    assert forecast("optimized_theta") == forecast(
        "optimized_theta", params='{"theta_grid": [1, 2], "alpha_grid": [0.2, 0.5, 0.8]}')


@pytest.mark.parametrize("params", [None, "[1, 2]", "null", "{}", "3", '"text"', "true",
                                    '{"season_length": null}', '{"p": 5}'])
def test_parameters_that_leave_the_defaults(params):
    assert forecast("seasonal_naive", params=params) == forecast("seasonal_naive")
    assert forecast("naive", params=params) == forecast("naive")


def test_parameter_forms_accepted():
    assert forecast("seasonal_naive", params='{"season_length": 7}') == forecast("seasonal-naive",
                                                                               params='{"season_length": 7}')
    # A JSON integer where a number is wanted reads as that float.
    assert forecast("theta", params='{"alpha": 1}') == forecast("theta", params='{"alpha": 1.0}')
    assert forecast("local_level_kalman", params='{"observation_variance": 2}') == forecast(
        "local_level_kalman", params='{"observation_variance": 2.0}')


@pytest.mark.parametrize("model, params, message", [
    ("seasonal_naive", '{"season_length": 7.0}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": -7}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": "7"}', "parameter season_length must be a nonnegative integer"),
    ("seasonal_naive", '{"season_length": 0}', "season_length must be positive"),
    ("theta", '{"alpha": "0.5"}', "parameter alpha must be numeric"),
    ("theta", '{"alpha": 0}', "alpha must be finite and in (0, 1]"),
    ("optimized_theta", '{"theta_grid": [1, "2"]}', "parameter theta_grid must contain only numbers"),
    ("optimized_theta", '{"theta_grid": 2}', "parameter theta_grid must be a numeric array"),
    ("optimized_theta", '{"theta_grid": []}', "theta_grid must not be empty"),
    ("ets", '{"gamma": 0.2}', "ETS gamma requires season_length"),
    ("ets", '{"season_length": 1, "gamma": 0.2}', "ETS season_length must be greater than 1"),
    ("arima", '{"p": 9}', "ARIMA p must be <= 8"),
    ("auto_arima", '{"max_q": 9}', "max_q must be <= 8 for auto_arima"),
    ("local_level_kalman", '{"level_process_variance": -1}', "level_process_variance must be positive and finite"),
    ("auto_kalman", '{"observation_variance_grid": []}', "auto_kalman observation_variance_grid must not be empty"),
    ("auto_kalman", '{"validation_window": 1.5}', "parameter validation_window must be a nonnegative integer"),
])
def test_parameter_refusals(model, params, message):
    with invalid(message):
        forecast(model, params=params)


def test_refusals_and_their_order():
    with invalid('unknown utility series forecast model "Seasonal_Naive"'):
        forecast("Seasonal_Naive")
    with invalid('unknown utility series forecast model " naive"'):
        forecast(" naive")
    with invalid(r'unknown utility series forecast model "a\"b\\c"'):
        forecast('a"b\\c')
    # JSON first, then the values, then the name.
    with pytest.raises(ValueError, match=r"^params_json must be valid JSON: .* at line 1 column 1$"):
        forecast("Nope", values=[], params="{")
    with invalid("forecast frame must contain at least one row"):
        forecast("Nope", values=[])
    with pytest.raises(ValueError, match=r"^invalid input: "):
        forecast("naive", values=[1.0, float("nan")])
    with invalid("forecast horizon must be positive"):
        forecast("naive", horizon=0)
    # A fit failure: too few rows for one season.
    with pytest.raises(ValueError, match=r"^invalid input: "):
        forecast("seasonal_naive", values=[1.0, 2.0], params='{"season_length": 7}')


def test_argument_conversion_errors():
    with pytest.raises(OverflowError):
        native.utility_series_forecast("Nope", [], -1)
    with pytest.raises(TypeError, match=r"^argument 'values': "):
        native.utility_series_forecast("naive", "123", 1)
    with pytest.raises(TypeError, match=r"^argument 'model': "):
        native.utility_series_forecast(1, [1.0], 1)
    with pytest.raises(TypeError, match=r"^argument 'params_json': "):
        native.utility_series_forecast("naive", [1.0], 1, {"p": 1})
    with pytest.raises(TypeError):
        native.utility_series_forecast("naive", [1.0])
