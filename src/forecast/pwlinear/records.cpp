// The record declarations of the piecewise-linear seasonal family and the
// two value forms the generic engine has no kind for: step maps (decimal
// step keys in numeric order) and the covariance matrix (rows of numbers
// that may be null).
#include "forecast/pwlinear/records.hpp"

#include <charconv>
#include <limits>

#include "common/json/json.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {

namespace {

// The configuration: strict kinds, integers named by their width.
constexpr json::Family kConfigFamily{.u64_word = "u64"};
// Fitted records: every double and list of doubles reads null as NaN, as the
// writer puts null for a non-finite value.
constexpr json::Family kFittedFamily{.f64 = json::NullAsNaN, .u64_word = "u64"};

// The message for a step key that does not start like a number or that has text left after its
// number; any other bad key keeps the count reader's own message.
constexpr const char* kStepKeyMessage = "invalid value: expected key to be a number in quotes";

// A step key: its text must start like a number and is then read as a count
// with the count's own messages; anything after the number is not a number.
std::uint64_t step_of_key(std::string_view key, const auto& fail) {
  // A leading '-' passes this first check, so a key such as "-3" reaches the count reader and
  // fails with that reader's message, while an empty key or one such as "a1" fails here with
  // kStepKeyMessage.
  if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) fail(std::string(kStepKeyMessage));
  // A reader over the key text alone, so the step is parsed with the same rules, limit and
  // messages as a u64 value met in a document.
  json::Reader sub(key);
  std::uint64_t step = 0;
  try {
    // The limit is the whole uint64_t range, and "u64" is the same width word the configuration
    // and fitted families name their integers by.
    step = json::read_unsigned(sub, std::numeric_limits<std::uint64_t>::max(), "u64");
  } catch (json::ReadFailure& f) {
    // A failure inside the key goes out through `fail`, so the stream form raises it through the
    // outer reader and the value form as a bare error, with the count reader's message kept.
    fail(std::move(f.error.message));
  }
  // A non-negative peek means text remains after the number, as in "12x" once 12 has been read,
  // and such a key is refused.
  if (sub.peek() >= 0) fail(std::string(kStepKeyMessage));
  return step;
}

// Reads a step map at the reader's position into `out`, replacing what it held. Anything other
// than '{' fails, with the EOF message at the end of input and otherwise as a wrong type expecting
// a map; each key becomes a step through step_of_key and each value is read as a double with no
// width word.
void step_map_read(json::Reader& r, PiecewiseStepMap& out) {
  int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type("a map");
  }
  // enter() is paired with leave() after map_end(), and advance() moves past the opening brace
  // before the first key is read.
  r.enter();
  r.advance();
  // `out` is cleared only after the brace has been seen.
  out.clear();
  bool first = true;
  std::string_view key;
  while (r.map_next(first, key)) {
    // Key errors are raised through the outer reader `r`, not through the key's own sub-reader.
    const std::uint64_t step = step_of_key(key, [&](std::string m) { r.fail(std::move(m)); });
    r.object_colon();
    out.insert_or_assign(step, json::read_f64(r, nullptr));  // a later repeat replaces the earlier value
  }
  r.map_end();
  r.leave();
}

// The value-tree counterpart of step_map_read, with the same key rules; failures go through
// throw_bare since there is no reader position, and a non-object is named by its kind from
// unexpected().
void step_map_from_value(const json::Value& v, PiecewiseStepMap& out) {
  if (!v.is_object()) json::throw_bare("invalid type: " + v.unexpected() + ", expected a map");
  out.clear();
  for (const auto& [key, e] : v.as_object()) {
    const std::uint64_t step = step_of_key(key, [](std::string m) { json::throw_bare(std::move(m)); });
    // As in the stream form, a step that appears twice keeps the value of its last occurrence in
    // the object's member order.
    out.insert_or_assign(step, json::f64_from_value(e, nullptr));
  }
}

