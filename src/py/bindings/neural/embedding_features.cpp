// NeuralEmbeddingFeatures: dense feature rows for u64 ids, learned from a
// numeric target by the embedding-table trainer and served with a fallback
// row for unknown ids. The options never change after construction; the
// table is replaced whole by a successful fit and only then.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "neural/embedding/table.hpp"
#include "neural/embedding/trainer.hpp"
#include "py/bindings/neural/common.hpp"
#include "py/runtime/numpy_array.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;

// Holds the constructor's options and, once fitted or loaded, the table. fit and fit_transform
// read the options from inside the lock-free section and store the table only afterwards.
struct EmbeddingFeaturesState {
  std::uint64_t dim = 0;
  // A strategy plus a parent resolution. construct sets the resolution to 0 for zero_vector and
  // global_mean_vector, so parent_resolution reaches training only through this field.
  nn::ArtifactFallbackKind fallback;
  // Kept signed as given. train reinterprets it as unsigned, e.g. -1 becomes the seed
  // 18446744073709551615, while the property still reports -1.
  std::optional<std::int64_t> random_state;
  // Stored whenever given, even with a fallback other than parent_cell; the property then reports
  // it, but training never sees it.
  std::optional<std::uint8_t> parent_resolution;
  double support_prior_strength = 1.0;
  std::string backend;
  // Empty until a successful fit, fit_transform or from_artifact. transform, export and
  // artifact_rows refuse while it is empty, and is_fitted reports exactly this.
  std::optional<nn::EmbeddingTable> table;
};

