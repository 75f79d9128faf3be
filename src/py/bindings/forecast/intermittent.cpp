// CrostonForecaster, SbaForecaster and TsbForecaster on the shared forecaster
// shape: the smoothing rates convert in signature order, then the native
// constructor checks them. Their fits and predicts are one pass per series
// in the calling thread, still without the interpreter lock.
#include <string>
#include <utility>
#include <vector>

#include "forecast/intermittent/forecasters.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// Binds fc::CrostonForecaster as a Python class: construct turns the call's arguments into the
// native value, and members supplies the method table. The two classes below have the same shape.
struct CrostonForecasterClass : PyClass<CrostonForecasterClass, fc::CrostonForecaster> {
  static constexpr const char* name = "CrostonForecaster";
  static constexpr const char* doc =
      "CrostonForecaster(alpha=0.2)\n--\n\n"
      "Croston's method per series: demand sizes and intervals smoothed with alpha in (0, 1], the\n"
      "forecast flat at their ratio. Targets must be finite and non-negative.";
  // Only converts alpha and passes it on. The range check on alpha belongs to
  // fc::new_croston_forecaster, and its refusal is returned as this call's error.
  static PyResult<fc::CrostonForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct SbaForecasterClass : PyClass<SbaForecasterClass, fc::SbaForecaster> {
  static constexpr const char* name = "SbaForecaster";
  static constexpr const char* doc =
      "SbaForecaster(alpha=0.2)\n--\n\n"
      "Croston's method with the Syntetos-Boylan correction (the ratio times 1 - alpha / 2).";
  // Same as Croston's construct: alpha is converted here and checked by fc::new_sba_forecaster.
  static PyResult<fc::SbaForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct TsbForecasterClass : PyClass<TsbForecasterClass, fc::TsbForecaster> {
  static constexpr const char* name = "TsbForecaster";
  static constexpr const char* doc =
      "TsbForecaster(alpha=0.2, beta=0.2)\n--\n\n"
      "The TSB method per series: the demand size smoothed with alpha and the probability of demand\n"
      "with beta (both in (0, 1]) every period; the forecast is flat at their product.";
  // Converts two rates instead of one. Both reach fc::new_tsb_forecaster only after each has
  // converted.
  static PyResult<fc::TsbForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Each Signature is built from its class's doc text. The names looked up below, such as
// kTsbInit["beta"], must therefore match the names written in that doc's first line.
constexpr Signature kCrostonInit = CrostonForecasterClass::doc;
constexpr Signature kSbaInit = SbaForecasterClass::doc;
constexpr Signature kTsbInit = TsbForecasterClass::doc;

// The core names its model under "mode"; the Python text names it "model",
// as every other forecaster class does (the key keeps its sorted place).
PyResult<Ref> intermittent_metadata_json(const fc::IntermittentMethodForecaster& s) {
  // Works on a local member list built from the native metadata, so renaming a key below leaves
  // the forecaster's own metadata as it was.
  std::vector<common::json::Value::Member> members = s.metadata_json().as_object();
  // Only a key exactly equal to "mode" is renamed. Values and other keys pass through, and
  // metadata without "mode" comes back with the same members.
  for (auto& [key, value] : members)
    if (key == "mode") key = "model";
  // Rebuilds an object from the edited members and hands Python its compact JSON text.
  return to_py(common::json::Value::object(std::move(members)).to_compact());
}

// Shared method table of the three intermittent classes. fit and predict are the generic
// forecaster wrappers instantiated on the class's state_type. metadata_json is the renaming
// wrapper above rather than a generic one.
template <class C>
std::array<MemberDef, 3> intermittent_methods() {
  using S = typename C::state_type;
  // The array length 3 must equal the number of entries listed here.
  return {method<C, &forecaster_fit<S>>("fit", kFitDoc.doc),
          method<C, &forecaster_predict<S>>("predict", kPredictDoc.doc),
          noargs_method<C, &intermittent_metadata_json>("metadata_json", kMetadataJsonDoc)};
}

}  // namespace

PyResult<fc::CrostonForecaster> CrostonForecasterClass::construct(Args& a) {
  OSTREL_TRY(double alpha, a.get<double>(kCrostonInit["alpha"]));
  OSTREL_TRY(auto model, fc::new_croston_forecaster(alpha));
  return model;
}

PyResult<fc::SbaForecaster> SbaForecasterClass::construct(Args& a) {
  OSTREL_TRY(double alpha, a.get<double>(kSbaInit["alpha"]));
  OSTREL_TRY(auto model, fc::new_sba_forecaster(alpha));
  return model;
}

PyResult<fc::TsbForecaster> TsbForecasterClass::construct(Args& a) {
  OSTREL_TRY(double alpha, a.get<double>(kTsbInit["alpha"]));
  // beta converts after alpha. If alpha fails to convert, OSTREL_TRY returns before beta is read.
  OSTREL_TRY(double beta, a.get<double>(kTsbInit["beta"]));
  OSTREL_TRY(auto model, fc::new_tsb_forecaster(alpha, beta));
  return model;
}

std::span<const MemberDef> CrostonForecasterClass::members() {
  // The function-local static builds the table on the first call only. The returned span points
  // into it, so the table must not be a temporary.
  static const auto m = intermittent_methods<CrostonForecasterClass>();
  return m;
}

std::span<const MemberDef> SbaForecasterClass::members() {
  static const auto m = intermittent_methods<SbaForecasterClass>();
  return m;
}

std::span<const MemberDef> TsbForecasterClass::members() {
  static const auto m = intermittent_methods<TsbForecasterClass>();
  return m;
}

}  // namespace ostrel::py::forecast_bindings

// Registers the binding under the Python name CrostonForecaster. The next two lines do the same
// for Sba and Tsb.
OSTREL_PY_EXPORT_CLASS(CrostonForecaster, ::ostrel::py::forecast_bindings::CrostonForecasterClass)
OSTREL_PY_EXPORT_CLASS(SbaForecaster, ::ostrel::py::forecast_bindings::SbaForecasterClass)
OSTREL_PY_EXPORT_CLASS(TsbForecaster, ::ostrel::py::forecast_bindings::TsbForecasterClass)
