// KrigingForecaster and SpatialPiecewiseKrigingForecaster: one planar
// coordinate per series, the kriging options read by the kriging entry
// points' shared reader, and the common forecaster shape (fit, predict,
// metadata_json). The spatial forecaster takes its piecewise-linear base
// configuration from a PiecewiseLinearSeasonalForecaster.to_json text.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "forecast/kriging/kriging_forecaster.hpp"
#include "forecast/kriging/spatial_pwlinear.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/geo/kriging_options.hpp"

namespace ostrel::py::forecast_bindings {

// Binds fc::KrigingForecaster: construct converts twelve arguments and builds the native model.
// members exposes the common forecaster methods.
struct KrigingForecasterClass : PyClass<KrigingForecasterClass, fc::KrigingForecaster> {
  static constexpr const char* name = "KrigingForecaster";
  static constexpr const char* doc =
      "KrigingForecaster(coordinates, range=1.0, nugget=1.0e-9, sill=1.0, variogram_model=\"exponential\", "
      "drift=\"ordinary\", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, "
      "min_neighbors=1, max_distance=None, backend=\"cpu\")\n--\n\n"
      "coordinates are (series_id, x, y) tuples; a repeated id keeps its last pair. Each series is\n"
      "forecast, flat over the horizon, by ordinary kriging of the other series' values at the common\n"
      "cutoff (leave one series out).\n\n"
      "Cost: without max_neighbors or max_distance each of the n series solves its own system of\n"
      "the other n - 1, so predict takes O(n^4) time (about n^4 / 3 multiply-adds, spread over the\n"
      "cores; minutes from a few thousand series) and an (n - 1)^2 matrix per core. max_neighbors\n"
      "keeps every system small. predict stops for Ctrl-C between series.";
  // Converts coordinates, then the ten kriging options, then backend, and only then maps and
  // parses them. Every conversion error therefore precedes any value error.
  static PyResult<fc::KrigingForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Binds fc::SpatialPiecewiseKrigingForecaster. It adds mode, spatial regressors, shrinkage,
// neighbor fallback and an optional piecewise configuration text to the same ten kriging options.
struct SpatialPiecewiseKrigingForecasterClass
    : PyClass<SpatialPiecewiseKrigingForecasterClass, fc::SpatialPiecewiseKrigingForecaster> {
  static constexpr const char* name = "SpatialPiecewiseKrigingForecaster";
  static constexpr const char* doc =
      "SpatialPiecewiseKrigingForecaster(coordinates, mode=\"residual_kriging\", spatial_regressors=None, "
      "range=1.0, nugget=1.0e-6, sill=1.0, variogram_model=\"exponential\", drift=\"ordinary\", "
      "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, "
      "max_distance=None, residual_shrinkage=1.0, allow_neighbor_fallback=False, piecewise_config_json=None, "
      "backend=\"cpu\")\n--\n\n"
      "A piecewise-linear seasonal forecast per series, corrected by kriging across series: of the\n"
      "spatial regressors (\"kriged_regressors\"), of the last residuals (\"residual_kriging\"), or both\n"
      "(\"hybrid\"). piecewise_config_json is a PiecewiseLinearSeasonalForecaster.to_json text whose\n"
      "configuration is used (any fitted state is dropped). Defaults that differ by design from the\n"
      "related classes: without piecewise_config_json the base model's uncertainty_seed is\n"
      "14172834030107287843 (PiecewiseLinearSeasonalForecaster: 14172296343723622691), and the\n"
      "nugget is 1e-6 (KrigingForecaster: 1e-9).";
  // Converts all seventeen arguments first. It then fills a SpatialPiecewiseKrigingConfig field by
  // field before calling the native constructor.
  static PyResult<fc::SpatialPiecewiseKrigingForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

namespace {

// Both Signatures are built from the class docs, and convert_kriging_options looks up the same ten
// names in each. The two docs must therefore spell those names identically.
constexpr Signature kKrigingInit = KrigingForecasterClass::doc;
constexpr Signature kSpatialInit = SpatialPiecewiseKrigingForecasterClass::doc;

using CoordinateTuple = std::tuple<std::string, double, double>;

// Later tuples of one series replace earlier ones.
fc::SeriesCoordinates coordinate_map(std::vector<CoordinateTuple>&& items) {
  // Starts empty. An empty coordinates list gives an empty map, and the native constructor decides
  // whether to accept it.
  fc::SeriesCoordinates out;
  // insert_or_assign overwrites a repeated id. Example: ("a", 0, 0) then ("a", 1, 2) leaves a at
  // (1, 2). The ids are moved out of items, which is why the items are taken as an rvalue.
  for (auto& [id, x, y] : items) out.insert_or_assign(std::move(id), std::pair(x, y));
  return out;
}

// The ten kriging options as converted, at the same names in both
// signatures; read into a configuration only after every argument converted.
struct KrigingOptionValues {
  // These zero starting values are never read, because convert_kriging_options overwrites every
  // field before parse runs.
  double range = 0.0, nugget = 0.0, sill = 0.0;
  std::string variogram_model, drift;
  double angle = 0.0, scaling = 0.0;
  std::optional<std::uint64_t> max_neighbors;
  std::uint64_t min_neighbors = 0;
  std::optional<double> max_distance;

  // Passes the fields in parse_kriging_options' order (variogram and drift first), not in
  // signature order. The value checks happen there, so the first value error may come from a later
  // argument than the first one written.
  PyResult<spatial::kriging::KrigingConfig> parse() const {
    return parse_kriging_options(variogram_model, drift, range, nugget, sill, angle, scaling, max_neighbors,
                                 min_neighbors, max_distance);
  }
};

// Templated on a Signature reference so both constructors share one conversion. The ten options
// convert in the order they appear in both signatures.
template <const Signature& S>
PyResult<KrigingOptionValues> convert_kriging_options(Args& a) {
  KrigingOptionValues v;
  OSTREL_TRY(v.range, a.get<double>(S["range"]));
  OSTREL_TRY(v.nugget, a.get<double>(S["nugget"]));
  OSTREL_TRY(v.sill, a.get<double>(S["sill"]));
  OSTREL_TRY(v.variogram_model, a.get<std::string>(S["variogram_model"]));
  OSTREL_TRY(v.drift, a.get<std::string>(S["drift"]));
  OSTREL_TRY(v.angle, a.get<double>(S["anisotropy_angle_degrees"]));
  OSTREL_TRY(v.scaling, a.get<double>(S["anisotropy_scaling"]));
  // None leaves max_neighbors empty. Per the doc, this means every other series enters each system
  // and predict costs O(n^4).
  OSTREL_TRY(v.max_neighbors, a.get<std::optional<std::uint64_t>>(S["max_neighbors"]));
  OSTREL_TRY(v.min_neighbors, a.get<std::uint64_t>(S["min_neighbors"]));
  OSTREL_TRY(v.max_distance, a.get<std::optional<double>>(S["max_distance"]));
  return v;
}

// The kriging constructors report their refusals as the core's refused
// input ("invalid input: " and the message), as every other native failure
// of these classes is shown.
boosting::CoreError as_invalid_input(boosting::CoreError e) {
  // Only InvalidArgument is rewritten to InvalidInput. Every other kind, and the message, pass
  // through unchanged, so only the wording of the Python error differs.
  if (e.kind == boosting::CoreError::Kind::InvalidArgument) e.kind = boosting::CoreError::Kind::InvalidInput;
  return e;
}

PyResult<fc::SpatialPiecewiseKrigingMode> parse_mode(std::string_view text) {
  // Matching is done on the normalized word, so forms that normalize_option_word maps to the same
  // word all select one mode.
  const std::string word = normalize_option_word(text);
  // Each of the first two modes has a long name and a short alias. Example: "residual" and
  // "residual_kriging" both give ResidualKriging.
  if (word == "kriged_regressors" || word == "regressors") return fc::SpatialPiecewiseKrigingMode::KrigedRegressors;
  if (word == "residual_kriging" || word == "residual") return fc::SpatialPiecewiseKrigingMode::ResidualKriging;
  if (word == "hybrid") return fc::SpatialPiecewiseKrigingMode::Hybrid;
  // The error quotes the normalized word, not the text the caller passed.
  return fail(value_error(
      fmt::format("unsupported spatial piecewise kriging mode {}; expected kriged_regressors, residual_kriging, or hybrid",
                  boosting::quoted_text(word))));
}

}  // namespace

PyResult<fc::KrigingForecaster> KrigingForecasterClass::construct(Args& a) {
  constexpr const Signature& S = kKrigingInit;
  // All twelve arguments convert, in signature order, before anything is read.
  OSTREL_TRY(auto coordinates, a.get<std::vector<CoordinateTuple>>(S["coordinates"]));
  // The kriging options sit between coordinates and backend in the signature, and they convert in
  // that same place.
  OSTREL_TRY(auto options, convert_kriging_options<kKrigingInit>(a));
  OSTREL_TRY(auto backend, a.get<std::string>(S["backend"]));
  // Coordinates are mapped only after backend has converted, so mapping never runs for a call that
  // fails to convert.
  auto map = coordinate_map(std::move(coordinates));
  // A kriging option that fails parse_kriging_options is returned before the native constructor
  // runs.
  OSTREL_TRY(auto config, options.parse());
  auto model = fc::new_kriging_forecaster(std::move(map), config, backend);
  // Native refusals go through as_invalid_input before they become a Python error.
  if (!model) return fail(to_py_error(as_invalid_input(std::move(model).error())));
  return *std::move(model);
}

PyResult<fc::SpatialPiecewiseKrigingForecaster> SpatialPiecewiseKrigingForecasterClass::construct(Args& a) {
  constexpr const Signature& S = kSpatialInit;
  OSTREL_TRY(auto coordinates, a.get<std::vector<CoordinateTuple>>(S["coordinates"]));
  OSTREL_TRY(auto mode_word, a.get<std::string>(S["mode"]));
  OSTREL_TRY(auto spatial_regressors, a.get<std::optional<std::vector<std::string>>>(S["spatial_regressors"]));
  OSTREL_TRY(auto options, convert_kriging_options<kSpatialInit>(a));
  OSTREL_TRY(double residual_shrinkage, a.get<double>(S["residual_shrinkage"]));
  OSTREL_TRY(bool allow_fallback, a.get<bool>(S["allow_neighbor_fallback"]));
  OSTREL_TRY(auto piecewise_json, a.get<std::optional<std::string>>(S["piecewise_config_json"]));
  OSTREL_TRY(auto backend, a.get<std::string>(S["backend"]));

  // Starts from a default-constructed config. piecewise_config keeps its default unless a
  // piecewise text is given.
  fc::SpatialPiecewiseKrigingConfig config;
  config.coordinates = coordinate_map(std::move(coordinates));
  OSTREL_TRY(config.kriging_config, options.parse());
  // Loads the text as a full piecewise artifact but keeps only base.config. Any fitted state in it
  // is dropped when base goes out of scope.
  if (piecewise_json) {
    OSTREL_TRY(auto base, fc::load_piecewise_linear_seasonal_artifact(*piecewise_json));
    config.piecewise_config = std::move(base.config);
  }
  // Mode is parsed after the kriging options and the piecewise text. With both a bad option and a
  // bad mode, the option's error is the one reported.
  OSTREL_TRY(config.mode, parse_mode(mode_word));
  // None for spatial_regressors becomes an empty list. Which modes need regressors is checked by
  // the native constructor.
  config.spatial_regressors = std::move(spatial_regressors).value_or(std::vector<std::string>{});
  config.residual_shrinkage = residual_shrinkage;
  config.allow_neighbor_fallback = allow_fallback;
  auto model = fc::new_spatial_piecewise_kriging_forecaster(std::move(config), backend);
  if (!model) return fail(to_py_error(as_invalid_input(std::move(model).error())));
  return *std::move(model);
}

std::span<const MemberDef> KrigingForecasterClass::members() {
  static const auto m = member_list(forecaster_methods<KrigingForecasterClass>());
  return m;
}

std::span<const MemberDef> SpatialPiecewiseKrigingForecasterClass::members() {
  static const auto m = member_list(forecaster_methods<SpatialPiecewiseKrigingForecasterClass>());
  return m;
}

}  // namespace ostrel::py::forecast_bindings

// Registers both kriging classes under their Python names.
OSTREL_PY_EXPORT_CLASS(KrigingForecaster, ::ostrel::py::forecast_bindings::KrigingForecasterClass)
OSTREL_PY_EXPORT_CLASS(SpatialPiecewiseKrigingForecaster,
                       ::ostrel::py::forecast_bindings::SpatialPiecewiseKrigingForecasterClass)