// Writes one key per entry in the map's iteration order, each the step's decimal text with no
// padding, so step 7 gives "7" and is written before step 12.
void step_map_write(json::Writer& w, const PiecewiseStepMap& m) {
  w.begin_object();
  // 24 bytes hold any uint64_t in decimal, which needs at most 20 digits, so to_chars cannot run
  // out of room.
  char buf[24];
  for (const auto& [step, value] : m) {
    // Only the written prefix from buf to `end` is the key; to_chars appends no terminator.
    const auto end = std::to_chars(buf, buf + sizeof buf, step).ptr;
    w.key(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    w.f64(value);
  }
  w.end_object();
}

// Builds the same object as step_map_write as a value tree; std::to_string gives the same decimal
// digits for an unsigned step as to_chars.
json::Value step_map_to_value(const PiecewiseStepMap& m) {
  std::vector<json::Value::Member> members;
  members.reserve(m.size());
  for (const auto& [step, value] : m) members.emplace_back(std::to_string(step), json::Value::number(value));
  return json::Value::object(std::move(members));
}

// The emptiness test given to the engine for a container type, here a step map or the covariance
// matrix.
template <class T>
bool map_is_empty(const void* p) {
  return static_cast<const T*>(p)->empty();
}
// These containers have no none state, so the engine never takes one for an absent value.
bool never_none(const void*) { return false; }

// One TypeOps per container type, built from four free functions bound as template arguments; the
// captureless lambdas adapt the typed functions to the engine's void-pointer signatures and ignore
// the width word passed as the third argument.
template <class T, auto Read, auto FromValue, auto Write, auto ToValue>
const json::TypeOps& container_ops() {
  // A static constexpr object has a single instance per instantiation, so every caller gets a
  // reference to the same ops, valid for the whole run.
  static constexpr json::TypeOps o{
      [](json::Reader& r, void* p, const char*) { Read(r, *static_cast<T*>(p)); },
      [](const json::Value& v, void* p, const char*) { FromValue(v, *static_cast<T*>(p)); },
      [](json::Writer& w, const void* p) { Write(w, *static_cast<const T*>(p)); },
      [](const void* p) { return ToValue(*static_cast<const T*>(p)); },
      &never_none,
      &map_is_empty<T>,
  };
  return o;
}

// The covariance: an array of rows, each an array of numbers or nulls.
using Matrix = std::vector<std::vector<double>>;

// Reads an array of rows, each through the null-as-NaN list ops, so a null entry comes back as
// NaN; an empty row is appended first and then filled in place.
void matrix_read(json::Reader& r, Matrix& out) {
  out.clear();
  const json::TypeOps& row_ops = json::null_as_nan_f64_list_ops();
  // "a sequence" names the expected kind in the type error for a non-array.
  json::read_seq(r, "a sequence", [&](std::size_t) {
    out.emplace_back();
    row_ops.read(r, &out.back(), "f64");
    return true;
  });
}
// The value-tree form of matrix_read: a non-array fails through expect_array, and room for all
// rows is reserved from the array length before each row is converted.
void matrix_from_value(const json::Value& v, Matrix& out) {
  const json::Value& a = json::expect_array(v, "a sequence");
  const json::TypeOps& row_ops = json::null_as_nan_f64_list_ops();
  out.clear();
  out.reserve(a.as_array().size());
  for (const json::Value& e : a.as_array()) {
    out.emplace_back();
    row_ops.from_value(e, &out.back(), "f64");
  }
}
// Each row goes through the same list ops the readers use, so a matrix read back has the same
// shape, and an entry those ops write as null reads back as NaN.
void matrix_write(json::Writer& w, const Matrix& m) {
  const json::TypeOps& row_ops = json::null_as_nan_f64_list_ops();
  w.begin_array();
  for (const auto& row : m) row_ops.write(w, &row);
  w.end_array();
}
// The value-tree counterpart of matrix_write, one array value per row from the same row ops.
json::Value matrix_to_value(const Matrix& m) {
  const json::TypeOps& row_ops = json::null_as_nan_f64_list_ops();
  std::vector<json::Value> rows;
  rows.reserve(m.size());
  for (const auto& row : m) rows.push_back(row_ops.to_value(&row));
  return json::Value::array(std::move(rows));
}
// The ops attached to the coefficient_covariance member of the fitted series record through
// .via().
const json::TypeOps& matrix_ops() {
  return container_ops<Matrix, &matrix_read, &matrix_from_value, &matrix_write, &matrix_to_value>();
}

}  // namespace

