// The 49 constructor options of PiecewiseLinearSeasonalForecaster: every
// option is converted first, in signature order (so a conversion error in
// the last option wins over a bad word in the first), then the levels, the
// words and the timestamps are read, and the assembled configuration is
// checked by the model's own configuration check.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/time/timestamp.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/forecast/pwlinear.hpp"

namespace ostrel::py {

// Rejects anything that is not a dict, then walks it with PyDict_Next, converting each key to a
// step count and each value to a double. The first key or value that fails to convert returns its
// error and the partly built map is dropped. insert_or_assign means that if two keys convert to
// the same step, the pair the dict yields later wins.
PyResult<forecast::PiecewiseStepMap> FromPy<forecast::PiecewiseStepMap>::convert(PyObject* object) {
  if (auto ok = check_dict(object); !ok) return fail(std::move(ok).error());
  forecast::PiecewiseStepMap out;
  // PyDict_Next needs its cursor to start at 0 and advances it itself; the loop ends when it
  // returns false.
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(object, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);  // a conversion may run Python code that changes the dict
    OSTREL_TRY(std::uint64_t step, FromPy<std::uint64_t>::convert(k.get()));
    OSTREL_TRY(double multiplier, FromPy<double>::convert(v.get()));
    // The map is keyed by step, so the result is sorted by step whatever order the dict had: {5:
    // 1.1, 2: 0.9} is stored as 2 → 0.9, then 5 → 1.1.
    out.insert_or_assign(step, multiplier);
  }
  return out;
}

}  // namespace ostrel::py

