// GraphTemporalFrame: the input record of every graph forecaster. from_numpy
// converts the arguments in signature order with the interpreter lock held,
// copies each array into one block (arrays are read in place, never cast),
// then has
// the engine build the adjacency and validate the frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/csr.hpp"
#include "py/bindings/graph_st/common.hpp"
#include "py/runtime/numpy_array.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

constexpr Signature kFromNumpy =
    "from_numpy(node_ids, timestamps, target, indptr, indices, data, horizon, frequency, covariates=None, "
    "owner_mask=None, target_mask=None, imputed_mask=None, target_weights=None, covariate_roles=None)\n--\n\n"
    "Buffer-oriented constructor used by every Python graph-frame surface.\n\n"
    "target, target_weights: float64 [time, node]; covariates: float64 [time, node, feature];\n"
    "target_mask, imputed_mask: bool [time, node] (C or Fortran order, never cast). Returns a new\n"
    "GraphTemporalFrame. Raises TypeError for a wrong argument form or a non-contiguous array and\n"
    "ValueError \"invalid graph temporal frame: ...\" for the adjacency and frame checks.\n"
    "Sizes: indptr and indices unsigned 64-bit, timestamps signed 64-bit, horizon unsigned 64-bit.";

using ArrayF64x3 = ReadonlyArray<ArrayElement::Float64, 3>;
using ArrayBoolx2 = ReadonlyArray<ArrayElement::Bool, 2>;

// The [time][node] arrays are copied once into the frame's row-major blocks
// (one memcpy for an aligned C-ordered float64 array). An array with no
// columns becomes an empty block of that shape without further checks, so
// that the frame checks name the shape fault.
PyResult<gst::TargetTable> table_f64(const ArrayView& view) {
  if (view.extent(1) == 0) return gst::TargetTable(view.extent(0), 0, {});
  OSTREL_TRY(auto values, read_row_major_f64(view));
  const auto span = values.values();
  auto block = block_with_capacity<double>(span.size());
  block.assign(span.begin(), span.end());
  return gst::TargetTable(view.extent(0), view.extent(1), std::move(block));
}

PyResult<gst::MaskTable> table_bool(const ArrayView& view) {
  if (view.extent(1) == 0) return gst::MaskTable(view.extent(0), 0, {});
  OSTREL_TRY(auto values, read_row_major_bool(view));
  return gst::MaskTable(view.extent(0), view.extent(1), std::move(values));
}

// The covariates are copied once into the frame's row-major block (one
// memcpy for an aligned C-ordered array). An array with no nodes or features
// becomes an empty block of that shape, so the frame checks name the fault.
PyResult<gst::GraphCovariates> covariate_block(const ArrayView& view) {
  OSTREL_TRY(auto values, read_row_major_f64(view));
  const auto span = values.values();
  auto block = block_with_capacity<double>(span.size());
  block.assign(span.begin(), span.end());
  return gst::GraphCovariates{view.extent(0), view.extent(1), view.extent(2), std::move(block)};
}

PyResult<Ref> from_numpy(Args& a) {
  const auto& s = kFromNumpy;
  OSTREL_TRY(auto node_ids, a.get<std::vector<std::string>>(s["node_ids"]));
  OSTREL_TRY(auto timestamps, a.get<std::vector<std::int64_t>>(s["timestamps"]));
  OSTREL_TRY(auto target, a.get<ArrayF64x2>(s["target"]));
  OSTREL_TRY(auto indptr, a.get<std::vector<std::uint64_t>>(s["indptr"]));
  OSTREL_TRY(auto indices, a.get<std::vector<std::uint64_t>>(s["indices"]));
  OSTREL_TRY(auto data, a.get<std::vector<double>>(s["data"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(s["horizon"]));
  OSTREL_TRY(auto frequency, a.get<std::string>(s["frequency"]));
  OSTREL_TRY(auto covariates, a.get<std::optional<ArrayF64x3>>(s["covariates"]));
  OSTREL_TRY(auto owner_mask, a.get<std::optional<std::vector<bool>>>(s["owner_mask"]));
  OSTREL_TRY(auto target_mask, a.get<std::optional<ArrayBoolx2>>(s["target_mask"]));
  OSTREL_TRY(auto imputed_mask, a.get<std::optional<ArrayBoolx2>>(s["imputed_mask"]));
  OSTREL_TRY(auto target_weights, a.get<std::optional<ArrayF64x2>>(s["target_weights"]));
  OSTREL_TRY(auto covariate_roles, a.get<std::optional<std::vector<std::string>>>(s["covariate_roles"]));

  OSTREL_TRY(auto target_table, table_f64(target.view));
  std::optional<gst::GraphCovariates> covariate_block_values;
  if (covariates) {
    OSTREL_TRY(auto block, covariate_block(covariates->view));
    covariate_block_values = std::move(block);
    covariates.reset();  // the array is not read again
  }
  std::optional<gst::MaskTable> target_mask_table, imputed_mask_table;
  std::optional<gst::TargetTable> weight_table;
  if (target_mask) {
    OSTREL_TRY(auto table, table_bool(target_mask->view));
    target_mask_table = std::move(table);
  }
  if (imputed_mask) {
    OSTREL_TRY(auto table, table_bool(imputed_mask->view));
    imputed_mask_table = std::move(table);
  }
  if (target_weights) {
    OSTREL_TRY(auto table, table_f64(target_weights->view));
    weight_table = std::move(table);
  }

  const std::size_t node_count = node_ids.size();
  OSTREL_TRY(auto adjacency,
             graph_result(gst::new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), node_count)));
  OSTREL_TRY(auto frame, graph_result(gst::new_graph_temporal_frame_from_block(
                             std::move(node_ids), std::move(timestamps), std::move(target_table),
                             std::move(covariate_block_values), std::move(adjacency), horizon, std::move(frequency),
                             std::move(owner_mask), std::move(target_mask_table), std::move(imputed_mask_table),
                             std::move(weight_table), std::move(covariate_roles))));
  return GraphTemporalFrameClass::create_instance(std::move(frame));
}

PyResult<Ref> node_ids(const gst::GraphTemporalFrame& f) { return to_py(f.node_ids); }
PyResult<Ref> horizon(const gst::GraphTemporalFrame& f) { return to_py(f.horizon); }
PyResult<Ref> frequency(const gst::GraphTemporalFrame& f) { return to_py(f.frequency); }

}  // namespace

std::span<const MemberDef> GraphTemporalFrameClass::members() {
  using C = GraphTemporalFrameClass;
  static const MemberDef m[] = {
      staticmethod<&from_numpy>("from_numpy", kFromNumpy.doc),
      property<C, &node_ids>("node_ids"),
      property<C, &horizon>("horizon"),
      property<C, &frequency>("frequency"),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

OSTREL_PY_EXPORT_CLASS(GraphTemporalFrame, ::ostrel::py::graph_st_bindings::GraphTemporalFrameClass)
