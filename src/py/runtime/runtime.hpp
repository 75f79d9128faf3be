// The one include of a binding file. A binding file converts arguments,
// calls into the native areas and converts results; nothing else.
//
//   #include "py/runtime/runtime.hpp"
//   namespace {
//   using namespace ostrel::py;
//
//   struct Regressor : PyClass<Regressor, RegressorState> {
//     static constexpr const char* name = "OstrelRegressor";
//     static constexpr const char* doc = "OstrelRegressor(n_estimators=100, backend=\"cpu\")\n--\n\n";
//     static PyResult<RegressorState> construct(Args& a);      // a.get<std::uint64_t>("n_estimators") ...
//     static std::span<const MemberDef> members();
//   };
//
//   // Exclusive receiver (State&); native work without the interpreter lock.
//   PyResult<Ref> fit(RegressorState& s, Args& a) {
//     OSTREL_TRY(auto x, a.get<std::vector<std::vector<double>>>(0));
//     auto fitted = release_gil([&] { return boosting::fit(s.config, x); });
//     if (!fitted) return fail(core_error_to_py(fitted.error()));
//     s.model = std::move(*fitted);
//     return none();
//   }
//   PyResult<Ref> load(Args& a);                  // static method: Regressor::create_instance(state)
//   PyResult<Ref> backend(const RegressorState& s) { return to_py(s.backend); }  // getter
//
//   std::span<const MemberDef> Regressor::members() {
//     static const MemberDef m[] = {
//         method<Regressor, &fit>("fit", "fit($self, x, y, sample_weight=None)\n--\n\n"),
//         staticmethod<&load>("load", "load(path)\n--\n\n"),
//         property<Regressor, &backend>("backend"),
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
#include "py/runtime/pyclass.hpp"
#include "py/runtime/registry.hpp"