namespace ostrel::py::forecast_bindings {

namespace {

// The signature is built from the class doc text, whose first line lists the 49 parameters. Each
// name passed to s[...] in convert_options has to match a parameter spelled there.
constexpr Signature kInit = PiecewiseLinearSeasonalForecasterClass::doc;

using SeasonalityTuple = std::tuple<std::string, double, std::uint64_t, std::optional<std::string>,
                                    std::optional<std::string>, std::optional<double>>;
using EventTuple = std::tuple<std::string, std::string, std::optional<std::int32_t>, std::optional<std::int32_t>>;

// The options as converted, before any word or timestamp is read.
struct ConvertedOptions {
  // The initialisers here are not the Python defaults; for example, residual_shock_decay starts at
  // 0.0 here but defaults to 1.0 in the signature. Every field is overwritten in convert_options,
  // and construct reads the struct only after that succeeds. The word fields are kept as raw text
  // until read_word turns them into enums.
  std::string growth, component_mode;
  std::uint64_t changepoints = 0;
  double changepoint_range = 0.0;
  std::optional<std::vector<std::string>> changepoint_timestamps;
  std::uint64_t yearly_fourier_order = 0, weekly_fourier_order = 0, daily_fourier_order = 0;
  bool auto_yearly = true, auto_weekly = true, auto_daily = true;
  // Each tuple is (name, period, order, mode, condition, l2), the order construct unpacks them in;
  // mode is still a raw word here.
  std::optional<std::vector<SeasonalityTuple>> custom_seasonalities;
  double changepoint_l2 = 0.0, changepoint_l1 = 0.0, seasonality_l2 = 0.0;
  std::optional<double> yearly_l2, weekly_l2, daily_l2;
  double event_l2 = 0.0, regressor_l2 = 0.0;
  std::optional<std::map<std::string, double>> event_l2_by_name, regressor_l2_by_name;
  // Each tuple is (name, timestamp text, lower, upper); the text is parsed and a missing bound
  // becomes 0 only in construct.
  std::optional<std::vector<EventTuple>> events;
  std::optional<std::string> event_mode;
  std::optional<std::vector<std::string>> extra_regressors;
  std::optional<std::map<std::string, std::string>> regressor_modes;
  std::optional<std::map<std::string, std::int8_t>> monotonic_constraints;
  std::string regressor_standardization;
  std::optional<fc::PiecewiseFutureValues> future_regressors;
  std::optional<std::map<std::string, fc::PiecewiseFutureValues>> future_regressors_by_series;
  std::optional<fc::PiecewiseStepMap> trend_adjustments;
  std::optional<std::map<std::string, fc::PiecewiseStepMap>> trend_adjustments_by_series;
  std::uint64_t residual_shock_window = 0;
  double residual_shock_scale = 0.0, residual_shock_decay = 0.0;
  std::optional<std::vector<double>> interval_levels, quantile_levels;
  std::uint64_t uncertainty_samples = 0;
  std::string trend_uncertainty_policy;
  double trend_uncertainty_scale = 0.0, coefficient_uncertainty_scale = 0.0;
  std::uint64_t uncertainty_seed = 0;
  std::optional<double> cap;
  double floor = 0.0;
  std::optional<std::string> cap_regressor, floor_regressor;
  std::string fit_loss;
  double huber_delta = 0.0;
  std::uint64_t irls_iterations = 0;
};

// OSTREL_TRY returns on the first failure, so the options after a failing one are never converted.
// Nothing is validated beyond each value's type conversion.
PyResult<ConvertedOptions> convert_options(Args& a) {
  const Signature& s = kInit;
  ConvertedOptions o;
// decltype(o.field) makes the field's declared type choose the converter. Changing a field's type
// in ConvertedOptions therefore changes what Python accepts for that option, with no edit here.
#define OSTREL_PW_GET(field, name) OSTREL_TRY(o.field, a.get<decltype(o.field)>(s[name]))
  OSTREL_PW_GET(growth, "growth");
  OSTREL_PW_GET(component_mode, "component_mode");
  OSTREL_PW_GET(changepoints, "changepoints");
  OSTREL_PW_GET(changepoint_range, "changepoint_range");
  OSTREL_PW_GET(changepoint_timestamps, "changepoint_timestamps");
  OSTREL_PW_GET(yearly_fourier_order, "yearly_fourier_order");
  OSTREL_PW_GET(weekly_fourier_order, "weekly_fourier_order");
  OSTREL_PW_GET(daily_fourier_order, "daily_fourier_order");
  OSTREL_PW_GET(auto_yearly, "auto_yearly_seasonality");
  OSTREL_PW_GET(auto_weekly, "auto_weekly_seasonality");
  OSTREL_PW_GET(auto_daily, "auto_daily_seasonality");
  OSTREL_PW_GET(custom_seasonalities, "custom_seasonalities");
  OSTREL_PW_GET(changepoint_l2, "changepoint_l2_regularization");
  OSTREL_PW_GET(changepoint_l1, "changepoint_l1_regularization");
  OSTREL_PW_GET(seasonality_l2, "seasonality_l2_regularization");
  OSTREL_PW_GET(yearly_l2, "yearly_l2_regularization");
  OSTREL_PW_GET(weekly_l2, "weekly_l2_regularization");
  OSTREL_PW_GET(daily_l2, "daily_l2_regularization");
  OSTREL_PW_GET(event_l2, "event_l2_regularization");
  OSTREL_PW_GET(regressor_l2, "regressor_l2_regularization");
  OSTREL_PW_GET(event_l2_by_name, "event_l2_regularization_by_name");
  OSTREL_PW_GET(regressor_l2_by_name, "regressor_l2_regularization_by_name");
  OSTREL_PW_GET(events, "events");
  OSTREL_PW_GET(event_mode, "event_mode");
  OSTREL_PW_GET(extra_regressors, "extra_regressors");
  OSTREL_PW_GET(regressor_modes, "regressor_modes");
  OSTREL_PW_GET(monotonic_constraints, "extra_regressor_monotonic_constraints");
  OSTREL_PW_GET(regressor_standardization, "regressor_standardization");
  OSTREL_PW_GET(future_regressors, "future_regressors");
  OSTREL_PW_GET(future_regressors_by_series, "future_regressors_by_series");
  OSTREL_PW_GET(trend_adjustments, "trend_adjustments");
  OSTREL_PW_GET(trend_adjustments_by_series, "trend_adjustments_by_series");
  OSTREL_PW_GET(residual_shock_window, "residual_shock_window");
  OSTREL_PW_GET(residual_shock_scale, "residual_shock_scale");
  OSTREL_PW_GET(residual_shock_decay, "residual_shock_decay");
  OSTREL_PW_GET(interval_levels, "prediction_interval_levels");
  OSTREL_PW_GET(quantile_levels, "quantile_levels");
  OSTREL_PW_GET(uncertainty_samples, "uncertainty_samples");
  OSTREL_PW_GET(trend_uncertainty_policy, "trend_uncertainty_policy");
  OSTREL_PW_GET(trend_uncertainty_scale, "trend_uncertainty_scale");
  OSTREL_PW_GET(coefficient_uncertainty_scale, "coefficient_uncertainty_scale");
  OSTREL_PW_GET(uncertainty_seed, "uncertainty_seed");
  OSTREL_PW_GET(cap, "cap");
  OSTREL_PW_GET(floor, "floor");
  OSTREL_PW_GET(cap_regressor, "cap_regressor");
  OSTREL_PW_GET(floor_regressor, "floor_regressor");
  OSTREL_PW_GET(fit_loss, "fit_loss");
  OSTREL_PW_GET(huber_delta, "huber_delta");
  OSTREL_PW_GET(irls_iterations, "irls_iterations");
#undef OSTREL_PW_GET
  return o;
}

// A word rule: the normalised word matched whole against each row's words;
// the first row (index 0) also takes the empty word.
template <class E>
struct WordRow {
  // Matching is exact against the normalised word, so every alias listed here must already be
  // lower-case, trimmed and use "_" rather than "-".
  std::initializer_list<std::string_view> words;
  E value;
};

// Normalises the given word, then returns the value of the first row holding that word. Rows are
// scanned in order, so if a word appeared in two rows the earlier row would win. For example,
// fit_loss " Least-Squares " becomes "least_squares" and gives Squared. An empty word gives the
// first row's value, so growth="" reads as Linear. An unknown word is reported in its normalised
// form after the given message.
template <class E>
PyResult<E> read_word(std::string_view given, std::initializer_list<WordRow<E>> rows, std::string_view message) {
  const std::string word = normalize_option_word(given);
  // rows.begin() is dereferenced without a check, so every call must pass at least one row; each
  // call in this file passes two or three.
  if (word.empty()) return rows.begin()->value;
  for (const auto& row : rows)
    for (std::string_view w : row.words)
      if (word == w) return row.value;
  return fail(value_error(fmt::format("{}, got {}", message, boosting::quoted_text(word))));
}

// Because this goes through read_word, an empty word reads as Additive.
PyResult<fc::ComponentMode> parse_component_mode(std::string_view word) {
  return read_word<fc::ComponentMode>(
      word, {{{"additive"}, fc::ComponentMode::Additive}, {{"multiplicative"}, fc::ComponentMode::Multiplicative}},
      "component_mode must be 'additive' or 'multiplicative'");
}

// None stays None, while an empty string becomes Additive through parse_component_mode. The two
// inputs therefore reach the configuration differently.
PyResult<std::optional<fc::ComponentMode>> parse_optional_mode(const std::optional<std::string>& word) {
  if (!word) return std::optional<fc::ComponentMode>();
  OSTREL_TRY(auto mode, parse_component_mode(*word));
  return std::optional(mode);
}

}  // namespace

PyResult<void> check_levels_for_python(const std::optional<std::vector<double>>& levels) {
  // None passes unchecked; an empty list reaches the level check.
  if (!levels) return {};
  // The level rule's message is raised alone, without the "invalid input: " prefix.
  if (auto ok = fc::check_prediction_interval_levels(*levels); !ok) return fail(value_error(ok.error().message));
  return {};
}

// Parses in order and returns on the first failure, so no partial list escapes. An empty input
// gives an empty vector.
PyResult<std::vector<common::DateTime>> parse_timestamp_texts(const std::vector<std::string>& texts) {
  std::vector<common::DateTime> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    OSTREL_TRY(auto t, fc::parse_forecast_timestamp(text));
    out.push_back(t);
  }
  return out;
}

