// The one include of a binding file. A binding file converts arguments,
// calls into the native areas and converts results; nothing else.
//
//   #include "py/runtime/runtime.hpp"
//   namespace {
//   using namespace ostrel::py;
//   using S = RegressorState;
//
//   struct Regressor : PyClass<Regressor, RegressorState> {
//     static constexpr const char* name = "OstrelRegressor";
//     static constexpr const char* doc = "OstrelRegressor(n_estimators=100, n_threads=None, backend=\"cpu\")\n--\n\n";
//     static PyResult<RegressorState> construct(Args& a);
//     static std::span<const char* const> parameter_names();   // with a parameter table
//     static std::span<const MemberDef> members();
//   };
//   // The constructor's parameters in signature order (params.hpp).
//   constexpr auto kParams = parameter_table<Regressor>(
//       row<&S::args, &Arguments::n_estimators>("n_estimators"),
//       checked_row<&check_n_threads, &S::n_threads>("n_threads"),
//       row<&S::backend>("backend"));
//   OSTREL_PY_CHECK_PARAMETERS(kParams, Regressor::doc);
//   std::span<const char* const> Regressor::parameter_names() { return kParams.parameter_names(); }
//   PyResult<RegressorState> Regressor::construct(Args& a) {
//     RegressorState s;
//     OSTREL_TRY_VOID(read_parameters(kParams, a, s));   // then the cross-parameter checks
//     return s;
//   }
//
//   // Arguments by name, checked at compile time against the signature line.
//   constexpr Signature kFit = "fit($self, x, sample_weight=None)\n--\n\n";
//   // Exclusive receiver (State&); native work without the interpreter lock.
//   PyResult<Ref> fit(RegressorState& s, Args& a) {
//     OSTREL_TRY(auto x, a.get<Rows>(kFit["x"]));
//     // Any native error converts to its Python exception (to_py_error).
//     OSTREL_TRY(auto fitted, release_gil([&] { return boosting::fit(s.config, x); }));
//     s.model = std::move(fitted);
//     return none();
//   }
//   PyResult<Ref> load(Args& a);                  // static method: Regressor::create_instance(state)
//
//   std::span<const MemberDef> Regressor::members() {
//     static const MemberDef m[] = {
//         method<Regressor, &fit>("fit", kFit.doc),
//         staticmethod<&load>("load", "load(path)\n--\n\n"),
//         kParams.property("n_estimators"),              // a parameter's attribute
//         field<Regressor, &S::model_name>("model_name"),  // any member's attribute
//     };
//     return m;
//   }
//   }  // namespace
//   OSTREL_PY_EXPORT_CLASS(OstrelRegressor, Regressor)       // enables its registration row
//
// Call order inside a body: arguments are matched before the body runs and
// the receiver is borrowed; convert arguments in signature order, borrow
// class-typed ones with Class::borrow_argument(a.raw(i), a.name(i)), release
// the lock around native work, convert the result with the lock held.
// Every borrow is given back when the body returns, also on errors.
#pragma once

#include "py/runtime/call.hpp"
#include "py/runtime/convert.hpp"
#include "py/runtime/error.hpp"
#include "py/runtime/gil.hpp"
#include "py/runtime/module.hpp"
#include "py/runtime/params.hpp"
#include "py/runtime/path.hpp"
#include "py/runtime/pyclass.hpp"
#include "py/runtime/registry.hpp"