struct EmbeddingFeaturesClass : PyClass<EmbeddingFeaturesClass, EmbeddingFeaturesState> {
  static constexpr const char* name = "NeuralEmbeddingFeatures";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "NeuralEmbeddingFeatures(dim, fallback=\"global_mean_vector\", random_state=None, parent_resolution=None, "
      "support_prior_strength=1.0, backend=\"cpu\")\n--\n\n"
      "Dense feature rows of dim float32 values for uint64 ids, learned from a float64 target (narrowed\n"
      "to float32). Ids without a row get the fallback: \"zero_vector\", \"global_mean_vector\" or\n"
      "\"parent_cell\" (which needs parent_resolution, 0..255, and serves the mean row, as no parent\n"
      "resolver is attached, also after from_artifact). dim is an unsigned 64-bit count; random_state\n"
      "a signed 64-bit seed; ids x dim is limited to 2**28 values.";
  static PyResult<EmbeddingFeaturesState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The constructor's signature is the class docstring, so the parameter list in its first line
// supplies the indices construct reads with.
constexpr Signature kInit = EmbeddingFeaturesClass::doc;
constexpr Signature kFit =
    "fit($self, ids, target)\n--\n\n"
    "Trains a new table on uint64 ids and float64 targets (one-dimensional contiguous arrays);\n"
    "a failed fit keeps the earlier table.";
constexpr Signature kFitTransform =
    "fit_transform($self, ids, target)\n--\n\n"
    "fit, then transform of the same ids; the new table is kept only when both succeed.";
constexpr Signature kTransform =
    "transform($self, ids)\n--\n\nOne list of dim floats per id, in order; unknown ids get the fallback row.";
constexpr Signature kExport =
    "export($self, path)\n--\n\nWrites the table's artifact (pretty JSON with a checksum) to path, a str.";
constexpr Signature kFromArtifact =
    "from_artifact($cls, path)\n--\n\nA new fitted NeuralEmbeddingFeatures from an artifact file (path a str).";
// A plain string rather than a Signature: artifact_rows takes no arguments, so no indices are
// looked up in it.
constexpr const char* kArtifactRows =
    "artifact_rows($self)\n--\n\nThe table's (id, values) tuples in ascending id order.";

// Maps a strategy back to the name construct accepts. The trailing return covers a value outside
// the three cases, such as one cast from an integer, and reports it as global_mean_vector.
constexpr const char* fallback_name(nn::FallbackStrategy s) {
  switch (s) {
    case nn::FallbackStrategy::ZeroVector: return "zero_vector";
    case nn::FallbackStrategy::GlobalMeanVector: return "global_mean_vector";
    case nn::FallbackStrategy::ParentCell: return "parent_cell";
  }
  return "global_mean_vector";
}

// All six arguments are converted before any is checked, so a wrongly typed later argument is
// reported even when dim is 0. The checks then run in the order dim, support_prior_strength,
// fallback name.
PyResult<EmbeddingFeaturesState> EmbeddingFeaturesClass::construct(Args& a) {
  EmbeddingFeaturesState s;
  OSTREL_TRY(s.dim, a.get<std::uint64_t>(kInit["dim"]));
  OSTREL_TRY(auto fallback, a.get<std::string>(kInit["fallback"]));
  OSTREL_TRY(s.random_state, a.get<std::optional<std::int64_t>>(kInit["random_state"]));
  OSTREL_TRY(s.parent_resolution, a.get<std::optional<std::uint8_t>>(kInit["parent_resolution"]));
  OSTREL_TRY(s.support_prior_strength, a.get<double>(kInit["support_prior_strength"]));
  OSTREL_TRY(s.backend, a.get<std::string>(kInit["backend"]));
  if (s.dim == 0) return fail(value_error("dim must be positive"));
  // Written as a negated conjunction so that NaN fails too, since every comparison with NaN is
  // false. For example, 0.0, -1.0, inf and nan are refused, while 1e-9 passes.
  if (!(std::isfinite(s.support_prior_strength) && s.support_prior_strength > 0.0))
    return fail(value_error("support_prior_strength must be positive and finite"));
  if (fallback == "global_mean_vector") {
    s.fallback = {nn::FallbackStrategy::GlobalMeanVector, 0};
  } else if (fallback == "zero_vector") {
    s.fallback = {nn::FallbackStrategy::ZeroVector, 0};
  } else if (fallback == "parent_cell") {
    // The uint8 conversion above has already confined the resolution to 0..255.
    if (!s.parent_resolution) return fail(value_error("parent_resolution is required for parent_cell"));
    s.fallback = {nn::FallbackStrategy::ParentCell, *s.parent_resolution};
  } else {
    return fail(value_error("fallback must be one of zero_vector, global_mean_vector, parent_cell"));
  }
  return s;
}

// The ids and the targets (narrowed to float32) of a fit: both arrays are
// converted before either is checked for contiguity.
struct TrainingArrays {
  std::vector<std::uint64_t> ids;
  std::vector<float> targets;
};

// ids_at and target_at are argument indices, so fit and fit_transform share this helper with their
// own signatures. No length match between ids and targets is checked here.
PyResult<TrainingArrays> training_arrays(Args& a, std::size_t ids_at, std::size_t target_at) {
  OSTREL_TRY(auto ids, a.get<ArrayU64x1>(ids_at));
  OSTREL_TRY(auto target, a.get<ArrayF64x1>(target_at));
  TrainingArrays out;
  OSTREL_TRY(out.ids, array_to_vector_u64("ids", std::move(ids.view)));
  OSTREL_TRY(auto wide, array_to_vector_f64("target", std::move(target.view)));
  // Each target is rounded to the nearest float, e.g. 0.1 becomes 0.100000001490116.
  out.targets.assign(wide.begin(), wide.end());
  return out;
}

nn::NeuralResult<nn::EmbeddingTable> train(const EmbeddingFeaturesState& s, const TrainingArrays& t) {
  // Called inside release_gil, this reads only plain C++ fields of the state. A missing
  // random_state leaves the seed empty rather than 0.
  std::optional<std::uint64_t> seed;
  if (s.random_state) seed = static_cast<std::uint64_t>(*s.random_state);
  return nn::fit_embedding_table(s.dim, t.ids, t.targets, s.support_prior_strength, s.fallback, seed,
                                 std::string_view(s.backend));
}

// The looked-up values as a feature block of the table's width.
nn::NeuralResult<nn::NamedEmbeddingMatrix> feature_block(const nn::EmbeddingTable& table,
                                                         std::span<const std::uint64_t> ids) {
  return nn::build_named_embedding_matrix("neural_embedding", nn::lookup_embedding_rows(table, ids), table.dim());
}

// Rows of `width` values cut from the block, each value widened to a float.
PyResult<Ref> block_to_py(const nn::NamedEmbeddingMatrix& m) {
  const std::size_t width = static_cast<std::size_t>(m.width);
  // Integer division: 6 values at width 3 give 2 rows of 3, and a trailing partial row would be
  // dropped.
  const std::size_t rows = m.values.size() / width;
  // PyList_New leaves every slot NULL, and PyList_SET_ITEM steals each row's reference. A failure
  // midway drops a list whose unfilled NULL slots the list's own deallocation skips.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t r = 0; r < rows; ++r) {
    OSTREL_TRY(auto row, floats_to_py(std::span<const float>(m.values).subspan(r * width, width)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

PyResult<Ref> fit(EmbeddingFeaturesState& s, Args& a) {
  OSTREL_TRY(auto arrays, training_arrays(a, kFit["ids"], kFit["target"]));
  // The arrays were converted with the lock held; only training runs without it. The table is
  // moved into the state only after a table came back.
  OSTREL_TRY(auto table, release_gil([&] { return train(s, arrays); }));
  s.table = std::move(table);
  return none();
}

PyResult<Ref> fit_transform(EmbeddingFeaturesState& s, Args& a) {
  OSTREL_TRY(auto arrays, training_arrays(a, kFitTransform["ids"], kFitTransform["target"]));
  // Fitted carries the table and the rows out of the lock-free section as one result. A lookup
  // failure after a successful training therefore discards that training too.
  struct Fitted {
    nn::EmbeddingTable table;
    nn::NamedEmbeddingMatrix rows;
  };
  OSTREL_TRY(auto fitted, release_gil([&]() -> nn::NeuralResult<Fitted> {
    OSTREL_TRY(auto table, train(s, arrays));
    OSTREL_TRY(auto rows, feature_block(table, arrays.ids));
    return Fitted{std::move(table), std::move(rows)};
  }));
  // block_to_py builds Python objects, so it runs only once the lock is back. The state changes
  // only after it succeeds.
  OSTREL_TRY(auto out, block_to_py(fitted.rows));
  s.table = std::move(fitted.table);
  return out;
}

PyResult<Ref> transform(const EmbeddingFeaturesState& s, Args& a) {
  OSTREL_TRY(auto view, a.get<ArrayU64x1>(kTransform["ids"]));
  // ids is converted before the fitted check, so a wrongly typed ids argument reports its type
  // error even on an unfitted instance.
  if (!s.table) return fail(runtime_error("transform called before fit or load"));
  OSTREL_TRY(auto ids, array_to_vector_u64("ids", std::move(view.view)));
  OSTREL_TRY(auto rows, release_gil([&] { return feature_block(*s.table, ids); }));
  return block_to_py(rows);
}

PyResult<Ref> export_table(const EmbeddingFeaturesState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kExport["path"]));
  if (!s.table) return fail(runtime_error("export called before fit or load"));
  OSTREL_TRY_VOID(release_gil([&] { return nn::export_embedding_table(*s.table, path); }));
  return none();
}

PyResult<Ref> from_artifact(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(kFromArtifact["path"]));
  OSTREL_TRY(auto table, release_gil([&] { return nn::load_embedding_table_file(path); }));
  // The new state takes dim and fallback from the artifact. random_state stays None,
  // support_prior_strength 1.0 and backend "cpu", whatever the fitting instance used, so a later
  // fit on a loaded instance trains with these.
  EmbeddingFeaturesState s;
  s.dim = table.dim();
  s.fallback = table.metadata.fallback;
  if (s.fallback.strategy == nn::FallbackStrategy::ParentCell) s.parent_resolution = s.fallback.parent_resolution;
  s.backend = "cpu";
  s.table = std::move(table);
  return EmbeddingFeaturesClass::create_instance(std::move(s));
}

PyResult<Ref> artifact_rows(const EmbeddingFeaturesState& s) {
  if (!s.table) return fail(runtime_error("artifact_rows called before fit or load"));
  const auto& rows = s.table->rows;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    OSTREL_TRY(auto id, to_py(rows[i].id));
    OSTREL_TRY(auto values, floats_to_py(rows[i].values));
    // PyTuple_Pack takes its own references to id and values, which the Refs then drop. The
    // tuple's single reference is stolen by PyList_SET_ITEM.
    PyObject* pair = PyTuple_Pack(2, id.get(), values.get());
    if (!pair) return fail(PendingPyError::fetch());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyResult<Ref> dim(const EmbeddingFeaturesState& s) { return to_py(s.dim); }
PyResult<Ref> fallback(const EmbeddingFeaturesState& s) { return to_py(fallback_name(s.fallback.strategy)); }
PyResult<Ref> random_state(const EmbeddingFeaturesState& s) { return to_py(s.random_state); }
PyResult<Ref> parent_resolution(const EmbeddingFeaturesState& s) {
  if (!s.parent_resolution) return none();
  // Returns None when no resolution was given, which includes loaded artifacts whose fallback is
  // not parent_cell.
  return to_py(static_cast<std::uint64_t>(*s.parent_resolution));
}
PyResult<Ref> support_prior_strength(const EmbeddingFeaturesState& s) { return to_py(s.support_prior_strength); }
PyResult<Ref> is_fitted(const EmbeddingFeaturesState& s) { return to_py(s.table.has_value()); }

std::span<const MemberDef> EmbeddingFeaturesClass::members() {
  using C = EmbeddingFeaturesClass;
  // A function-local static built on the first call, so the returned span stays valid for the
  // program's lifetime. The Python name export maps to export_table.
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &fit_transform>("fit_transform", kFitTransform.doc),
      method<C, &transform>("transform", kTransform.doc),
      method<C, &export_table>("export", kExport.doc),
      classmethod<&from_artifact>("from_artifact", kFromArtifact.doc),
      noargs_method<C, &artifact_rows>("artifact_rows", kArtifactRows),
      property<C, &dim>("dim"),
      property<C, &fallback>("fallback"),
      property<C, &random_state>("random_state"),
      property<C, &parent_resolution>("parent_resolution"),
      property<C, &support_prior_strength>("support_prior_strength"),
      property<C, &is_fitted>("is_fitted"),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::neural_bindings

OSTREL_PY_EXPORT_CLASS(NeuralEmbeddingFeatures, ::ostrel::py::neural_bindings::EmbeddingFeaturesClass)
