// NBeatsForecaster and NHiTSForecaster: the global window forecasters over a
// ForecastFrame. Conversions, then the backend (tanh-MLP training and dense),
// then the engine's configuration checks. Fit holds the object exclusively
// and trains without the lock (a failed or interrupted fit leaves the model
// as it was); predict shares it; metadata_json keeps the lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "neural/forecasting/nbeats/forecaster.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

namespace {

namespace nn = ::ostrel::neural;
using forecast_bindings::ForecastFrameClass;
using forecast_bindings::ForecastResultClass;

// The operations a backend must support to serve both classes. Each construct passes this list to
// select_backend along with the user's backend choice.
constexpr std::array kWindowOperations{accelerator::AcceleratorOperation::TanhMlpTraining,
                                       accelerator::AcceleratorOperation::Dense};

// The Signature text is both the Python docstring and the source of the parameter names that
// kFit["frame"] looks up. Renaming a parameter in the text therefore changes the lookup key.
constexpr Signature kFit =
    "fit($self, frame)\n--\n\n"
    "Trains the network on every series of the frame (covariates are ignored); a failed fit leaves\n"
    "the model as it was.";
constexpr Signature kPredict =
    "predict($self, horizon)\n--\n\n"
    "A ForecastResult with the point forecasts of every fitted series for steps 1..horizon.";
// A plain string instead of a Signature, because metadata_json takes no arguments and so has no
// parameter to look up.
constexpr const char* kMetadata = "metadata_json($self)\n--\n\nThe configuration as compact JSON, keys sorted.";

// The methods both classes share over their native model.
template <class C>
struct WindowOps {
  using Model = typename C::state_type;

  // Borrows the ForecastFrame argument, then runs the native fit with the interpreter lock
  // released. OSTREL_TRY_VOID turns a native error into the Python error after release_gil has
  // returned. On success it returns None.
  static PyResult<Ref> fit(Model& m, Args& a) {
    OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kFit["frame"]), "frame"));
    // The lambda dereferences the borrowed frame while the lock is released. This holds because
    // release_gil returns before this function does, so the borrow taken above is still live.
    OSTREL_TRY_VOID(release_gil([&] { return m.fit(*frame); }));
    return none();
  }

  static PyResult<Ref> predict(const Model& m, Args& a) {
    // The horizon must convert to an unsigned 64-bit integer, so a negative value fails here. Zero
    // passes conversion and is left to the model's predict.
    OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredict["horizon"]));
    // Runs on a const model, matching the shared hold that predict takes. The native result is
    // moved into a new ForecastResult object.
    OSTREL_TRY(auto result, release_gil([&] { return m.predict(horizon); }));
    return ForecastResultClass::create_instance(std::move(result));
  }

  // to_compact serialises the native JSON value without whitespace before it becomes a Python str.
  static PyResult<Ref> metadata_json(const Model& m) { return to_py(m.metadata_json().to_compact()); }

  // The table is a function-local static, built once per class on first call. Because WindowOps is
  // instantiated per class, each method entry binds to that class's own native state type.
  static std::span<const MemberDef> members() {
    static const MemberDef list[] = {
        method<C, &fit>("fit", kFit.doc),
        method<C, &predict>("predict", kPredict.doc),
        noargs_method<C, &metadata_json>("metadata_json", kMetadata),
    };
    return list;
  }
};

// The Python object's state is the native NBeatsForecaster. subclassable lets Python code derive
// from the class.
struct NBeatsClass : PyClass<NBeatsClass, nn::NBeatsForecaster> {
  static constexpr const char* name = "NBeatsForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "NBeatsForecaster(input_size=8, hidden_size=16, epochs=80, learning_rate=0.01, backend=None)\n--\n\n"
      "An N-BEATS style window forecaster: one tanh block shared by every series reads the last\n"
      "input_size standardised targets and predicts the next; forecasts are recursive. Sizes and\n"
      "epochs are positive unsigned 64-bit integers; learning_rate finite and positive; backend None\n"
      "(automatic selection) or a backend name.\n"
      "One scaler, fitted on the targets of all series together, standardises every series, so a\n"
      "panel whose series differ in scale by orders of magnitude forecasts poorly: divide each series\n"
      "by its own scale (e.g. its mean absolute value) before fit and multiply its forecasts back.";
  static PyResult<nn::NBeatsForecaster> construct(Args& a);
  static std::span<const MemberDef> members() { return WindowOps<NBeatsClass>::members(); }
};

