// Record declarations and text entry points of the stored neural panel
// forecaster.
//
// SeasonalityBasis and FutureFeatureSpec are flat structs in memory; their
// JSON forms are externally tagged enumerations, declared over the structs
// themselves (the kind member picks the variant), so the engine gives every
// message of both forms.
#include "neural/forecasting/neural_panel/json.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/size_math.hpp"
#include "common/time/date_time.hpp"
#include "forecast/io/records.hpp"
#include "neural/records.hpp"

namespace ostrel::neural {

namespace json = common::json;

namespace {

// Counts and widths name their integers "usize" in messages; the seed is a u64.
constexpr json::Family kPanel{.u64_word = "usize"};

// ---- SeasonalityBasis and FutureFeatureSpec: externally tagged over the flat structs

// An externally tagged enumeration declared over a flat struct T: T::kind is
// the variant (in declaration order), and a struct variant's fields are T's
// own members, listed in that variant's record. Choosing a variant resets T,
// so members of other variants read back as their defaults.
template <class T>
struct FlatTagged {
  // Gives the variant index straight from T::kind, so the enumerators of T::kind must follow the
  // order in which the variants are declared.
  static std::size_t index(const json::EnumDesc&, const void* obj) {
    return static_cast<std::size_t>(static_cast<const T*>(obj)->kind);
  }
  // Resets the whole struct to its defaults and then stores the chosen kind. The return value
  // tells the engine where the variant's fields go: the struct itself for a struct variant,
  // nullptr for a unit variant, which has no fields. For example, SeasonalityBasis index 3
  // ("Custom") yields kind Custom with a default period, then returns the struct so the Custom
  // record can fill period.
  static void* emplace(const json::EnumDesc& d, void* obj, std::size_t i) {
    T& t = *static_cast<T*>(obj);
    t = T{};
    t.kind = static_cast<decltype(t.kind)>(i);
    return d.variants[i].spec.kind == json::VariantSpec::Unit ? nullptr : obj;
  }
  // A struct variant's fields are members of T itself, so its payload is the object with no
  // offset.
  static const void* payload(const json::EnumDesc&, const void* obj) { return obj; }
};

// `bodies[i]` is the record of variant i (nullptr for a unit variant).
template <class T>
json::EnumDesc flat_tagged_enum(std::string_view name, std::initializer_list<json::VariantSpec> specs,
                                std::initializer_list<const json::RecordDesc*> bodies) {
  // Builds the descriptor from the variant specs. The loop below then pairs body i with variant i,
  // so `bodies` must list the variants in the same order as `specs`.
  json::EnumDesc d = json::begin_variant_enum(name, specs.begin(), specs.size(), bodies.size(), 0);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const json::RecordDesc* body = bodies.begin()[i];
    // A struct variant must come with a body, and a unit variant must come with nullptr. Any other
    // pairing, including a struct variant without a body or a unit variant with one, goes to
    // bad_variant_declaration.
    if (d.variants[i].spec.kind == json::VariantSpec::Struct && body != nullptr)
      json::set_struct_body(d.variants[i], d.name, *body);
    else if (d.variants[i].spec.kind != json::VariantSpec::Unit || body != nullptr)
      json::bad_variant_declaration(d.variants[i], d.name);
  }
  // The three hooks are put in place after every variant body is set, and before finish_enum_desc
  // completes the descriptor.
  d.index = &FlatTagged<T>::index;
  d.emplace = &FlatTagged<T>::emplace;
  d.payload = &FlatTagged<T>::payload;
  json::finish_enum_desc(d);
  return d;
}

// ---- [period, order]

using PeriodOrder = std::pair<double, std::uint64_t>;
// Reads the stored form [period, order] as a pair whose integer is named "usize" in messages, then
// assigns it to the CustomSeasonality. For example, [24.0, 3] gives period 24 and order 3.
void custom_read(json::Reader& r, void* p, const char*) {
  PeriodOrder x;
  json::ops<PeriodOrder>().read(r, &x, "usize");
  *static_cast<CustomSeasonality*>(p) = {x.first, x.second};
}
// The same conversion as custom_read, taken from an already parsed value instead of from the text
// stream.
void custom_from_value(const json::Value& v, void* p, const char*) {
  PeriodOrder x;
  json::ops<PeriodOrder>().from_value(v, &x, "usize");
  *static_cast<CustomSeasonality*>(p) = {x.first, x.second};
}
// Writes the two-element array in the same [period, order] order that custom_read expects, so a
// written value reads back the same.
void custom_write(json::Writer& w, const void* p) {
  const auto& c = *static_cast<const CustomSeasonality*>(p);
  w.begin_array();
  w.f64(c.period);
  w.u64(c.order);
  w.end_array();
}
// Builds the same [period, order] array as custom_write, as a value; order is stored as a
// non-negative integer.
json::Value custom_to_value(const void* p) {
  const auto& c = *static_cast<const CustomSeasonality*>(p);
  return json::Value::array({json::Value::number(c.period), json::Value::pos_int(c.order)});
}
// The last two hooks are left null here, while the row-map ops below fill both of them.
constexpr json::TypeOps kCustomOps{&custom_read, &custom_from_value, &custom_write, &custom_to_value, nullptr,
                                   nullptr};

// ---- the stored rows: null is refused everywhere (no NaN in a stored state)

using forecast::ForecastRow;
using RowMap = std::map<std::string, ForecastRow>;
using RowListMap = std::map<std::string, std::vector<ForecastRow>>;

// The row record is built once, on first use, and shared by every row reader and writer below. Of
// its fields, only covariates is marked defaulted, so a stored row may leave it out.
const json::RecordDesc& stored_row() {
  using R = ForecastRow;
  static const auto d = json::record<R>("ForecastRow",
                                        {
                                            json::field(&R::series_id, "series_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::target, "target"),
                                            json::field(&R::covariates, "covariates").defaulted(),
                                        },
                                        kPanel);
  return d;
}

// Checks that the next non-space character opens an object. End of input (a negative peek) is
// reported as EOF while parsing a value; any other character is reported as an invalid type where
// a map was expected.
void begin_map(json::Reader& r) {
  const int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type("a map");
  }
  // enter here is paired with leave at the end of each map reader; advance steps past the '{'.
  r.enter();
  r.advance();
}

// Clears the list first, so a read replaces the rows rather than adding to them. Each element is
// parsed straight into a new row at the end of the list.
void row_list_read(json::Reader& r, std::vector<ForecastRow>& rows) {
  rows.clear();
  json::read_seq(r, "a sequence", [&](std::size_t) { json::read_record(r, stored_row(), &rows.emplace_back()); });
}

// Reads a JSON object of series id to row. The key is copied into an owned string before the colon
// and the value are read. A repeated key keeps its last row: {"a": r1, "a": r2} gives a → r2.
void row_map_read(json::Reader& r, void* p, const char*) {
  auto& out = *static_cast<RowMap*>(p);
  out.clear();
  begin_map(r);
  bool first = true;
  std::string_view key;
  // map_next uses `first` to tell the opening member, which has no comma before it, from later
  // ones; it returns false at the closing brace.
  while (r.map_next(first, key)) {
    std::string k(key);
    r.object_colon();
    ForecastRow row;
    json::read_record(r, stored_row(), &row);
    out.insert_or_assign(std::move(k), std::move(row));
  }
  // map_end closes the object, and leave balances the enter made in begin_map.
  r.map_end();
  r.leave();
}
// The same object walk as row_map_read, but each value is a list of rows, read by row_list_read. A
// repeated key keeps its last list.
void row_list_map_read(json::Reader& r, void* p, const char*) {
  auto& out = *static_cast<RowListMap*>(p);
  out.clear();
  begin_map(r);
  bool first = true;
  std::string_view key;
  while (r.map_next(first, key)) {
    std::string k(key);
    r.object_colon();
    std::vector<ForecastRow> rows;
    row_list_read(r, rows);
    out.insert_or_assign(std::move(k), std::move(rows));
  }
  r.map_end();
  r.leave();
}

// Refuses any value that is not an object, with "invalid type: …, expected a map", the same
// wording as the streaming reader.
const std::vector<json::Value::Member>& expect_map(const json::Value& v) {
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected a map");
  return v.as_object();
}
// The parsed-value counterpart of row_map_read. insert_or_assign gives a repeated key the same
// last-wins result as the streaming path.
void row_map_from_value(const json::Value& v, void* p, const char*) {
  auto& out = *static_cast<RowMap*>(p);
  out.clear();
  for (const auto& [k, e] : expect_map(v)) {
    ForecastRow row;
    json::record_from_value(e, stored_row(), &row);
    out.insert_or_assign(k, std::move(row));
  }
}
// Each member's value must be an array ("a sequence"), and each of its elements is read as a
// stored row.
void row_list_map_from_value(const json::Value& v, void* p, const char*) {
  auto& out = *static_cast<RowListMap*>(p);
  out.clear();
  for (const auto& [k, e] : expect_map(v)) {
    std::vector<ForecastRow> rows;
    for (const json::Value& x : json::expect_array(e, "a sequence").as_array())
      json::record_from_value(x, stored_row(), &rows.emplace_back());
    out.insert_or_assign(k, std::move(rows));
  }
}
// std::map iterates in key order, so the written object always lists series ids sorted, whatever
// order they were read in.
void row_map_write(json::Writer& w, const void* p) {
  w.begin_object();
  for (const auto& [k, row] : *static_cast<const RowMap*>(p)) {
    w.key(k);
    json::write_record(w, stored_row(), &row);
  }
  w.end_object();
}
// Each series id maps to an array of its rows, written in their stored order.
void row_list_map_write(json::Writer& w, const void* p) {
  w.begin_object();
  for (const auto& [k, rows] : *static_cast<const RowListMap*>(p)) {
    w.key(k);
    w.begin_array();
    for (const auto& row : rows) json::write_record(w, stored_row(), &row);
    w.end_array();
  }
  w.end_object();
}
// Builds the same object as row_map_write, as a value, in the same sorted key order.
json::Value row_map_to_value(const void* p) {
  std::vector<json::Value::Member> m;
  for (const auto& [k, row] : *static_cast<const RowMap*>(p))
    m.emplace_back(k, json::record_to_value(stored_row(), &row));
  return json::Value::object(std::move(m));
}
json::Value row_list_map_to_value(const void* p) {
  std::vector<json::Value::Member> m;
  for (const auto& [k, rows] : *static_cast<const RowListMap*>(p)) {
    std::vector<json::Value> a;
    a.reserve(rows.size());
    for (const auto& row : rows) a.push_back(json::record_to_value(stored_row(), &row));
    m.emplace_back(k, json::Value::array(std::move(a)));
  }
  return json::Value::object(std::move(m));
}
// Reports whether the row map has no series.
bool row_map_empty(const void* p) { return static_cast<const RowMap*>(p)->empty(); }
// Reports whether the map of row lists has no series.
bool row_list_map_empty(const void* p) { return static_cast<const RowListMap*>(p)->empty(); }
// Reports false for every value: these maps are never treated as none.
bool never_none(const void*) { return false; }

// Bundles the six hooks in the same slot order as kCustomOps, filling the two slots that
// kCustomOps leaves null.
constexpr json::TypeOps kRowMapOps{&row_map_read,     &row_map_from_value, &row_map_write,
                                   &row_map_to_value, &never_none,         &row_map_empty};
constexpr json::TypeOps kRowListMapOps{&row_list_map_read,     &row_list_map_from_value, &row_list_map_write,
                                       &row_list_map_to_value, &never_none,              &row_list_map_empty};

// An absent backend is the automatic selection of the process that reads it.
json::FieldDesc auto_when_missing(json::FieldDesc backend) {
  // Marks the field as defaulted and sets its default at read time. An absent backend therefore
  // becomes whatever auto_backend_selection returns in the process doing the load, not a value
  // fixed by the process that wrote the text.
  backend.has_default = true;
  backend.set_default = [](void* dst, const json::FieldDesc&) {
    *static_cast<accelerator::BackendSelection*>(dst) = accelerator::auto_backend_selection();
  };
  return backend;
}

}  // namespace

