// The methods the graph forecaster classes share. A class supplies its
// native operations as static members (fit_native, predict_native and, where
// it has them, score_native, to_json_native, from_json_native); the bodies
// here convert, release the lock around the native work and convert errors
// once the lock is back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/memory.hpp"
#include "graph_st/backend.hpp"
#include "graph_st/io/model_files.hpp"
#include "py/bindings/graph_st/common.hpp"

namespace ostrel::py::graph_st_bindings {

inline constexpr Signature kFitSig =
    "fit($self, frame)\n--\n\n"
    "Fits the model on the frame (the lock is released). Returns None; raises ValueError with the\n"
    "engine's text. A failed or interrupted fit leaves the model as it was.";
inline constexpr Signature kPredictSig =
    "predict($self, horizon)\n--\n\n"
    "Returns horizon lists of one float per node (list k is step k + 1). Raises ValueError\n"
    "\"prediction horizon must be positive\" or \"model must be fit before prediction\".";
inline constexpr Signature kScoreSig =
    "score($self, actual)\n--\n\n"
    "Root mean squared error of a forecast of len(actual) steps against actual, rows [step][node].\n"
    "Returns a float; raises ValueError for empty or mis-sized rows or an unfitted model.";
inline constexpr Signature kSaveSig =
    "save($self, path)\n--\n\nWrites the model as pretty JSON (str or path-like). Raises ValueError.";
inline constexpr Signature kLoadSig =
    "load($cls, path)\n--\n\nReads a model file into a new instance of this class. Raises ValueError.";
inline constexpr Signature kToJsonSig = "to_json($self)\n--\n\nThe model as compact JSON text.";
inline constexpr Signature kFromJsonSig =
    "from_json($cls, value)\n--\n\nA new instance of this class from a JSON text. Raises ValueError.";
inline constexpr Signature kBackendSig = "backend($self)\n--\n\nThe name of the selected compute backend.";

// A forecast table beyond the machine's memory is refused on its size before
// anything is allocated (an unfitted model has no nodes and keeps the
// engine's own refusal).
inline PyResult<void> check_forecast_size(std::uint64_t horizon, std::uint64_t nodes) {
  const std::uint64_t bytes = gst::saturating_mul(gst::saturating_mul(horizon, nodes), 8);
  if (bytes > common::physical_memory_bytes())
    return fail(graph_forecast_error_to_py(gst::GraphForecastError::invalid_frame(
        fmt::format("prediction horizon {} needs {} bytes, more than this machine's memory", horizon, bytes))));
  return {};
}

template <class C>
struct ForecasterOps {
  using Model = typename C::state_type;

  static PyResult<Ref> fit(Model& m, Args& a) {
    OSTREL_TRY(auto frame, GraphTemporalFrameClass::borrow_argument(a.raw(kFitSig["frame"]), "frame"));
    // A copy is fitted, so a failed or interrupted fit leaves the object as it was.
    auto fitted = release_gil([&]() -> gst::GraphResult<Model> {
      Model next = m;
      if (auto r = C::fit_native(next, *frame); !r) return std::unexpected(std::move(r.error()));
      return next;
    });
    OSTREL_TRY(auto next, graph_result(std::move(fitted)));
    m = std::move(next);
    return none();
  }

  static PyResult<Ref> predict(const Model& m, Args& a) {
    OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kPredictSig["horizon"]));
    OSTREL_TRY_VOID(check_forecast_size(horizon, m.node_ids.size()));
    auto rows = release_gil([&] { return C::predict_native(m, horizon); });
    OSTREL_TRY(auto out, graph_result(std::move(rows)));
    return to_py(out);
  }

  static PyResult<Ref> score(const Model& m, Args& a) {
    OSTREL_TRY(auto actual, a.get<std::vector<std::vector<double>>>(kScoreSig["actual"]));
    auto value = release_gil([&] { return C::score_native(m, actual); });
    OSTREL_TRY(double rmse, graph_result(std::move(value)));
    return to_py(rmse);
  }

  static PyResult<Ref> save(const Model& m, Args& a) {
    OSTREL_TRY(auto path, a.get<FsPath>(kSaveSig["path"]));
    OSTREL_TRY_VOID(graph_result(gst::save_graph_model_json(m, path.text)));
    return none();
  }

  static PyResult<Ref> load(Args& a) {
    OSTREL_TRY(auto path, a.get<FsPath>(kLoadSig["path"]));
    // Without the lock: the file can be a pipe that is slow to fill, and
    // the reader stops on Ctrl-C only while the lock is released.
    auto loaded = release_gil([&] { return gst::load_graph_model_json<Model>(path.text); });
    OSTREL_TRY(auto model, graph_result(std::move(loaded)));
    if constexpr (requires { C::check_loaded(model); }) OSTREL_TRY_VOID(graph_result(C::check_loaded(model)));
    return C::create_instance(std::move(model));
  }

  static PyResult<Ref> to_json(const Model& m) {
    OSTREL_TRY(auto text, graph_result(C::to_json_native(m)));
    return to_py(text);
  }

  static PyResult<Ref> from_json(Args& a) {
    OSTREL_TRY(auto text, a.get<std::string>(kFromJsonSig["value"]));
    OSTREL_TRY(auto model, graph_result(C::from_json_native(text)));
    if constexpr (requires { C::check_loaded(model); }) OSTREL_TRY_VOID(graph_result(C::check_loaded(model)));
    return C::create_instance(std::move(model));
  }

  static PyResult<Ref> backend(const Model& m) { return to_py(m.config.backend.selected); }
};

// The backend argument as the engine's selection for the class's operations.
template <std::size_t N>
PyResult<gst::ComputeBackendSelection> select_backend(const std::optional<std::string>& name,
                                                      const std::array<gst::AcceleratorOperation, N>& ops) {
  return graph_result(
      gst::select_graph_model_backend(name ? std::optional<std::string_view>(*name) : std::nullopt, ops));
}

}  // namespace ostrel::py::graph_st_bindings