struct NHiTSClass : PyClass<NHiTSClass, nn::NHiTSForecaster> {
  static constexpr const char* name = "NHiTSForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "NHiTSForecaster(input_size=12, hidden_size=16, epochs=80, learning_rate=0.01, pooling_size=2, "
      "backend=None)\n--\n\n"
      "An N-HiTS style window forecaster: as NBeatsForecaster, with the window pooled into means of\n"
      "pooling_size values (1..input_size) before the block. Sizes and epochs are positive unsigned\n"
      "64-bit integers; learning_rate finite and positive; backend None (automatic) or a name.\n"
      "Like NBeatsForecaster it standardises every series with one scaler fitted on all targets:\n"
      "scale each series yourself (divide by its mean absolute value, multiply forecasts back) when\n"
      "their sizes differ by orders of magnitude.";
  static PyResult<nn::NHiTSForecaster> construct(Args& a);
  static std::span<const MemberDef> members() { return WindowOps<NHiTSClass>::members(); }
};

// The class docstring doubles as the constructor signature, so the names that construct looks up
// must match the docstring's first line exactly.
constexpr Signature kNBeatsInit = NBeatsClass::doc;
constexpr Signature kNHiTSInit = NHiTSClass::doc;

}  // namespace

PyResult<nn::NBeatsForecaster> NBeatsClass::construct(Args& a) {
  nn::NBeatsConfig c;
  // Each get converts one argument; OSTREL_TRY returns on the first failure. The arguments are
  // therefore checked in signature order, and a bad input_size is reported before a bad epochs.
  OSTREL_TRY(c.input_size, a.get<std::uint64_t>(kNBeatsInit["input_size"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kNBeatsInit["hidden_size"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kNBeatsInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kNBeatsInit["learning_rate"]));
  // None stays an empty optional, which select_backend treats as automatic selection according to
  // the docstring. A string names a backend, which must support both window operations.
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kNBeatsInit["backend"]));
  OSTREL_TRY(c.backend, select_backend(backend, kWindowOperations));
  // Only the native constructor checks the configuration, for example positive sizes or a finite
  // rate. The binding does no range checks of its own.
  OSTREL_TRY(auto model, nn::new_nbeats_forecaster(std::move(c)));
  return model;
}

PyResult<nn::NHiTSForecaster> NHiTSClass::construct(Args& a) {
  nn::NHiTSConfig c;
  OSTREL_TRY(c.input_size, a.get<std::uint64_t>(kNHiTSInit["input_size"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kNHiTSInit["hidden_size"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kNHiTSInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kNHiTSInit["learning_rate"]));
  // pooling_size is read after learning_rate and before the backend. Its documented range
  // 1..input_size is not checked here.
  OSTREL_TRY(c.pooling_size, a.get<std::uint64_t>(kNHiTSInit["pooling_size"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kNHiTSInit["backend"]));
  OSTREL_TRY(c.backend, select_backend(backend, kWindowOperations));
  OSTREL_TRY(auto model, nn::new_nhits_forecaster(std::move(c)));
  return model;
}

}  // namespace ostrel::py::neural_bindings

// Registers each class under its Python name.
OSTREL_PY_EXPORT_CLASS(NBeatsForecaster, ::ostrel::py::neural_bindings::NBeatsClass)
OSTREL_PY_EXPORT_CLASS(NHiTSForecaster, ::ostrel::py::neural_bindings::NHiTSClass)