// Works on a copy, so the stored configuration is never changed, even when the check refuses. The
// override values are moved out, which leaves the caller's overrides moved-from.
PyResult<fc::PiecewiseLinearSeasonalConfig> config_with_overrides(const fc::PiecewiseLinearSeasonalConfig& stored,
                                                                  PiecewiseOverrides&& o) {
  fc::PiecewiseLinearSeasonalConfig c = stored;
  // Each test asks whether the optional is engaged, not whether it holds a value. So
  // uncertainty_samples=0 or an empty levels list given as an override replaces the stored value:
  // it clears it rather than keeping it.
  if (o.future_regressors) c.future_regressors = std::move(*o.future_regressors);
  if (o.future_regressors_by_series) c.future_regressors_by_series = std::move(*o.future_regressors_by_series);
  if (o.interval_levels) c.interval_levels = std::move(*o.interval_levels);
  if (o.quantile_levels) c.quantile_levels = std::move(*o.quantile_levels);
  if (o.uncertainty_samples) c.uncertainty_samples = *o.uncertainty_samples;
  if (o.trend_adjustments) c.trend_adjustments = std::move(*o.trend_adjustments);
  if (o.trend_adjustments_by_series) c.trend_adjustments_by_series = std::move(*o.trend_adjustments_by_series);
  // The check runs once, on the fully merged copy. An override is therefore judged together with
  // the stored values it did not replace.
  OSTREL_TRY_VOID(fc::check_piecewise_linear_seasonal_config(c));
  return c;
}

