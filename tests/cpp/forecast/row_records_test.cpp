/*
 * Tests the JSON row converters used for records output. Non-finite doubles become null, and
 * kriging records have sorted keys and are appended in input order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "forecast/io/row_records.hpp"

namespace ostrel::forecast {
namespace {

using common::json::Value;
using spatial::kriging::KrigingPrediction;

std::string compact_items(const std::vector<Value>& items) { return Value::array(items).to_compact(); }

// Positional fields map to x, y, mean, variance, weights, neighbor_indices. A NaN variance is
// written as null. Records are appended after the existing "kept" item, and empty input adds
// nothing.
TEST(RowRecords, KrigingPredictionsInOrderWithSortedKeysAndNulls) {
  const std::vector<KrigingPrediction> predictions{
      {1.5, -2.0, 3.25, std::numeric_limits<double>::quiet_NaN(), {0.75, 0.25}, {4, 0}},
      {0.0, 0.0, 1.0, 0.5, {}, {}},  // no neighbours
  };
  std::vector<Value> out{Value::string("kept")};
  kriging_prediction_record(predictions, out);
  EXPECT_EQ(compact_items(out),
            R"(["kept",{"mean":3.25,"neighbor_indices":[4,0],"variance":null,"weights":[0.75,0.25],"x":1.5,"y":-2.0},)"
            R"({"mean":1.0,"neighbor_indices":[],"variance":0.5,"weights":[],"x":0.0,"y":0.0}])");
  kriging_prediction_record({}, out);
  EXPECT_EQ(out.size(), 3u);
}

TEST(RowRecords, SharedConverters) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(float_list_json(std::vector<double>{1.0, -inf, -0.5}).to_compact(), "[1.0,null,-0.5]");
  EXPECT_EQ(float_list_json({}).to_compact(), "[]");
  EXPECT_EQ(index_list_json(std::vector<std::size_t>{0, 18446744073709551615u}).to_compact(),
            "[0,18446744073709551615]");
  // Four values become two rows of two in row-major order, with NaN as null.
  EXPECT_EQ(matrix2_json({1.0, 2.0, std::nan(""), 4.0}).to_compact(), "[[1.0,2.0],[null,4.0]]");
}

}  // namespace
}  // namespace ostrel::forecast
