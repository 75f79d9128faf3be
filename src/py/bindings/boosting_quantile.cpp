// QuantileRegressorSet: one boosted quantile regressor per level, fitted on
// the same array input, predicted together as rows x levels; persisted as
// JSON text (dumps / loads).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/io/artifact_json.hpp"
#include "py/bindings/boosting_common.hpp"
#include "boosting/booster/regressor.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
namespace boosting = ostrel::boosting;

// Holds each instance's state. The configuration and options are set at construction, and the
// fitted set stays empty until fit or loads fills it.
struct QuantileSetState {
  std::optional<std::uint64_t> n_threads;
  boosting::TrainingConfig config;
  std::vector<double> quantiles;
  // The same "cpu" default is used when a loaded payload records no backend.
  std::string backend = "cpu";
  // Each method that needs a model checks this first and raises the not-fitted error when it is
  // empty.
  std::optional<boosting::QuantileRegressorSet> fitted;
};

constexpr const char* kNotFitted = "QuantileRegressorSet is not fitted";

struct QuantileSet : PyClass<QuantileSet, QuantileSetState> {
  static constexpr const char* name = "QuantileRegressorSet";
  static constexpr const char* doc =
      "QuantileRegressorSet(quantiles, n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, "
      "min_gain=1e-8, splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
      "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
      "fuzzy_kernel=\"linear\", n_threads=None, monotonic_constraints=None, backend=\"cpu\")\n--\n\n";
  static PyResult<QuantileSetState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Reads the 17 positional arguments in the order of the doc signature, indexes 0 to 16. It
// validates the thread count and the numeric parameters, then parses the names into library enums.
// Any failing step returns its error before the state is returned.
PyResult<QuantileSetState> QuantileSet::construct(Args& a) {
  QuantileSetState s;
  auto& c = s.config;
  OSTREL_TRY(s.quantiles, a.get<std::vector<double>>(0));
  OSTREL_TRY(c.n_estimators, a.get<std::uint64_t>(1));
  OSTREL_TRY(c.learning_rate, a.get<double>(2));
  OSTREL_TRY(c.max_depth, a.get<std::uint64_t>(3));
  OSTREL_TRY(c.min_samples_leaf, a.get<std::uint64_t>(4));
  OSTREL_TRY(c.min_gain, a.get<double>(5));
  OSTREL_TRY(auto splitters, a.get<std::optional<std::vector<std::string>>>(6));
  OSTREL_TRY(auto leaf, a.get<std::string>(7));
  OSTREL_TRY(auto linear, a.get<std::optional<std::vector<std::uint64_t>>>(8));
  OSTREL_TRY(c.linear_lambda_l2, a.get<double>(9));
  OSTREL_TRY(c.constant_lambda_l2, a.get<double>(10));
  OSTREL_TRY(c.fuzzy, a.get<bool>(11));
  OSTREL_TRY(c.fuzzy_bandwidth, a.get<double>(12));
  OSTREL_TRY(auto kernel, a.get<std::string>(13));
  OSTREL_TRY(s.n_threads, a.get<std::optional<std::uint64_t>>(14));
  OSTREL_TRY(auto monotonic, a.get<std::optional<std::vector<std::int8_t>>>(15));
  OSTREL_TRY(s.backend, a.get<std::string>(16));

  OSTREL_TRY_VOID(check_n_threads(s.n_threads));
  // The last three arguments are fixed constants and are not taken from the constructor.
  OSTREL_TRY_VOID(checked(boosting::validate_booster_params(c.n_estimators, c.min_samples_leaf, c.learning_rate,
                                                        c.min_gain, c.linear_lambda_l2, c.constant_lambda_l2,
                                                        c.fuzzy_bandwidth, 0.5, 1.0, 1.0)));
  // With no splitters given, the library's default splitter names are parsed instead.
  const auto names = splitters ? std::move(*splitters) : boosting::default_splitter_names();
  OSTREL_TRY(c.splitters, checked(boosting::parse_splitters(names)));
  OSTREL_TRY(c.leaf_predictor, checked(boosting::parse_leaf_predictor(leaf)));
  // With no linear-leaf features given, the list is left empty.
  c.linear_leaf_features = linear ? std::move(*linear) : std::vector<std::uint64_t>();
  OSTREL_TRY(c.fuzzy_kernel, checked(boosting::parse_fuzzy_kernel(kernel)));
  // The shared config carries a quantile loss at level 0.5. The actual levels reach the fit
  // separately as the quantiles list.
  c.loss = boosting::QuantileLossConfig{0.5};
  c.monotonic_constraints = monotonic ? std::move(*monotonic) : std::vector<std::int8_t>();
  // No constructor argument sets interaction constraints or the graph options, so they are cleared
  // whatever TrainingConfig starts with.
  c.interaction_constraints.clear();
  c.graph_split_regularization.reset();
  c.graph_leaf_smoothing.reset();
  return s;
}

// Converts a 2-D float array into a DenseMatrix, leaving all three optional arguments of
// matrix_from_array empty.
PyResult<boosting::DenseMatrix> array_matrix(ArrayF64x2 x) {
  OSTREL_TRY(auto in, array_input(std::move(x)));
  return matrix_from_array(in, std::nullopt, std::nullopt, std::nullopt);
}

// Converts x, y and the optional weights before any fitting. An array conversion error returns
// early and leaves the state untouched.
PyResult<Ref> fit(QuantileSetState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(1));
  OSTREL_TRY(auto w, a.get<std::optional<ArrayF64x1>>(2));
  OSTREL_TRY(auto matrix, array_matrix(std::move(x)));
  OSTREL_TRY(auto yv, vector_from_array("y", std::move(y)));
  std::optional<std::vector<double>> wv;
  if (w) {
    OSTREL_TRY(auto v, vector_from_array("sample_weight", std::move(*w)));
    wv = std::move(v);
  }
  // The lambda works on local copies of the quantiles, config and backend rather than reading the
  // instance state while the fit runs.
  const auto quantiles = s.quantiles;
  const auto config = s.config;
  const auto backend = s.backend;
  // The lambda captures by reference, so matrix, yv and wv must stay alive until it returns, which
  // they do as locals of this function.
  auto fitted = run_in_pool_without_lock(s.n_threads, [&] {
    std::optional<std::span<const double>> ws;
    if (wv) ws = std::span<const double>(*wv);
    return boosting::fit_quantile_regressor_set(matrix, yv, ws, config, quantiles, backend);
  });
  // On failure the earlier fitted set, if any, stays in place.
  if (!fitted) return fail(core_error_to_py(fitted.error()));
  s.fitted = std::move(*fitted);
  return none();
}

