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
#include "py/bindings/boosting/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::boosting_bindings;
namespace boosting = ostrel::boosting;

// `config` is built once, by the constructor, and again by loads. `fitted` stays empty until fit
// or loads succeeds. `n_threads` sizes only the fit's pool. `quantiles` and `backend` are the
// values the next fit uses.
struct QuantileSetState {
  std::optional<std::uint64_t> n_threads;
  boosting::TrainingConfig config;
  std::vector<double> quantiles;
  std::string backend = "cpu";
  std::optional<boosting::QuantileRegressorSet> fitted;
};

// The constructor's arguments as given, before they become the configuration.
struct QuantileSetArguments {
  // The levels as the caller passed them. They are passed to the set's fit call as given.
  std::vector<double> quantiles;
  BoosterArguments args;
  std::optional<std::uint64_t> n_threads;
  std::vector<std::int8_t> monotonic_constraints;
  std::string backend = "cpu";
};
using Q = QuantileSetArguments;

// The RuntimeError text raised by predict_quantiles and dumps when no set has been fitted or
// loaded.
constexpr const char* kNotFitted = "QuantileRegressorSet is not fitted";

struct QuantileSet : PyClass<QuantileSet, QuantileSetState> {
  static constexpr const char* name = "QuantileRegressorSet";
  static constexpr const char* doc =
      "QuantileRegressorSet(quantiles, n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, "
      "min_gain=1e-8, splitters=None, leaf_predictor=\"constant\", linear_leaf_features=None, "
      "l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, "
      "fuzzy_kernel=\"linear\", n_threads=None, monotonic_constraints=None, backend=\"cpu\")\n--\n\n";
  static PyResult<QuantileSetState> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

// Row order must follow the docstring's parameter order, and OSTREL_PY_CHECK_PARAMETERS below
// checks the two against each other. The order is: quantiles, the shared tree size and leaf rows,
// n_threads (checked before every other constructor check), then monotonic_constraints and
// backend. There are no graph rows, because this class takes no graph parameters.
constexpr auto kParams = parameter_table<QuantileSetArguments>(std::tuple_cat(
    std::tuple(row<&Q::quantiles>("quantiles")), tree_size_rows<&Q::args>(), leaf_rows<&Q::args>(),
    std::tuple(checked_row<&check_n_threads, &Q::n_threads>("n_threads"),
               row<&Q::monotonic_constraints>("monotonic_constraints"), row<&Q::backend>("backend"))));
OSTREL_PY_CHECK_PARAMETERS(kParams, QuantileSet::doc);
std::span<const char* const> QuantileSet::parameter_names() { return kParams.parameter_names(); }

// The arguments are read into QuantileSetArguments and validated with the default loss values,
// since the set takes no loss parameters. Then each one is copied into the TrainingConfig field
// the engine reads. Parsing the splitters, leaf predictor or fuzzy kernel text can fail, and any
// failure leaves no state behind.
PyResult<QuantileSetState> QuantileSet::construct(Args& a) {
  QuantileSetArguments in;
  OSTREL_TRY_VOID(read_parameters(kParams, a, in));
  OSTREL_TRY_VOID(validate_booster(in.args));
  const auto& g = in.args;
  QuantileSetState s;
  auto& c = s.config;
  c.n_estimators = g.n_estimators;
  c.learning_rate = g.learning_rate;
  c.max_depth = g.max_depth;
  c.min_samples_leaf = g.min_samples_leaf;
  c.min_gain = g.min_gain;
  OSTREL_TRY(c.splitters, boosting::parse_splitters(g.splitters));
  OSTREL_TRY(c.leaf_predictor, boosting::parse_leaf_predictor(g.leaf_predictor));
  c.linear_leaf_features = g.linear_leaf_features;
  c.linear_lambda_l2 = g.l2_regularization;
  c.constant_lambda_l2 = g.constant_l2_regularization;
  c.fuzzy = g.fuzzy;
  c.fuzzy_bandwidth = g.fuzzy_bandwidth;
  OSTREL_TRY(c.fuzzy_kernel, boosting::parse_fuzzy_kernel(g.fuzzy_kernel));
  // The loss holds a quantile of 0.5 in the stored configuration. The levels themselves reach the
  // fit separately, as `quantiles`.
  c.loss = boosting::QuantileLossConfig{0.5};
  c.monotonic_constraints = std::move(in.monotonic_constraints);
  // The set exposes no interaction or graph parameters, so these are emptied explicitly.
  c.interaction_constraints.clear();
  c.graph_split_regularization.reset();
  c.graph_leaf_smoothing.reset();
  s.n_threads = in.n_threads;
  s.quantiles = std::move(in.quantiles);
  s.backend = std::move(in.backend);
  return s;
}

// A plain dense matrix: no sparse offsets or ids and no feature schema, because neither fit nor
// predict_quantiles accepts them.
PyResult<boosting::DenseMatrix> array_matrix(ArrayF64x2 x) {
  OSTREL_TRY(auto in, array_input(std::move(x)));
  return matrix_from_array(in, std::nullopt, std::nullopt, std::nullopt);
}

constexpr Signature kFit = "fit($self, x, y, sample_weight=None)\n--\n\n";
constexpr Signature kPredictQuantiles = "predict_quantiles($self, x)\n--\n\n";
constexpr Signature kLoads = "loads(payload)\n--\n\n";

// kFit has no sparse or schema parameters, so the array reader finds no slot for them. Quantiles,
// config and backend are copied into locals before the lock is released, so the job reads no
// object state. `s.fitted` is replaced only after the fit succeeds; a failed fit keeps the
// previous set.
PyResult<Ref> fit(QuantileSetState& s, Args& a) {
  OSTREL_TRY(auto in, fit_inputs_from_arrays<kFit>(a));
  const auto quantiles = s.quantiles;
  const auto config = s.config;
  const auto backend = s.backend;
  OSTREL_TRY(auto fitted, run_in_pool_without_lock(s.n_threads, [&] {
               return boosting::fit_quantile_regressor_set(in.x, in.y, in.weights(), config, quantiles, backend);
             }));
  s.fitted = std::move(fitted);
  return none();
}

// x is converted before the fitted check, so a wrong argument type is reported even on an unfitted
// set.
PyResult<Ref> predict_quantiles(const QuantileSetState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<ArrayF64x2>(kPredictQuantiles["x"]));
  if (!s.fitted) return fail(runtime_error(kNotFitted));
  OSTREL_TRY(auto matrix, array_matrix(std::move(x)));
  // The set's row loops run on the process-wide pool, not a per-object one.
  OSTREL_TRY(auto p, release_gil([&] { return boosting::predict_quantiles(*s.fitted, matrix); }));
  // The column count comes from the fitted set's own levels, not from `s.quantiles`. For 3 rows
  // and levels [0.1, 0.5, 0.9], the result is a 3x3 float64 array.
  return matrix_to_array(std::move(p), matrix.rows(), s.fitted->quantiles.size());
}

