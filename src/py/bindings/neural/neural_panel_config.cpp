// The neural panel constructor's arguments: every argument is converted
// first, in signature order, then the mode words are parsed in the order
// the configuration is assembled, then the backend is resolved; the model's
// own validation comes last (in the constructor).
#include <algorithm>
#include <utility>

#include "accelerator/backend.hpp"
#include "py/bindings/neural/neural_panel.hpp"

namespace ostrel::py::neural_bindings {

namespace {

// The class docstring is the signature, so the field names used below must match its parameter
// names.
constexpr Signature kInit = NeuralPanelForecasterClass::doc;

// A refused option word is shown as its message alone, without the
// "invalid argument: " of the error's display.
template <class T>
PyResult<T> parsed(nn::NeuralResult<T>&& r) {
  // On failure, only the error's message text goes into the ValueError. On success, the parsed
  // value is moved out.
  if (!r) return fail(value_error(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace

PyResult<PanelArguments> convert_panel_arguments(Args& a) {
  PanelArguments o;
// decltype makes each argument convert to its PanelArguments field type, and #field turns the
// field name into the parameter name. A field rename therefore changes which argument is read.
#define OSTREL_NP_GET(field) OSTREL_TRY(o.field, a.get<decltype(o.field)>(kInit[#field]))
  OSTREL_NP_GET(n_lags);
  OSTREL_NP_GET(n_forecasts);
  OSTREL_NP_GET(quantiles);
  OSTREL_NP_GET(trend);
  OSTREL_NP_GET(n_changepoints);
  OSTREL_NP_GET(changepoints_range);
  OSTREL_NP_GET(daily_fourier_order);
  OSTREL_NP_GET(weekly_fourier_order);
  OSTREL_NP_GET(yearly_fourier_order);
  OSTREL_NP_GET(custom_seasonalities);
  OSTREL_NP_GET(seasonality_mode);
  OSTREL_NP_GET(events);
  OSTREL_NP_GET(event_mode);
  OSTREL_NP_GET(future_regressors);
  OSTREL_NP_GET(lagged_regressors);
  OSTREL_NP_GET(ar_layers);
  OSTREL_NP_GET(lagged_reg_layers);
  OSTREL_NP_GET(trend_mode);
  OSTREL_NP_GET(seasonality_global_local);
  OSTREL_NP_GET(event_global_local);
  OSTREL_NP_GET(regressor_global_local);
  OSTREL_NP_GET(local_l2);
  OSTREL_NP_GET(seed);
  OSTREL_NP_GET(loss);
  OSTREL_NP_GET(epochs);
  OSTREL_NP_GET(learning_rate);
  OSTREL_NP_GET(weight_decay);
  OSTREL_NP_GET(newer_sample_weight);
  // Read last, as an optional string; it is resolved only in build_neural_panel_config.
  OSTREL_NP_GET(backend);
#undef OSTREL_NP_GET
  return o;
}

PyResult<nn::PanelComponentMode> parse_panel_component_mode(const std::string& text) {
  return parsed(nn::parse_panel_component_mode(text));
}
PyResult<nn::GlobalLocalMode> parse_global_local_mode(const std::string& text) {
  return parsed(nn::parse_global_local_mode(text));
}
PyResult<nn::PanelLoss> parse_panel_loss(const std::string& text) { return parsed(nn::parse_panel_loss(text)); }

PyResult<std::map<std::string, nn::PanelComponentMode>> parse_future_regressor_modes(
    const std::map<std::string, std::string>& modes) {
  std::map<std::string, nn::PanelComponentMode> out;
  for (const auto& [name, text] : modes) {  // ascending name order: the first bad name sorts first
    OSTREL_TRY(auto mode, parse_panel_component_mode(text));
    // The input map's keys are unique, so emplace never meets an existing name.
    out.emplace(name, mode);
  }
  return out;
}

PyResult<nn::NeuralPanelConfig> build_neural_panel_config(PanelArguments&& o) {
  nn::NeuralPanelConfig c;
  // Future regressor modes are parsed before the trend word. A bad regressor mode is therefore
  // reported ahead of a bad trend.
  if (o.future_regressors) {
    OSTREL_TRY(c.future_regressors, parse_future_regressor_modes(*o.future_regressors));
  }
  if (o.custom_seasonalities) {
    // Sorted stably by name, so where two tuples share a name the later
    // one wins in both maps.
    auto sorted = std::move(*o.custom_seasonalities);
    // Example: [("a",7,3,None), ("a",30,5,"x")] keeps its order after the stable sort. The loop
    // assigns "a" twice, ending with period 30, order 5 and condition "x".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
    for (auto& [name, period, order, condition] : sorted) {
      c.custom_seasonality_conditions.insert_or_assign(name, std::move(condition));
      c.custom_seasonalities.insert_or_assign(std::move(name), nn::CustomSeasonality{period, order});
    }
  }
  // When quantiles is None, the list becomes {0.5}. A given list is moved in as it stands.
  c.quantiles = o.quantiles ? std::move(*o.quantiles) : std::vector<double>{0.5};
  OSTREL_TRY(c.trend, parsed(nn::parse_panel_trend(o.trend)));
  OSTREL_TRY(c.seasonality_mode, parse_panel_component_mode(o.seasonality_mode));
  // A None map or list becomes empty, so the configuration never holds an absent collection.
  c.events = std::move(o.events).value_or(std::map<std::string, std::vector<std::int32_t>>{});
  OSTREL_TRY(c.event_mode, parse_panel_component_mode(o.event_mode));
  c.lagged_regressors = std::move(o.lagged_regressors).value_or(std::map<std::string, std::uint64_t>{});
  c.ar_layers = std::move(o.ar_layers).value_or(std::vector<std::uint64_t>{});
  c.lagged_reg_layers = std::move(o.lagged_reg_layers).value_or(std::vector<std::uint64_t>{});
  OSTREL_TRY(c.trend_mode, parse_global_local_mode(o.trend_mode));
  OSTREL_TRY(c.seasonality_global_local, parse_global_local_mode(o.seasonality_global_local));
  OSTREL_TRY(c.event_global_local, parse_global_local_mode(o.event_global_local));
  OSTREL_TRY(c.regressor_global_local, parse_global_local_mode(o.regressor_global_local));
  OSTREL_TRY(c.loss, parse_panel_loss(o.loss));
  std::optional<std::string_view> name;
  if (o.backend) name = *o.backend;
  // The backend is checked only for the Dense operation. A refusal becomes an invalid-argument
  // error carrying the selection's message.
  auto selection = accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense);
  if (!selection) return fail(invalid_argument_to_py(selection.error().message));
  c.backend = std::move(*selection);

  // The plain numbers are copied without range checks, after every word and the backend have been
  // accepted.
  c.n_lags = o.n_lags;
  c.n_forecasts = o.n_forecasts;
  c.n_changepoints = o.n_changepoints;
  c.changepoints_range = o.changepoints_range;
  c.daily_fourier_order = o.daily_fourier_order;
  c.weekly_fourier_order = o.weekly_fourier_order;
  c.yearly_fourier_order = o.yearly_fourier_order;
  c.local_l2 = o.local_l2;
  c.seed = o.seed;
  c.epochs = o.epochs;
  c.learning_rate = o.learning_rate;
  c.weight_decay = o.weight_decay;
  c.newer_sample_weight = o.newer_sample_weight;
  return c;
}

PyResult<nn::NeuralPanelForecaster> NeuralPanelForecasterClass::construct(Args& a) {
  // Every argument is converted before any word is parsed, so a TypeError always comes before a
  // ValueError.
  OSTREL_TRY(PanelArguments args, convert_panel_arguments(a));
  OSTREL_TRY(nn::NeuralPanelConfig config, build_neural_panel_config(std::move(args)));
  // A refusal is the model's NeuralError: "invalid argument: ...".
  OSTREL_TRY(auto model, nn::new_neural_panel_forecaster(std::move(config)));
  return model;
}

}  // namespace ostrel::py::neural_bindings