// Unit variants are written and read by the names given here.
const json::EnumDesc& json_enum(const PanelTrend*) {
  using E = PanelTrend;
  static const auto d = json::unit_enum<E>("PanelTrend", {{E::Off, "Off"}, {E::PiecewiseLinear, "PiecewiseLinear"}});
  return d;
}
const json::EnumDesc& json_enum(const PanelComponentMode*) {
  using E = PanelComponentMode;
  static const auto d =
      json::unit_enum<E>("PanelComponentMode", {{E::Additive, "Additive"}, {E::Multiplicative, "Multiplicative"}});
  return d;
}
const json::EnumDesc& json_enum(const GlobalLocalMode*) {
  using E = GlobalLocalMode;
  static const auto d =
      json::unit_enum<E>("GlobalLocalMode", {{E::Global, "Global"}, {E::Local, "Local"}, {E::Glocal, "Glocal"}});
  return d;
}
const json::EnumDesc& json_enum(const PanelLoss*) {
  using E = PanelLoss;
  static const auto d = json::unit_enum<E>(
      "PanelLoss", {{E::SmoothL1, "SmoothL1"}, {E::Mse, "Mse"}, {E::Mae, "Mae"}, {E::Pinball, "Pinball"}});
  return d;
}

// CustomSeasonality is stored through the [period, order] array ops rather than as a record.
const json::TypeOps& json_codec(const CustomSeasonality*) { return kCustomOps; }
// Daily, Weekly and Yearly are unit variants, and Custom is a struct variant whose only stored
// field is period. This list relies on SeasonalityBasis::Kind having that enumerator order. For
// example, "Weekly" reads as kind Weekly, and {"Custom": {"period": 7.0}} reads as kind Custom
// with period 7.
const json::EnumDesc& json_enum(const SeasonalityBasis*) {
  using R = SeasonalityBasis;
  static const auto custom = json::record<R>("Custom", {json::field(&R::period, "period")}, kPanel);
  static const auto d = flat_tagged_enum<R>("SeasonalityBasis",
                                            {json::unit_variant("Daily"), json::unit_variant("Weekly"),
                                             json::unit_variant("Yearly"), json::struct_variant("Custom")},
                                            {nullptr, nullptr, nullptr, &custom});
  return d;
}

