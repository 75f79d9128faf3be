// RollingOriginSplitter: how a frame is cut into rolling-origin folds. It
// holds its configuration only; split runs without the interpreter lock.
#include <optional>
#include <string>

#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

using C = RollingOriginSplitterClass;
using Config = fc::RollingOriginSplitter;

constexpr Signature kSplitterInit = C::doc;
constexpr Signature kExpanding = "expanding(horizon, min_train_size)\n--\n\n";
constexpr Signature kSliding = "sliding(horizon, min_train_size, max_train_size)\n--\n\n";
constexpr Signature kSplit = "split($self, frame)\n--\n\n";
constexpr Signature kCount = "n_splits_for_frame($self, frame)\n--\n\n";

// step is fixed at 1 and n_splits is left unset; max_train_size is passed as nullopt, since an
// expanding window keeps all earlier rows.
PyResult<Ref> expanding(Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kExpanding["horizon"]));
  OSTREL_TRY(std::uint64_t min_train, a.get<std::uint64_t>(kExpanding["min_train_size"]));
  OSTREL_TRY(auto config, fc::new_rolling_origin_splitter(horizon, 1, min_train, std::nullopt, std::nullopt,
                                                          fc::ForecastWindow::Expanding));
  return C::create_instance(std::move(config));
}

// Like expanding, but with max_train_size required and the window set to Sliding; step is still 1.
PyResult<Ref> sliding(Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kSliding["horizon"]));
  OSTREL_TRY(std::uint64_t min_train, a.get<std::uint64_t>(kSliding["min_train_size"]));
  OSTREL_TRY(std::uint64_t max_train, a.get<std::uint64_t>(kSliding["max_train_size"]));
  OSTREL_TRY(auto config, fc::new_rolling_origin_splitter(horizon, 1, min_train, max_train, std::nullopt,
                                                          fc::ForecastWindow::Sliding));
  return C::create_instance(std::move(config));
}

// frame_at is the argument's position, taken from a signature; borrow_argument refuses anything
// that is not a ForecastFrame and names it "frame" in the error. The split itself runs with the
// lock released.
PyResult<std::vector<fc::ForecastFold>> split_folds(const Config& c, Args& a, std::size_t frame_at) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(frame_at), "frame"));
  OSTREL_TRY(auto folds, release_gil([&] { return fc::split_rolling_origin(c, *frame); }));
  return folds;
}

// PyList_SET_ITEM takes over the reference it is given, which is why fold.release() hands over
// ownership instead of keeping a Ref. Each fold is moved into its Python object.
PyResult<Ref> split(const Config& c, Args& a) {
  OSTREL_TRY(auto folds, split_folds(c, a, kSplit["frame"]));
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(folds.size())));
  // PyList_New leaves a Python error pending on failure; that error is fetched and returned.
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < folds.size(); ++i) {
    OSTREL_TRY(auto fold, ForecastFoldClass::create_instance(std::move(folds[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), fold.release());
  }
  return list;
}

// Computes every fold exactly as split does and returns only the count. The cost is the same core
// work, minus building the Python objects.
PyResult<Ref> n_splits_for_frame(const Config& c, Args& a) {
  OSTREL_TRY(auto folds, split_folds(c, a, kCount["frame"]));
  return to_py(static_cast<std::uint64_t>(folds.size()));
}

PyResult<Ref> splitter_horizon(const Config& c) { return to_py(c.horizon); }
PyResult<Ref> splitter_step(const Config& c) { return to_py(c.step); }
PyResult<Ref> splitter_min_train_size(const Config& c) { return to_py(c.min_train_size); }
PyResult<Ref> splitter_max_train_size(const Config& c) { return to_py(c.max_train_size); }
PyResult<Ref> splitter_n_splits(const Config& c) { return to_py(c.n_splits); }
// Any window other than Sliding is reported as "expanding".
PyResult<Ref> splitter_window(const Config& c) {
  return to_py(c.window == fc::ForecastWindow::Sliding ? "sliding" : "expanding");
}

}  // namespace

// Every argument is converted first, then the window word (before any
// number is checked), then the numbers in the core's order.
PyResult<Config> RollingOriginSplitterClass::construct(Args& a) {
  const auto& s = kSplitterInit;
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(s["horizon"]));
  OSTREL_TRY(std::uint64_t step, a.get<std::uint64_t>(s["step"]));
  OSTREL_TRY(std::uint64_t min_train, a.get<std::uint64_t>(s["min_train_size"]));
  OSTREL_TRY(auto max_train, a.get<std::optional<std::uint64_t>>(s["max_train_size"]));
  OSTREL_TRY(auto n_splits, a.get<std::optional<std::uint64_t>>(s["n_splits"]));
  OSTREL_TRY(auto window_text, a.get<std::string>(s["window"]));
  OSTREL_TRY(auto window, fc::parse_forecast_window(window_text));
  OSTREL_TRY(auto config, fc::new_rolling_origin_splitter(horizon, step, min_train, max_train, n_splits, window));
  return config;
}

// expanding and sliding are static constructors, so they are called on the class and return a new
// splitter, while split and n_splits_for_frame read the instance's stored configuration.
std::span<const MemberDef> RollingOriginSplitterClass::members() {
  static const MemberDef m[] = {
      staticmethod<&expanding>("expanding", kExpanding.doc),
      staticmethod<&sliding>("sliding", kSliding.doc),
      property<C, &splitter_horizon>("horizon"),
      property<C, &splitter_step>("step"),
      property<C, &splitter_min_train_size>("min_train_size"),
      property<C, &splitter_max_train_size>("max_train_size"),
      property<C, &splitter_n_splits>("n_splits"),
      property<C, &splitter_window>("window"),
      method<C, &split>("split", kSplit.doc),
      method<C, &n_splits_for_frame>("n_splits_for_frame", kCount.doc),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(RollingOriginSplitter, ::ostrel::py::forecast_bindings::RollingOriginSplitterClass)
