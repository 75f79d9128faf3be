/*
 * Builds JSON value trees from native lists. Doubles, indices and 2x2 row-major matrices become
 * arrays, and each kriging prediction becomes one object whose list members reuse these
 * converters.
 */
#include "forecast/io/row_records.hpp"

namespace ostrel::forecast {

using common::json::Value;

Value float_list_json(std::span<const double> values) { return Value::array_of(values, &Value::number); }

Value index_list_json(std::span<const std::size_t> indices) {
  // Each index is widened to uint64 before it becomes a JSON positive integer, whatever the width
  // of size_t.
  return Value::array_of(indices, [](std::size_t i) { return Value::pos_int(static_cast<std::uint64_t>(i)); });
}

Value matrix2_json(const std::array<double, 4>& m) {
  return Value::array({Value::array({Value::number(m[0]), Value::number(m[1])}),
                       Value::array({Value::number(m[2]), Value::number(m[3])})});
}

void kriging_prediction_record(std::span<const spatial::kriging::KrigingPrediction> predictions,
                               std::vector<Value>& out) {
  // Reserves room for the new records on top of what out already holds, so existing entries stay
  // in front and the loop does not reallocate.
  out.reserve(out.size() + predictions.size());
  for (const auto& p : predictions)
    out.push_back(Value::object({{"mean", Value::number(p.mean)},
                                 {"neighbor_indices", index_list_json(p.neighbor_indices)},
                                 {"variance", Value::number(p.variance)},
                                 {"weights", float_list_json(p.weights)},
                                 {"x", Value::number(p.x)},
                                 {"y", Value::number(p.y)}}));
}

}  // namespace ostrel::forecast