// Seasonality carries its own basis, which is stored through the nested tagged form above, plus
// harmonic, is_cosine and condition_name. Event and Regressor carry only name and the two modes.
// Because emplace resets the struct, a loaded Event or Regressor has its basis, harmonic and
// condition fields at their defaults.
const json::EnumDesc& json_enum(const FutureFeatureSpec*) {
  using R = FutureFeatureSpec;
  static const auto seasonality = json::record<R>("Seasonality",
                                                  {
                                                      json::field(&R::name, "name"),
                                                      json::field(&R::basis, "basis"),
                                                      json::field(&R::harmonic, "harmonic"),
                                                      json::field(&R::is_cosine, "is_cosine"),
                                                      json::field(&R::component_mode, "component_mode"),
                                                      json::field(&R::global_local_mode, "global_local_mode"),
                                                      json::field(&R::condition_name, "condition_name"),
                                                  },
                                                  kPanel);
  // Events and future regressors carry the same three members.
  const auto named = [](std::string_view record) {
    // Builds a record of the three members shared by both kinds. It is called once per kind, and
    // each result is kept in a static below.
    return json::record<R>(record,
                           {
                               json::field(&R::name, "name"),
                               json::field(&R::component_mode, "component_mode"),
                               json::field(&R::global_local_mode, "global_local_mode"),
                           },
                           kPanel);
  };
  static const auto event = named("Event");
  static const auto regressor = named("Regressor");
  static const auto d = flat_tagged_enum<R>("FutureFeatureSpec",
                                            {json::struct_variant("Seasonality"), json::struct_variant("Event"),
                                             json::struct_variant("Regressor")},
                                            {&seasonality, &event, &regressor});
  return d;
}