PyResult<fc::PiecewiseLinearSeasonalForecaster> PiecewiseLinearSeasonalForecasterClass::construct(Args& a) {
  // Every option is converted before anything is interpreted, so type errors are raised before
  // word, level or timestamp errors.
  OSTREL_TRY(ConvertedOptions o, convert_options(a));
  // Levels are checked before any word is read, so a bad level is raised even when growth is also
  // a bad word.
  OSTREL_TRY_VOID(check_levels_for_python(o.interval_levels));
  OSTREL_TRY_VOID(check_levels_for_python(o.quantile_levels));

  // Starts from a default-constructed configuration. changepoint_timestamps is set only when
  // given, and custom_seasonalities, events and regressor_modes are only appended to, so passing
  // None leaves the default values of these four fields untouched.
  fc::PiecewiseLinearSeasonalConfig c;
  // Words are read in this order: growth, component_mode, fit_loss, then the timestamps and the
  // modes inside seasonalities, events and regressors, then regressor_standardization and
  // trend_uncertainty_policy. The first failure is the one raised.
  OSTREL_TRY(c.growth, read_word<fc::PiecewiseLinearGrowth>(o.growth,
                                                            {{{"linear"}, fc::PiecewiseLinearGrowth::Linear},
                                                             {{"flat"}, fc::PiecewiseLinearGrowth::Flat},
                                                             {{"logistic"}, fc::PiecewiseLinearGrowth::Logistic}},
                                                            "growth must be 'linear', 'flat', or 'logistic'"));
  OSTREL_TRY(c.component_mode, parse_component_mode(o.component_mode));
  // Several spellings share a value; for example, "l2" and "least_squares" both mean Squared, and
  // "robust" means Huber. An empty word means Squared.
  OSTREL_TRY(c.fit_loss, read_word<fc::PiecewiseLinearFitLoss>(
                             o.fit_loss,
                             {{{"squared", "l2", "least_squares"}, fc::PiecewiseLinearFitLoss::Squared},
                              {{"huber", "robust"}, fc::PiecewiseLinearFitLoss::Huber}},
                             "fit_loss must be 'squared' or 'huber'"));
  if (o.changepoint_timestamps) {
    OSTREL_TRY(c.changepoint_timestamps, parse_timestamp_texts(*o.changepoint_timestamps));
  }
  if (o.custom_seasonalities) {
    // The binding is by reference so that name and condition can be moved out of the converted
    // tuple rather than copied.
    for (auto& [name, period, order, mode, condition, l2] : *o.custom_seasonalities) {
      OSTREL_TRY(auto parsed_mode, parse_optional_mode(mode));
      c.custom_seasonalities.push_back({std::move(name), period, order, parsed_mode, std::move(condition), l2});
    }
  }
  if (o.events) {
    // A timestamp that cannot be parsed stops construction at that event; a missing lower or upper
    // bound becomes 0.
    for (auto& [name, text, lower, upper] : *o.events) {
      OSTREL_TRY(auto when, fc::parse_forecast_timestamp(text));
      c.events.push_back({std::move(name), when, lower.value_or(0), upper.value_or(0)});
    }
  }
  OSTREL_TRY(c.event_mode, parse_optional_mode(o.event_mode));
  // std::map iterates in key order, so with two bad mode words the one for the regressor whose
  // name sorts first is raised.
  if (o.regressor_modes) {
    for (const auto& [name, word] : *o.regressor_modes) {
      OSTREL_TRY(auto mode, parse_component_mode(word));
      c.regressor_modes.emplace(name, mode);
    }
  }
  // "none", "off" and "false" all give None; an empty word gives Auto, as the first row.
  OSTREL_TRY(c.regressor_standardization,
             read_word<fc::PiecewiseLinearAutoToggle>(
                 o.regressor_standardization,
                 {{{"auto"}, fc::PiecewiseLinearAutoToggle::Auto},
                  {{"none", "off", "false"}, fc::PiecewiseLinearAutoToggle::None}},
                 "regressor_standardization must be 'auto' or 'none'"));
  // "gaussian" is accepted as "normal", and an empty word gives Laplace.
  OSTREL_TRY(c.trend_uncertainty_policy, read_word<fc::PiecewiseLinearNoise>(
                                             o.trend_uncertainty_policy,
                                             {{{"laplace"}, fc::PiecewiseLinearNoise::Laplace},
                                              {{"normal", "gaussian"}, fc::PiecewiseLinearNoise::Normal}},
                                             "trend_uncertainty_policy must be 'laplace' or 'normal'"));

  // The numeric options are copied as converted; no range is tested in this function.
  c.huber_delta = o.huber_delta;
  c.irls_iterations = o.irls_iterations;
  c.changepoints = o.changepoints;
  c.changepoint_range = o.changepoint_range;
  c.yearly_fourier_order = o.yearly_fourier_order;
  c.weekly_fourier_order = o.weekly_fourier_order;
  c.daily_fourier_order = o.daily_fourier_order;
  c.auto_yearly_seasonality = o.auto_yearly;
  c.auto_weekly_seasonality = o.auto_weekly;
  c.auto_daily_seasonality = o.auto_daily;
  c.changepoint_l2_regularization = o.changepoint_l2;
  c.changepoint_l1_regularization = o.changepoint_l1;
  c.seasonality_l2_regularization = o.seasonality_l2;
  c.yearly_l2_regularization = o.yearly_l2;
  c.weekly_l2_regularization = o.weekly_l2;
  c.daily_l2_regularization = o.daily_l2;
  c.event_l2_regularization = o.event_l2;
  c.regressor_l2_regularization = o.regressor_l2;
  // value_or turns None into an empty container, so passing None and passing an empty dict or list
  // produce the same configuration.
  c.event_l2_regularization_by_name = std::move(o.event_l2_by_name).value_or(std::map<std::string, double>{});
  c.regressor_l2_regularization_by_name = std::move(o.regressor_l2_by_name).value_or(std::map<std::string, double>{});
  c.extra_regressors = std::move(o.extra_regressors).value_or(std::vector<std::string>{});
  c.extra_regressor_monotonic_constraints =
      std::move(o.monotonic_constraints).value_or(std::map<std::string, std::int8_t>{});
  c.future_regressors = std::move(o.future_regressors).value_or(fc::PiecewiseFutureValues{});
  c.future_regressors_by_series =
      std::move(o.future_regressors_by_series).value_or(std::map<std::string, fc::PiecewiseFutureValues>{});
  c.trend_adjustments = std::move(o.trend_adjustments).value_or(fc::PiecewiseStepMap{});
  c.trend_adjustments_by_series =
      std::move(o.trend_adjustments_by_series).value_or(std::map<std::string, fc::PiecewiseStepMap>{});
  c.residual_shock_window = o.residual_shock_window;
  c.residual_shock_scale = o.residual_shock_scale;
  c.residual_shock_decay = o.residual_shock_decay;
  c.interval_levels = std::move(o.interval_levels).value_or(std::vector<double>{});
  c.quantile_levels = std::move(o.quantile_levels).value_or(std::vector<double>{});
  c.uncertainty_samples = o.uncertainty_samples;
  c.trend_uncertainty_scale = o.trend_uncertainty_scale;
  c.coefficient_uncertainty_scale = o.coefficient_uncertainty_scale;
  c.uncertainty_seed = o.uncertainty_seed;
  // cap stays optional: None is carried through as no cap rather than turned into a number.
  c.cap = o.cap;
  c.floor = o.floor;
  c.cap_regressor = std::move(o.cap_regressor);
  c.floor_regressor = std::move(o.floor_regressor);

  // Any refusal from the forecaster's own constructor is returned to Python as the error of this
  // call.
  OSTREL_TRY(auto model, fc::new_piecewise_linear_seasonal_forecaster(std::move(c)));
  return model;
}

}  // namespace ostrel::py::forecast_bindings