// The engine picks this overload by pointer type alone and the pointer is never read, so a typed
// null pointer selects it, as identify_piecewise_linear_seasonal_config_key does for a record.
const json::TypeOps& json_codec(const PiecewiseStepMap*) {
  return container_ops<PiecewiseStepMap, &step_map_read, &step_map_from_value, &step_map_write, &step_map_to_value>();
}

// Each enumeration is read and written by the variant names listed here; the function-local static
// is built once on the first call, and C++ makes that first initialisation thread-safe.
const json::EnumDesc& json_enum(const PiecewiseLinearGrowth*) {
  using E = PiecewiseLinearGrowth;
  static const auto d = json::unit_enum<E>(
      "PiecewiseLinearGrowth", {{E::Linear, "Linear"}, {E::Flat, "Flat"}, {E::Logistic, "Logistic"}});
  return d;
}

const json::EnumDesc& json_enum(const ComponentMode*) {
  using E = ComponentMode;
  static const auto d =
      json::unit_enum<E>("ComponentMode", {{E::Additive, "Additive"}, {E::Multiplicative, "Multiplicative"}});
  return d;
}

const json::EnumDesc& json_enum(const PiecewiseLinearFitLoss*) {
  using E = PiecewiseLinearFitLoss;
  static const auto d = json::unit_enum<E>("PiecewiseLinearFitLoss", {{E::Squared, "Squared"}, {E::Huber, "Huber"}});
  return d;
}

const json::EnumDesc& json_enum(const PiecewiseLinearAutoToggle*) {
  using E = PiecewiseLinearAutoToggle;
  static const auto d = json::unit_enum<E>("PiecewiseLinearAutoToggle", {{E::None, "None"}, {E::Auto, "Auto"}});
  return d;
}

const json::EnumDesc& json_enum(const PiecewiseLinearNoise*) {
  using E = PiecewiseLinearNoise;
  static const auto d = json::unit_enum<E>("PiecewiseLinearNoise", {{E::Normal, "Normal"}, {E::Laplace, "Laplace"}});
  return d;
}

// Seasonalities and events belong to the configuration, so they keep its strict family, where a
// null given for a real number is a type error.
const json::RecordDesc& json_record(const PiecewiseLinearSeasonality*) {
  using R = PiecewiseLinearSeasonality;
  static const auto d = json::record<R>("PiecewiseLinearSeasonality",
                                        {
                                            json::field(&R::name, "name"),
                                            json::field(&R::period_days, "period_days"),
                                            json::field(&R::fourier_order, "fourier_order"),
                                            json::field(&R::mode, "mode"),
                                            json::field(&R::condition_name, "condition_name"),
                                            json::field(&R::l2_regularization, "l2_regularization"),
                                        },
                                        kConfigFamily);
  return d;
}

const json::RecordDesc& json_record(const PiecewiseLinearEvent*) {
  using R = PiecewiseLinearEvent;
  static const auto d = json::record<R>("PiecewiseLinearEvent",
                                        {
                                            json::field(&R::name, "name"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::lower_window, "lower_window"),
                                            json::field(&R::upper_window, "upper_window"),
                                        },
                                        kConfigFamily);
  return d;
}

