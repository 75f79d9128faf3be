// The four Kalman forecaster classes on the shared forecaster shape: the
// local linear trend and local level models with fixed variances, and the
// two searches that pick the variances from grids on held-out rows (their
// fits run without the interpreter lock in the runtime's pool, in fixed
// blocks, so the selection does not depend on the number of threads).
#include <optional>
#include <span>
#include <vector>

#include "forecast/kalman/kalman.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/forecast/statistical_classes.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// Binds the fixed-variance local level model. It takes two variances where the local linear trend
// class takes three, because it has no trend term.
struct LocalLevelKalmanForecasterClass : PyClass<LocalLevelKalmanForecasterClass, fc::LocalLevelKalmanForecaster> {
  static constexpr const char* name = "LocalLevelKalmanForecaster";
  static constexpr const char* doc =
      "LocalLevelKalmanForecaster(level_process_variance=0.05, observation_variance=1.0)\n--\n\n"
      "A local level Kalman filter per series with fixed variances; forecasts are the final level.";
  static PyResult<fc::LocalLevelKalmanForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Binds the searching local linear trend model. Each of its four arguments may be None, and the
// grids fall back to the defaults through grid_or.
struct AutoKalmanForecasterClass : PyClass<AutoKalmanForecasterClass, fc::AutoKalmanForecaster> {
  static constexpr const char* name = "AutoKalmanForecaster";
  static constexpr const char* doc =
      "AutoKalmanForecaster(level_process_variance_grid=None, trend_process_variance_grid=None, "
      "observation_variance_grid=None, validation_window=None)\n--\n\n"
      "The local linear trend model with its variances chosen from the three grids by held-out\n"
      "negative log-likelihood over all series, then refitted on the whole history. Omitted grids:\n"
      "level [0.001, 0.01, 0.05, 0.1], trend [0.0001, 0.001, 0.005, 0.01], observation\n"
      "[0.1, 0.5, 1.0, 2.0]; an empty grid is refused.";
  static PyResult<fc::AutoKalmanForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Binds the searching local level model: two grids and the validation window, with no trend grid.
struct AutoLocalLevelKalmanForecasterClass
    : PyClass<AutoLocalLevelKalmanForecasterClass, fc::AutoLocalLevelKalmanForecaster> {
  static constexpr const char* name = "AutoLocalLevelKalmanForecaster";
  static constexpr const char* doc =
      "AutoLocalLevelKalmanForecaster(level_process_variance_grid=None, observation_variance_grid=None, "
      "validation_window=None)\n--\n\n"
      "The local level model with its variances chosen from the two grids as AutoKalmanForecaster\n"
      "does. Omitted grids: level [0.001, 0.01, 0.05, 0.1], observation [0.1, 0.5, 1.0, 2.0].";
  static PyResult<fc::AutoLocalLevelKalmanForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The names that KalmanForecasterClass::construct looks up come from KalmanForecasterClass::doc,
// so they must match the parameter names written there.
constexpr Signature kKalmanInit = KalmanForecasterClass::doc;
constexpr Signature kLocalLevelInit = LocalLevelKalmanForecasterClass::doc;
constexpr Signature kAutoKalmanInit = AutoKalmanForecasterClass::doc;
constexpr Signature kAutoLocalLevelInit = AutoLocalLevelKalmanForecasterClass::doc;

// A grid argument: None (or nothing) takes the default once every argument
// has converted; an empty sequence stays empty for the native check.
std::span<const double> grid_or(const std::optional<FloatList>& grid, const std::vector<double>& fallback) {
  // None gives a span over the default vector. A given sequence gives a span over the FloatList's
  // own storage, so the optional must stay alive while the span is used. Both callers pass the
  // span straight into the native constructor while their locals are in scope. Example: None for
  // the level grid gives the 4 default values. An empty list gives an empty span, which reaches
  // the native check instead of being replaced by the defaults.
  return grid ? grid->values() : std::span<const double>(fallback);
}

}  // namespace

// Converts the level, trend and observation variances in signature order. Each OSTREL_TRY returns
// the first conversion error.
PyResult<fc::KalmanForecaster> KalmanForecasterClass::construct(Args& a) {
  OSTREL_TRY(double level, a.get<double>(kKalmanInit["level_process_variance"]));
  OSTREL_TRY(double trend, a.get<double>(kKalmanInit["trend_process_variance"]));
  OSTREL_TRY(double observation, a.get<double>(kKalmanInit["observation_variance"]));
  // new_kalman_forecaster yields an unfitted filter, not the forecaster class. This lambda wraps a
  // success in fc::KalmanForecaster and passes an error on unchanged, so OSTREL_TRY has a single
  // CoreResult to unwrap.
  auto checked = [&]() -> fc::CoreResult<fc::KalmanForecaster> {
    auto unfitted = fc::kalman::new_kalman_forecaster(level, trend, observation);
    // Moves the native error into the lambda's own result type. The refusal message is kept as the
    // core wrote it.
    if (!unfitted) return std::unexpected(std::move(unfitted.error()));
    return fc::KalmanForecaster(*unfitted);
  };
  OSTREL_TRY(auto model, checked());
  return model;
}

PyResult<fc::LocalLevelKalmanForecaster> LocalLevelKalmanForecasterClass::construct(Args& a) {
  OSTREL_TRY(double level, a.get<double>(kLocalLevelInit["level_process_variance"]));
  OSTREL_TRY(double observation, a.get<double>(kLocalLevelInit["observation_variance"]));
  // Invalid variances are refused by fc::new_local_level_kalman_forecaster, not here.
  OSTREL_TRY(auto model, fc::new_local_level_kalman_forecaster(level, observation));
  return model;
}

PyResult<fc::AutoKalmanForecaster> AutoKalmanForecasterClass::construct(Args& a) {
  // Each grid converts to an optional FloatList, and None gives nullopt. Conversion errors are
  // reported in signature order.
  OSTREL_TRY(auto level, a.get<std::optional<FloatList>>(kAutoKalmanInit["level_process_variance_grid"]));
  OSTREL_TRY(auto trend, a.get<std::optional<FloatList>>(kAutoKalmanInit["trend_process_variance_grid"]));
  OSTREL_TRY(auto observation, a.get<std::optional<FloatList>>(kAutoKalmanInit["observation_variance_grid"]));
  // validation_window is passed on still optional. What an absent window means is decided by the
  // native constructor.
  OSTREL_TRY(auto window, a.get<std::optional<std::uint64_t>>(kAutoKalmanInit["validation_window"]));
  // The defaults are chosen only after all four arguments have converted. The spans point either
  // at the locals above or at the fc:: default vectors, and both live through this call.
  OSTREL_TRY(auto model, fc::new_auto_kalman_forecaster(grid_or(level, fc::kDefaultLevelProcessVarianceGrid),
                                                        grid_or(trend, fc::kDefaultTrendProcessVarianceGrid),
                                                        grid_or(observation, fc::kDefaultObservationVarianceGrid),
                                                        window));
  // Returns the forecaster built from the chosen grids. An empty grid has already been refused by
  // the native constructor and returned as the error.
  return model;
}

PyResult<fc::AutoLocalLevelKalmanForecaster> AutoLocalLevelKalmanForecasterClass::construct(Args& a) {
  OSTREL_TRY(auto level, a.get<std::optional<FloatList>>(kAutoLocalLevelInit["level_process_variance_grid"]));
  OSTREL_TRY(auto observation, a.get<std::optional<FloatList>>(kAutoLocalLevelInit["observation_variance_grid"]));
  OSTREL_TRY(auto window, a.get<std::optional<std::uint64_t>>(kAutoLocalLevelInit["validation_window"]));
  OSTREL_TRY(auto model, fc::new_auto_local_level_kalman_forecaster(
                             grid_or(level, fc::kDefaultLevelProcessVarianceGrid),
                             grid_or(observation, fc::kDefaultObservationVarianceGrid), window));
  // Returns the built forecaster. It uses the same level and observation default grids as
  // AutoKalmanForecaster.
  return model;
}

std::span<const MemberDef> KalmanForecasterClass::members() {
  // All four Kalman classes share forecaster_methods, built once per class in a function-local
  // static.
  static const auto m = forecaster_methods<KalmanForecasterClass>();
  return m;
}

std::span<const MemberDef> LocalLevelKalmanForecasterClass::members() {
  static const auto m = forecaster_methods<LocalLevelKalmanForecasterClass>();
  return m;
}

std::span<const MemberDef> AutoKalmanForecasterClass::members() {
  static const auto m = forecaster_methods<AutoKalmanForecasterClass>();
  return m;
}

std::span<const MemberDef> AutoLocalLevelKalmanForecasterClass::members() {
  static const auto m = forecaster_methods<AutoLocalLevelKalmanForecasterClass>();
  return m;
}

}  // namespace ostrel::py::forecast_bindings

// Registers the Kalman classes under their Python names, including KalmanForecaster, whose
// construct and members are defined in this source.
OSTREL_PY_EXPORT_CLASS(KalmanForecaster, ::ostrel::py::forecast_bindings::KalmanForecasterClass)
OSTREL_PY_EXPORT_CLASS(LocalLevelKalmanForecaster, ::ostrel::py::forecast_bindings::LocalLevelKalmanForecasterClass)
OSTREL_PY_EXPORT_CLASS(AutoKalmanForecaster, ::ostrel::py::forecast_bindings::AutoKalmanForecasterClass)
OSTREL_PY_EXPORT_CLASS(AutoLocalLevelKalmanForecaster,
                       ::ostrel::py::forecast_bindings::AutoLocalLevelKalmanForecasterClass)