PyResult<Ref> predict_quantiles(const QuantileSetState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(0));
  // The fitted check comes before the array conversion, so an unfitted set fails with the
  // not-fitted error whatever x holds.
  if (!s.fitted) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto matrix, array_matrix(std::move(x)));
  // The set's row loops run on the process-wide pool, not a per-object one.
  auto p = release_gil([&] { return as_core(boosting::predict_quantiles(*s.fitted, matrix)); });
  if (!p) return fail(core_error_to_py(p.error()));
  // The flat result is shaped as rows by levels, using the fitted set's own level count.
  return matrix_to_array(std::move(*p), matrix.rows(), s.fitted->quantiles.size());
}

PyResult<Ref> dumps(const QuantileSetState& s) {
  if (!s.fitted) return fail(runtime_error(kNotFitted));
  auto text = boosting::serialize_quantile_regressor_set_json(*s.fitted);
  // A serialization failure is raised as a ValueError carrying the error's message.
  if (!text) return fail(value_error(text.error().message));
  return to_py(*text);
}

// Builds a new instance from JSON text. Every model is checked for structure before the instance
// exists, so a bad payload fails without creating an object.
PyResult<Ref> loads(Args& a) {
  OSTREL_TRY(auto payload, a.get<std::string>(0));
  auto set = boosting::deserialize_quantile_regressor_set_text(payload);
  if (!set) return fail(value_error(set.error().display()));
  // A loaded model is checked before any prediction indexes with its numbers.
  for (const auto& model : set->models)
    if (auto ok = boosting::check_model_structure(model); !ok) return fail(core_error_to_py(ok.error()));
  QuantileSetState s;
  // The training config is reset to defaults, so only the quantiles and the backend come from the
  // payload.
  s.config = boosting::default_training_config();
  s.quantiles = set->quantiles;
  // Uses the backend recorded in the payload, or "cpu" when none is recorded.
  s.backend = set->backend ? set->backend->selected : "cpu";
  s.fitted = std::move(*set);
  return QuantileSet::create_instance(std::move(s));
}

// Returns the backend that was requested at construction or set by loads.
PyResult<Ref> get_backend(const QuantileSetState& s) { return to_py(s.backend); }
// Prefers the backend that the fitted set recorded, and falls back to the requested one.
PyResult<Ref> get_selected_backend(const QuantileSetState& s) {
  if (s.fitted && s.fitted->backend) return to_py(s.fitted->backend->selected);
  return to_py(s.backend);
}
PyResult<Ref> get_is_fitted(const QuantileSetState& s) { return to_py(s.fitted.has_value()); }

// The table is a function-local static, built once and returned as a span on every call.
std::span<const MemberDef> QuantileSet::members() {
  using Q = QuantileSet;
  static const MemberDef m[] = {
      method<Q, &fit>("fit", "fit($self, x, y, sample_weight=None)\n--\n\n"),
      method<Q, &predict_quantiles>("predict_quantiles", "predict_quantiles($self, x)\n--\n\n"),
      noargs_method<Q, &dumps>("dumps", "dumps($self)\n--\n\n"),
      staticmethod<&loads>("loads", "loads(payload)\n--\n\n"),
      property<Q, &get_backend>("backend"),
      property<Q, &get_selected_backend>("selected_backend"),
      property<Q, &get_is_fitted>("is_fitted"),
  };
  return m;
}

}  // namespace

// Exposes the class to Python under the name QuantileRegressorSet.
OSTREL_PY_EXPORT_CLASS(QuantileRegressorSet, QuantileSet)