// The member order is the order of the array form and the position
// identify_piecewise_linear_seasonal_config_key returns, growth at 0 through floor_regressor at
// 48; moving or inserting a member changes both, so array forms written before the change would
// read into the wrong members.
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalConfig*) {
  using R = PiecewiseLinearSeasonalConfig;
  static const auto d = json::record<R>(
      "PiecewiseLinearSeasonalConfig",
      {
          json::field(&R::growth, "growth"),
          json::field(&R::component_mode, "component_mode"),
          json::field(&R::fit_loss, "fit_loss"),
          json::field(&R::huber_delta, "huber_delta"),
          json::field(&R::irls_iterations, "irls_iterations"),
          json::field(&R::changepoints, "changepoints"),
          json::field(&R::changepoint_range, "changepoint_range"),
          json::field(&R::changepoint_timestamps, "changepoint_timestamps"),
          json::field(&R::yearly_fourier_order, "yearly_fourier_order"),
          json::field(&R::weekly_fourier_order, "weekly_fourier_order"),
          json::field(&R::daily_fourier_order, "daily_fourier_order"),
          json::field(&R::auto_yearly_seasonality, "auto_yearly_seasonality"),
          json::field(&R::auto_weekly_seasonality, "auto_weekly_seasonality"),
          json::field(&R::auto_daily_seasonality, "auto_daily_seasonality"),
          json::field(&R::custom_seasonalities, "custom_seasonalities"),
          json::field(&R::changepoint_l2_regularization, "changepoint_l2_regularization"),
          json::field(&R::changepoint_l1_regularization, "changepoint_l1_regularization"),
          json::field(&R::seasonality_l2_regularization, "seasonality_l2_regularization"),
          json::field(&R::yearly_l2_regularization, "yearly_l2_regularization"),
          json::field(&R::weekly_l2_regularization, "weekly_l2_regularization"),
          json::field(&R::daily_l2_regularization, "daily_l2_regularization"),
          json::field(&R::event_l2_regularization, "event_l2_regularization"),
          json::field(&R::regressor_l2_regularization, "regressor_l2_regularization"),
          json::field(&R::event_l2_regularization_by_name, "event_l2_regularization_by_name"),
          json::field(&R::regressor_l2_regularization_by_name, "regressor_l2_regularization_by_name"),
          json::field(&R::events, "events"),
          json::field(&R::event_mode, "event_mode"),
          json::field(&R::extra_regressors, "extra_regressors"),
          json::field(&R::regressor_modes, "regressor_modes"),
          json::field(&R::extra_regressor_monotonic_constraints, "extra_regressor_monotonic_constraints"),
          json::field(&R::regressor_standardization, "regressor_standardization"),
          json::field(&R::future_regressors, "future_regressors"),
          json::field(&R::future_regressors_by_series, "future_regressors_by_series"),
          json::field(&R::trend_adjustments, "trend_adjustments"),
          json::field(&R::trend_adjustments_by_series, "trend_adjustments_by_series"),
          json::field(&R::residual_shock_window, "residual_shock_window"),
          json::field(&R::residual_shock_scale, "residual_shock_scale"),
          json::field(&R::residual_shock_decay, "residual_shock_decay"),
          json::field(&R::interval_levels, "interval_levels"),
          json::field(&R::quantile_levels, "quantile_levels"),
          json::field(&R::uncertainty_samples, "uncertainty_samples"),
          json::field(&R::trend_uncertainty_policy, "trend_uncertainty_policy"),
          json::field(&R::trend_uncertainty_scale, "trend_uncertainty_scale"),
          json::field(&R::coefficient_uncertainty_scale, "coefficient_uncertainty_scale"),
          json::field(&R::uncertainty_seed, "uncertainty_seed"),
          json::field(&R::cap, "cap"),
          json::field(&R::floor, "floor"),
          json::field(&R::cap_regressor, "cap_regressor"),
          json::field(&R::floor_regressor, "floor_regressor"),
      },
      kConfigFamily);
  return d;
}

// The fitted family lets a mean or scale written as null for a non-finite value read back as NaN
// instead of failing.
const json::RecordDesc& json_record(const PiecewiseLinearRegressorStats*) {
  using R = PiecewiseLinearRegressorStats;
  static const auto d = json::record<R>("PiecewiseLinearRegressorStats",
                                        {
                                            json::field(&R::mean, "mean"),
                                            json::field(&R::scale, "scale"),
                                            json::field(&R::standardized, "standardized"),
                                        },
                                        kFittedFamily);
  return d;
}

// The covariance takes the matrix ops because the engine has no kind for rows of numbers that may
// be null; every other member uses the engine's own kinds under the fitted family.
const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalSeries*) {
  using R = FittedPiecewiseLinearSeasonalSeries;
  static const auto d =
      json::record<R>("FittedPiecewiseLinearSeasonalSeries",
                      {
                          json::field(&R::start_timestamp, "start_timestamp"),
                          json::field(&R::last_timestamp, "last_timestamp"),
                          json::field(&R::last_elapsed_days, "last_elapsed_days"),
                          json::field(&R::changepoints, "changepoints"),
                          json::field(&R::coefficients, "coefficients"),
                          json::field(&R::coefficient_covariance, "coefficient_covariance").via(matrix_ops()),
                          json::field(&R::feature_count, "feature_count"),
                          json::field(&R::residuals, "residuals"),
                          json::field(&R::transformed_residual_scale, "transformed_residual_scale"),
                          json::field(&R::trend_delta_scale, "trend_delta_scale"),
                          json::field(&R::regressor_stats, "regressor_stats"),
                      },
                      kFittedFamily);
  return d;
}