PyResult<Ref> dumps(const QuantileSetState& s) {
  if (!s.fitted) return fail(runtime_error(kNotFitted));
  // Serialisation can fail. Its message becomes a ValueError.
  auto text = boosting::serialize_quantile_regressor_set_json(*s.fitted);
  if (!text) return fail(value_error(text.error().message));
  return to_py(*text);
}

// The payload holds only the fitted set. The configuration therefore falls back to the engine
// defaults, the levels come from the set, and the backend is the one it selected, or "cpu" when it
// records none.
PyResult<Ref> loads(Args& a) {
  OSTREL_TRY(auto payload, a.get<std::string>(kLoads["payload"]));
  auto set = boosting::deserialize_quantile_regressor_set_text(payload);
  if (!set) return fail(value_error(set.error().display()));
  // A loaded model is checked before any prediction indexes with its numbers.
  for (const auto& model : set->models) OSTREL_TRY_VOID(boosting::check_model_structure(model));
  QuantileSetState s;
  s.config = boosting::default_training_config();
  s.quantiles = set->quantiles;
  // Read before the move on the next line, while `set` still holds its value.
  s.backend = set->backend ? set->backend->selected : "cpu";
  s.fitted = std::move(*set);
  return QuantileSet::create_instance(std::move(s));
}

// The backend the fitted set ran on, else the one asked for.
PyResult<Ref> get_selected_backend(const QuantileSetState& s) {
  if (s.fitted && s.fitted->backend) return to_py(s.fitted->backend->selected);
  return to_py(s.backend);
}
PyResult<Ref> get_is_fitted(const QuantileSetState& s) { return to_py(s.fitted.has_value()); }

// The static array is built on the first call, and every later call returns the same span.
std::span<const MemberDef> QuantileSet::members() {
  using C = QuantileSet;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &predict_quantiles>("predict_quantiles", kPredictQuantiles.doc),
      noargs_method<C, &dumps>("dumps", "dumps($self)\n--\n\n"),
      staticmethod<&loads>("loads", kLoads.doc),
      field<C, &QuantileSetState::backend>("backend"),
      property<C, &get_selected_backend>("selected_backend"),
      property<C, &get_is_fitted>("is_fitted"),
  };
  return m;
}

}  // namespace

OSTREL_PY_EXPORT_CLASS(QuantileRegressorSet, QuantileSet)