// Only event_global_local and regressor_global_local default to Global when absent, and backend
// falls back to the reading process's automatic selection. The seed's integer is named "u64" in
// messages rather than the family's "usize".
const json::RecordDesc& json_record(const NeuralPanelConfig*) {
  using R = NeuralPanelConfig;
  static const auto d = json::record<R>(
      "NeuralPanelConfig",
      {
          json::field(&R::n_lags, "n_lags"),
          json::field(&R::n_forecasts, "n_forecasts"),
          json::field(&R::quantiles, "quantiles"),
          json::field(&R::trend, "trend"),
          json::field(&R::n_changepoints, "n_changepoints"),
          json::field(&R::changepoints_range, "changepoints_range"),
          json::field(&R::daily_fourier_order, "daily_fourier_order"),
          json::field(&R::weekly_fourier_order, "weekly_fourier_order"),
          json::field(&R::yearly_fourier_order, "yearly_fourier_order"),
          json::field(&R::custom_seasonalities, "custom_seasonalities"),
          json::field(&R::custom_seasonality_conditions, "custom_seasonality_conditions"),
          json::field(&R::seasonality_mode, "seasonality_mode"),
          json::field(&R::events, "events"),
          json::field(&R::event_mode, "event_mode"),
          json::field(&R::future_regressors, "future_regressors"),
          json::field(&R::lagged_regressors, "lagged_regressors"),
          json::field(&R::ar_layers, "ar_layers"),
          json::field(&R::lagged_reg_layers, "lagged_reg_layers"),
          json::field(&R::trend_mode, "trend_mode"),
          json::field(&R::seasonality_global_local, "seasonality_global_local"),
          json::field(&R::event_global_local, "event_global_local").defaulted(GlobalLocalMode::Global),
          json::field(&R::regressor_global_local, "regressor_global_local").defaulted(GlobalLocalMode::Global),
          json::field(&R::local_l2, "local_l2"),
          json::field(&R::seed, "seed").word("u64"),
          json::field(&R::loss, "loss"),
          json::field(&R::epochs, "epochs"),
          json::field(&R::learning_rate, "learning_rate"),
          json::field(&R::weight_decay, "weight_decay"),
          json::field(&R::newer_sample_weight, "newer_sample_weight"),
          auto_when_missing(json::field(&R::backend, "backend")),
      },
      kPanel);
  return d;
}

