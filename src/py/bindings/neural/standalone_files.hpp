// save_artifact_json and load_artifact_json of the standalone regressor and
// link-predictor classes: one body for all nine, each class giving its own
// docstrings and loader. The file is written and read without the
// interpreter lock.
#pragma once

#include <string>
#include <utility>

#include "neural/standalone/standalone.hpp"
#include "py/bindings/neural/common.hpp"

namespace ostrel::py::neural_bindings {

template <class State>
neural::NeuralResult<void> save_standalone_file(const State& s, const std::string& path) {
  if constexpr (requires { neural::save_standalone_regressor_artifact(s, path); })
    return neural::save_standalone_regressor_artifact(s, path);
  else
    return neural::save_link_predictor_artifact(s, path);
}

template <class State, const Signature& SaveSig>
PyResult<Ref> save_artifact_json(const State& s, Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(SaveSig["path"]));
  OSTREL_TRY_VOID(release_gil([&] { return save_standalone_file(s, path); }));
  return none();
}

template <class C, auto Load, const Signature& LoadSig>
PyResult<Ref> load_artifact_json(Args& a) {
  OSTREL_TRY(auto path, a.get<std::string>(LoadSig["path"]));
  OSTREL_TRY(auto model, release_gil([&] { return Load(path); }));
  return C::create_instance(std::move(model));
}

}  // namespace ostrel::py::neural_bindings
