// OstrelDirectForecaster and RectifiedRecursiveForecaster: one family with
// one constructor and four methods, differing only in the core forecaster.
// The native forecaster keeps its fit horizon (the constructor's, then that
// of the last successful refit_horizon), so fit and an ensemble's refit of a
// copy both train that many steps.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boosting/params/booster_params.hpp"
#include "py/bindings/forecast/lag_classes.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// Both classes share the signature; the parameter indices are the same.
constexpr Signature kDirectInit = OstrelDirectForecasterClass::doc;
constexpr Signature kRefitDoc = "refit_horizon($self, frame, horizon)\n--\n\n";

struct DirectArguments {
  std::uint64_t fit_horizon = 1;
  forecast::LagFeatureConfig lag;
  boosting::TrainingConfig training;
  std::string backend;
};

// Arguments in parameter order; a fit horizon of 0 is refused before any
// other check. The booster values are range-checked here, as the lag
// classes do, so that a NaN learning rate never reaches the booster.
PyResult<DirectArguments> read_direct_arguments(Args& a) {
  DirectArguments d;
  OSTREL_TRY(d.fit_horizon, a.get<std::uint64_t>(kDirectInit["fit_horizon"]));
  OSTREL_TRY(auto lags, a.get<std::optional<std::vector<std::uint64_t>>>(kDirectInit["lags"]));
  OSTREL_TRY(auto windows, a.get<std::optional<std::vector<std::uint64_t>>>(kDirectInit["rolling_windows"]));
  OSTREL_TRY(auto n_estimators, a.get<std::optional<std::uint64_t>>(kDirectInit["n_estimators"]));
  OSTREL_TRY(auto learning_rate, a.get<std::optional<double>>(kDirectInit["learning_rate"]));
  OSTREL_TRY(auto max_depth, a.get<std::optional<std::uint64_t>>(kDirectInit["max_depth"]));
  OSTREL_TRY(auto min_samples_leaf, a.get<std::optional<std::uint64_t>>(kDirectInit["min_samples_leaf"]));
  OSTREL_TRY(d.backend, a.get<std::string>(kDirectInit["backend"]));
  if (d.fit_horizon == 0) return fail(value_error("fit_horizon must be positive"));
  d.lag.lags = lags ? std::move(*lags) : std::vector<std::uint64_t>{1};
  d.lag.rolling_mean_windows = windows ? std::move(*windows) : std::vector<std::uint64_t>{};
  d.training = boosting::default_training_config();
  if (n_estimators) d.training.n_estimators = *n_estimators;
  if (learning_rate) d.training.learning_rate = *learning_rate;
  if (max_depth) d.training.max_depth = *max_depth;
  if (min_samples_leaf) d.training.min_samples_leaf = *min_samples_leaf;
  const auto& t = d.training;
  OSTREL_TRY_VOID(boosting::validate_booster_params(t.n_estimators, t.min_samples_leaf, t.learning_rate, t.min_gain,
                                                    1.0, 0.0, 0.0, 0.5, 1.0, 1.0));
  return d;
}

// What differs between the two classes.
struct DirectKind {
  using State = fc::OstrelDirectForecaster;
  static auto make(DirectArguments&& d) {
    return fc::new_direct_forecaster(std::move(d.lag), std::move(d.training), std::string_view(d.backend),
                                     d.fit_horizon);
  }
  static auto fit(State& s, const fc::ForecastFrame& f, std::uint64_t h) { return fc::fit_direct_forecaster(s, f, h); }
};
struct RectifiedKind {
  using State = fc::RectifiedRecursiveForecaster;
  static auto make(DirectArguments&& d) {
    return fc::new_rectified_recursive_forecaster(std::move(d.lag), std::move(d.training),
                                                  std::string_view(d.backend), d.fit_horizon);
  }
  static auto fit(State& s, const fc::ForecastFrame& f, std::uint64_t h) {
    return fc::fit_rectified_recursive_forecaster(s, f, h);
  }
};

// Fits `horizon` steps; the core keeps it as the fit horizon only on success.
template <class K>
PyResult<Ref> refit_horizon(typename K::State& s, Args& a) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kRefitDoc["frame"]), "frame"));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kRefitDoc["horizon"]));
  OSTREL_TRY_VOID(run_pooled([&] { return K::fit(s, *frame, horizon); }));
  return none();
}

template <class C, class K>
std::span<const MemberDef> direct_members() {
  static const auto m = member_list(forecaster_methods<C>(), method<C, &refit_horizon<K>>("refit_horizon", kRefitDoc.doc));
  return m;
}

}  // namespace

PyResult<fc::OstrelDirectForecaster> OstrelDirectForecasterClass::construct(Args& a) {
  OSTREL_TRY(auto d, read_direct_arguments(a));
  OSTREL_TRY(auto model, DirectKind::make(std::move(d)));
  return model;
}

PyResult<fc::RectifiedRecursiveForecaster> RectifiedRecursiveForecasterClass::construct(Args& a) {
  OSTREL_TRY(auto d, read_direct_arguments(a));
  OSTREL_TRY(auto model, RectifiedKind::make(std::move(d)));
  return model;
}

std::span<const MemberDef> OstrelDirectForecasterClass::members() {
  return direct_members<OstrelDirectForecasterClass, DirectKind>();
}

std::span<const MemberDef> RectifiedRecursiveForecasterClass::members() {
  return direct_members<RectifiedRecursiveForecasterClass, RectifiedKind>();
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(OstrelDirectForecaster, ::ostrel::py::forecast_bindings::OstrelDirectForecasterClass)
OSTREL_PY_EXPORT_CLASS(RectifiedRecursiveForecaster,
                       ::ostrel::py::forecast_bindings::RectifiedRecursiveForecasterClass)