// last_rows and fitted_rows go through the row-map ops above. residual_means has no field here, so
// a loaded forecaster starts with it empty.
const json::RecordDesc& json_record(const NeuralPanelForecaster*) {
  using R = NeuralPanelForecaster;
  static const auto d = json::record<R>(
      "NeuralPanelForecaster",
      {
          json::field(&R::config, "config"),
          json::field(&R::scaler, "scaler"),
          json::field(&R::frequency, "frequency"),
          json::field(&R::last_rows, "last_rows").via(kRowMapOps),
          json::field(&R::fitted_rows, "fitted_rows").via(kRowListMapOps).defaulted(),
          json::field(&R::series_ids, "series_ids"),
          json::field(&R::global_level, "global_level"),
          json::field(&R::global_slope, "global_slope"),
          json::field(&R::local_levels, "local_levels"),
          json::field(&R::local_slopes, "local_slopes"),
          json::field(&R::series_lengths, "series_lengths").defaulted(),
          json::field(&R::trend_changepoints, "trend_changepoints").defaulted(),
          json::field(&R::global_trend_coefficients, "global_trend_coefficients").defaulted(),
          json::field(&R::local_trend_coefficients, "local_trend_coefficients").defaulted(),
          json::field(&R::target_tails, "target_tails").defaulted(),
          json::field(&R::lagged_covariate_tails, "lagged_covariate_tails").defaulted(),
          json::field(&R::ar_weights, "ar_weights"),
          json::field(&R::covariate_weights, "covariate_weights"),
          json::field(&R::feature_weights, "feature_weights").defaulted(),
          json::field(&R::local_feature_weights, "local_feature_weights").defaulted(),
          json::field(&R::ar_net, "ar_net").defaulted(),
          json::field(&R::covar_net, "covar_net").defaulted(),
          json::field(&R::quantile_output_order, "quantile_output_order").defaulted(),
          json::field(&R::quantile_residual_diffs, "quantile_residual_diffs").defaulted(),
          json::field(&R::future_regressor_weights, "future_regressor_weights"),
          json::field(&R::feature_schema, "feature_schema"),
          json::field(&R::future_feature_specs, "future_feature_specs").defaulted(),
          json::field(&R::feature_weight_values, "feature_weight_values").defaulted(),
          json::field(&R::local_feature_weight_values, "local_feature_weight_values").defaulted(),
          json::field(&R::static_future_covariates, "static_future_covariates").defaulted(),
          json::field(&R::train_cutoff, "train_cutoff"),
      },
      kPanel);
  return d;
}

// ---------------------------------------------------------------- checks

