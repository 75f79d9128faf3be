// Per-row result records: lists of plain native records turned into JSON
// objects, one per record in list order, for the functions that return rows
// as JSON (the leave-one-out kriging diagnostics put theirs under
// "predictions"). Like every value-tree document, each object keeps its keys
// in ascending byte order and a NaN or infinite number becomes null. The
// shared converters also write the arrays of the Kalman reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/json/value.hpp"
#include "spatial/kriging/ordinary.hpp"

namespace ostrel::forecast {

// [x0, x1, ...], non-finite elements null; [] when empty.
common::json::Value float_list_json(std::span<const double> values);
// [i0, i1, ...] as JSON integers.
common::json::Value index_list_json(std::span<const std::size_t> indices);
// [[m00, m01], [m10, m11]] from the row-major entries.
common::json::Value matrix2_json(const std::array<double, 4>& m);

// Appends {"mean", "neighbor_indices", "variance", "weights", "x", "y"} per
// prediction, lists copied unchanged and in order.
void kriging_prediction_record(std::span<const spatial::kriging::KrigingPrediction> predictions,
                               std::vector<common::json::Value>& out);

}  // namespace ostrel::forecast