const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalState*) {
  using R = FittedPiecewiseLinearSeasonalState;
  // The last two members may be left out of either form: no history frame,
  // no anchors.
  static const auto d =
      json::record<R>("FittedPiecewiseLinearSeasonalState",
                      {
                          json::field(&R::frame, "frame"),
                          json::field(&R::series, "series"),
                          json::field(&R::history_frame, "history_frame").defaulted(),
                          json::field(&R::anchor_timestamp_by_series, "anchor_timestamp_by_series").defaulted(),
                      },
                      kFittedFamily);
  return d;
}

// No family argument is given here; the config and fitted members are described by their own
// declarations above.
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalForecaster*) {
  using R = PiecewiseLinearSeasonalForecaster;
  // "fitted" absent from an object is an unfitted model; the array form
  // still carries it (null).
  static const auto d = json::record<R>("PiecewiseLinearSeasonalForecaster", {
                                                                                json::field(&R::config, "config"),
                                                                                json::field(&R::fitted, "fitted"),
                                                                            });
  return d;
}

// The outer record, with kind and schema_version beside the model, in that order in the array
// form.
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalArtifact*) {
  using R = PiecewiseLinearSeasonalArtifact;
  static const auto d = json::record<R>("PiecewiseLinearSeasonalArtifact", {
                                                                              json::field(&R::kind, "kind"),
                                                                              json::field(&R::schema_version, "schema_version"),
                                                                              json::field(&R::model, "model"),
                                                                          });
  return d;
}

// A linear scan of the 49 configuration members in declaration order, comparing keys byte for
// byte; "cap" gives 45, while "Cap" or an unknown key gives none.
std::optional<std::size_t> identify_piecewise_linear_seasonal_config_key(std::string_view key) {
  // The typed null pointer selects the configuration overload, whose descriptor is built on the
  // first call.
  const auto& fields = json_record(static_cast<const PiecewiseLinearSeasonalConfig*>(nullptr)).fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

namespace {
// Reads one value of T with the engine's ops for T into a value-initialised object; a failure
// throws out of read(), so a partly filled object is never returned.
template <class T>
T read_one(json::Reader& r) {
  T out{};
  json::ops<T>().read(r, &out, nullptr);
  return out;
}
}  // namespace

// Each wrapper reads one value of the type it returns; deserialize_regressor_standardization reads
// a PiecewiseLinearAutoToggle and deserialize_trend_uncertainty_policy a PiecewiseLinearNoise.
PiecewiseLinearSeasonalConfig read_piecewise_linear_seasonal_config(json::Reader& r) {
  return read_one<PiecewiseLinearSeasonalConfig>(r);
}
PiecewiseLinearGrowth deserialize_growth(json::Reader& r) { return read_one<PiecewiseLinearGrowth>(r); }
ComponentMode deserialize_component_mode(json::Reader& r) { return read_one<ComponentMode>(r); }
PiecewiseLinearFitLoss deserialize_fit_loss(json::Reader& r) { return read_one<PiecewiseLinearFitLoss>(r); }
PiecewiseLinearAutoToggle deserialize_regressor_standardization(json::Reader& r) {
  return read_one<PiecewiseLinearAutoToggle>(r);
}
PiecewiseLinearNoise deserialize_trend_uncertainty_policy(json::Reader& r) { return read_one<PiecewiseLinearNoise>(r); }

}  // namespace ostrel::forecast

// One instantiation for each record declared with OSTREL_JSON_EXTERN in records.hpp; the two lists
// name the same eight types and must change together.
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearSeasonalConfig);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearSeasonality);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearEvent);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearRegressorStats);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::FittedPiecewiseLinearSeasonalSeries);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::FittedPiecewiseLinearSeasonalState);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearSeasonalForecaster);
OSTREL_JSON_INSTANTIATE(ostrel::forecast::PiecewiseLinearSeasonalArtifact);