namespace {

// Checks a single number for being neither NaN nor infinite.
bool finite(double x) { return std::isfinite(x); }
// A vector is finite when each of its elements is; an empty vector passes.
bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!finite(x)) return false;
  return true;
}
// A name-to-number map is finite when each of its values is; an empty map passes.
bool all_finite(const std::map<std::string, double>& m) {
  for (const auto& [k, x] : m)
    if (!finite(x)) return false;
  return true;
}
// A row is finite when its target and each of its covariate values are.
bool all_finite(const ForecastRow& row) { return finite(row.target) && all_finite(row.covariates); }
// A list of rows is finite when each of its rows is; an empty list passes.
bool all_finite(const std::vector<ForecastRow>& rows) {
  for (const auto& row : rows)
    if (!all_finite(row)) return false;
  return true;
}
// Covers maps of vectors, rows, row lists and nested maps by recursing on the value type. For a
// map of numbers, the non-template overload above is the better match and is the one chosen.
template <class V>
bool all_finite(const std::map<std::string, V>& m) {
  for (const auto& [k, x] : m)
    if (!all_finite(x)) return false;
  return true;
}
// A network is finite when every weight row and every bias vector in each of its layers is.
bool all_finite(const MlpState& net) {
  for (const auto& layer : net.layers) {
    for (const auto& row : layer.weights)
      if (!all_finite(row)) return false;
    if (!all_finite(layer.biases)) return false;
  }
  return true;
}

// The first configuration member holding a non-finite number.
std::optional<std::string_view> non_finite_config_member(const NeuralPanelConfig& c) {
  // Checks only the floating-point members of the configuration, in this order. For custom
  // seasonalities, only their periods are checked.
  if (!all_finite(c.quantiles)) return "quantiles";
  if (!finite(c.changepoints_range)) return "changepoints_range";
  for (const auto& [name, s] : c.custom_seasonalities)
    if (!finite(s.period)) return "custom_seasonalities";
  if (!finite(c.local_l2)) return "local_l2";
  if (!finite(c.learning_rate)) return "learning_rate";
  if (!finite(c.weight_decay)) return "weight_decay";
  return std::nullopt;
}

// The first member of the state holding a non-finite number, in declaration order.
std::optional<std::string> non_finite_member(const NeuralPanelForecaster& f) {
  // A configuration fault is prefixed, so a NaN learning rate is reported as
  // "config.learning_rate".
  if (auto m = non_finite_config_member(f.config)) return fmt::format("config.{}", *m);
  if (f.scaler && !(finite(f.scaler->mean) && finite(f.scaler->scale))) return "scaler";
  if (!all_finite(f.last_rows)) return "last_rows";
  if (!all_finite(f.fitted_rows)) return "fitted_rows";
  if (!finite(f.global_level)) return "global_level";
  if (!finite(f.global_slope)) return "global_slope";
  if (!all_finite(f.local_levels)) return "local_levels";
  if (!all_finite(f.local_slopes)) return "local_slopes";
  if (!all_finite(f.trend_changepoints)) return "trend_changepoints";
  if (!all_finite(f.global_trend_coefficients)) return "global_trend_coefficients";
  if (!all_finite(f.local_trend_coefficients)) return "local_trend_coefficients";
  if (!all_finite(f.target_tails)) return "target_tails";
  if (!all_finite(f.lagged_covariate_tails)) return "lagged_covariate_tails";
  if (!all_finite(f.ar_weights)) return "ar_weights";
  if (!all_finite(f.covariate_weights)) return "covariate_weights";
  if (!all_finite(f.feature_weights)) return "feature_weights";
  if (!all_finite(f.local_feature_weights)) return "local_feature_weights";
  if (f.ar_net && !all_finite(*f.ar_net)) return "ar_net";
  if (f.covar_net && !all_finite(*f.covar_net)) return "covar_net";
  if (!all_finite(f.quantile_output_order)) return "quantile_output_order";
  if (!all_finite(f.quantile_residual_diffs)) return "quantile_residual_diffs";
  if (!all_finite(f.future_regressor_weights)) return "future_regressor_weights";
  // Among the feature specs, only a Seasonality spec with a Custom basis is checked, through its
  // period.
  for (const auto& s : f.future_feature_specs)
    if (s.kind == FutureFeatureSpec::Kind::Seasonality && s.basis.kind == SeasonalityBasis::Kind::Custom &&
        !finite(s.basis.period))
      return "future_feature_specs";
  if (!all_finite(f.feature_weight_values)) return "feature_weight_values";
  if (!all_finite(f.local_feature_weight_values)) return "local_feature_weight_values";
  if (!all_finite(f.static_future_covariates)) return "static_future_covariates";
  return std::nullopt;
}

// Whether the layers chain through [input_width, hidden..., output_width].
bool network_chains(const MlpState& net) {
  // A network needs exactly one layer more than it has hidden widths. Layer k maps `in` to `out`:
  // it holds `out` weight rows of `in` entries each and `out` biases. For example, input 4, hidden
  // [8] and output 6 need an 8x4 layer with 8 biases, followed by a 6x8 layer with 6 biases.
  if (net.layers.size() != net.hidden_layers.size() + 1) return false;
  std::uint64_t in = net.input_width;
  for (std::size_t k = 0; k < net.layers.size(); ++k) {
    const std::uint64_t out = k + 1 < net.layers.size() ? net.hidden_layers[k] : net.output_width;
    const DenseLayer& layer = net.layers[k];
    if (layer.weights.size() != out || layer.biases.size() != out) return false;
    for (const auto& row : layer.weights)
      if (row.size() != in) return false;
    in = out;
  }
  return true;
}

// An absent network passes. A present one is checked for shape before its numbers, and the first
// fault found is the one reported.
std::optional<std::string> network_fault(const std::optional<MlpState>& net, std::string_view member) {
  if (!net) return std::nullopt;
  if (!network_chains(*net))
    return fmt::format("{} layers do not chain through input_width, hidden_layers and output_width", member);
  if (!all_finite(*net)) return fmt::format("{} holds a non-finite number", member);
  return std::nullopt;
}

}  // namespace

// A scale of 0 or below is refused along with non-finite scaler values.
std::optional<std::string> check_stored_neural_panel(const NeuralPanelForecaster& f) {
  if (f.scaler && !(finite(f.scaler->mean) && finite(f.scaler->scale) && f.scaler->scale > 0.0))
    return "scaler must hold a finite mean and a finite scale above 0";
  if (auto e = network_fault(f.ar_net, "ar_net")) return e;
  if (auto e = network_fault(f.covar_net, "covar_net")) return e;
  // A fitted state has both a frequency and a scaler, and it must also keep at least one quantile.
  if (f.is_fitted() && f.config.quantiles.empty()) return "config.quantiles must not be empty in a fitted state";
  // The forecast reads n_forecasts steps of Q outputs from each network:
  // any other width is a state no fit made (and an n_forecasts beside a
  // narrow network would size the forecast by a count it never had).
  const std::uint64_t q = f.config.quantiles.size();
  // Each present network must output quantiles × n_forecasts values. For example, 3 quantiles and
  // 5 forecasts require an output width of 15.
  for (const auto& [net, member] : {std::pair{&f.ar_net, "ar_net"}, std::pair{&f.covar_net, "covar_net"}}) {
    const std::optional<std::uint64_t> width = common::checked_mul(q, f.config.n_forecasts);
    // If the product overflows, checked_mul gives nullopt, and any present network is then
    // refused.
    if (*net && (!width || (*net)->output_width != *width))
      return fmt::format("{} output_width {} is not quantiles x n_forecasts ({} x {})", member, (*net)->output_width,
                         q, f.config.n_forecasts);
  }
  return std::nullopt;
}

// Refuses before writing and names the first offending member in declaration order, since JSON has
// no NaN or infinity. Only then is the state written as pretty text.
NeuralResult<std::string> neural_panel_to_json(const NeuralPanelForecaster& forecaster) {
  if (auto member = non_finite_member(forecaster))
    return std::unexpected(
        NeuralError::serialization(fmt::format("{} holds a non-finite number, which JSON cannot store", *member)));
  return json::to_text(forecaster, json::Layout::Pretty);
}

// Text is first read into a default-constructed state; a read error is turned into a serialization
// error carrying its display text.
NeuralResult<NeuralPanelForecaster> neural_panel_from_json(std::string_view text) {
  NeuralPanelForecaster out;
  if (auto read = json::read_text_into(text, json::ops<NeuralPanelForecaster>(), &out); !read)
    return std::unexpected(NeuralError::serialization(read.error().display()));
  // The loaded state must then pass the same structural checks used for a stored state: the
  // scaler's values, the networks' shapes and numbers, at least one quantile when fitted, and the
  // networks' output widths.
  if (auto fault = check_stored_neural_panel(out))
    return std::unexpected(NeuralError::serialization(std::move(*fault)));
  return out;
}

}  // namespace ostrel::neural
